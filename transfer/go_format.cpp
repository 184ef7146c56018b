#include "transfer/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "utils/strings.h"

namespace vt::gofmt {

std::string Float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";

  // Shortest round-trip digits in scientific form, e.g. "-1.234567e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = !sci.empty() && sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string Value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return GoBool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Float(static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return Float(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Float(v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += Value(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: ascending key order
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + Value(it.value());
      }
      return out + "]";
    }
    default:
      return "";
  }
}

namespace {

std::string Texts(const std::optional<std::vector<std::string>>& v) { return v ? GoList(*v) : "[]"; }
std::string Obj(const std::optional<nlohmann::json>& v) { return v && !v->is_null() ? Value(*v) : "map[]"; }

template <class T>
std::string Items(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += Record(v[i]);
  }
  return out + "]";
}
template <class T>
std::string Items(const std::optional<std::vector<T>>& v) {
  return v ? Items(*v) : "[]";
}

}  // namespace

std::string Record(const GetFileTreeRequest& r) {
  return "{Paths:" + Texts(r.paths) + " SkipHiddenFiles:" + GoBool(r.skipHiddenFiles) + " ExcludePaths:" + Texts(r.excludePaths) + "}";
}

std::string Record(const FileInfo& r) {
  return "{FullPath:" + r.fullPath + " RelativePath:" + r.relativePath + " Size:" + std::to_string(r.size) +
         " IsDir:" + GoBool(r.isDir) + " ModTime:" + r.modTime + "}";
}

std::string Record(const UploadTaskFileShard& r) {
  return "{ID:" + std::to_string(r.id) + " Other:" + Obj(r.other) + " Path:" + r.path + " Sign:" + r.sign +
         " Size:" + std::to_string(r.size) + " Status:" + r.status + " CreatedAt:" + r.createdAt +
         " UpdatedAt:" + r.updatedAt + " StorageID:" + std::to_string(r.storageId) + " Progress:" + std::to_string(r.progress) + "}";
}

std::string Record(const UploadTaskFile& r) {
  return "{FullPath:" + r.fullPath + " ID:" + std::to_string(r.id) + " Dir:" + GoBool(r.dir) + " File:" + GoBool(r.file) +
         " Gid:" + std::to_string(r.gid) + " Link:" + GoBool(r.link) + " Mode:" + std::to_string(r.mode) + " Name:" + r.name +
         " Other:" + Obj(r.other) + " Shard:" + Texts(r.shard) + " Sign:" + r.sign + " Size:" + std::to_string(r.size) +
         " Status:" + r.status + " Uid:" + std::to_string(r.uid) + " CreatedAt:" + r.createdAt + " UpdatedAt:" + r.updatedAt +
         " TaskID:" + std::to_string(r.taskId) + " StorageID:" + std::to_string(r.storageId) +
         " ShardSize:" + std::to_string(r.shardSize) + " Progress:" + std::to_string(r.progress) +
         " Percent:" + std::to_string(r.percent) + " Shards:" + Items(r.shards) + "}";
}

std::string Record(const FileTree& r) {
  return "{Paths:" + Texts(r.paths) + " TaskUuid:" + r.taskUuid + " Files:" + Items(r.files) + " UploadFiles:" + Items(r.uploadFiles) +
         " Dirs:" + Items(r.dirs) + " Links:" + Items(r.links) + " TotalCount:" + std::to_string(r.totalCount) +
         " TotalSize:" + std::to_string(r.totalSize) + " TotalDirs:" + std::to_string(r.totalDirs) +
         " TotalLinks:" + std::to_string(r.totalLinks) + "}";
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(const nlohmann::json& params) {
  if (!params.is_object()) return "";
  std::string out;
  for (auto it = params.begin(); it != params.end(); ++it) {  // std::map: ascending byte order
    if (!out.empty()) out += '&';
    out += QueryEscape(it.key());
    out += '=';
    out += QueryEscape(it.value().is_string() ? it.value().get<std::string>() : Value(it.value()));
  }
  return out;
}

std::string AppendQuery(const std::string& url, const std::string& encoded) {
  std::string base = url.substr(0, url.find('#'));
  if (encoded.empty()) return base;
  size_t q = base.find('?');
  if (q == std::string::npos) return base + "?" + encoded;
  if (q + 1 == base.size()) return base + encoded;
  return base + "&" + encoded;
}

}  // namespace vt::gofmt
