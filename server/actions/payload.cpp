/*
 * Turns client JSON into checked values in two stages. ParseLimited builds a tree within the size
 * bounds and ParseObject narrows it to an object; a Fields reader over such an object then pulls
 * out typed keys. The getters carry on after a failure and return neutral values such as 0 or an
 * empty text, so a caller can read a whole record first, but must check ok() before using what it
 * read.
 */
#include "server/actions/payload.h"

#include <limits>

namespace vt::server {

using nlohmann::json;

// Keeps a reference to obj, not a copy, so obj must outlive the reader. A non-object is recorded
// as the error here; Get then returns null without adding a message.
Fields::Fields(const json& obj, std::string what) : obj_(obj), what_(std::move(what)) {
  if (!obj_.is_object()) Fail(what_ + " must be a JSON object");
}

// Only the first message is kept. An empty msg would leave ok() true, since an empty err_ is what
// means success.
void Fields::Fail(const std::string& msg) {
  if (err_.empty()) err_ = msg;
}

const json* Fields::Get(const char* key) {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end()) {
    Fail(what_ + ": missing \"" + key + "\"");
    return nullptr;
  }
  // A key that is present with null counts as found; each getter decides whether null is
  // acceptable.
  return &*it;
}

std::string Fields::Text(const char* key) {
  const json* v = Get(key);
  if (!v) return {};
  if (!v->is_string()) {
    Fail(what_ + ": \"" + key + "\" must be a text, not " + v->type_name());
    return {};
  }
  // Nothing the service keeps holds U+0000, whatever its database: PostgreSQL cannot store it.
  if (v->get_ref<const std::string&>().find('\0') != std::string::npos) {
    Fail(what_ + ": \"" + key + "\" must not hold U+0000");
    return {};
  }
  return v->get<std::string>();
}

int64_t Fields::Int(const char* key) {
  const json* v = Get(key);
  if (!v) return 0;
  // An unsigned value above the int64 maximum would wrap in get<int64_t>: 9223372036854775808
  // would come out negative. 5.0 is refused too, because the parser holds it as a float.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    Fail(what_ + ": \"" + key + "\" must be a whole number (signed 64-bit), not " + v->dump());
    return 0;
  }
  return v->get<int64_t>();
}

uint32_t Fields::UInt32(const char* key) {
  const json* v = Get(key);
  if (!v) return 0;
  // 4294967295 passes, 4294967296 does not.
  if (!v->is_number_integer() || v->get<int64_t>() < 0 || v->get<int64_t>() > 0xFFFFFFFFLL ||
      (v->is_number_unsigned() && v->get<uint64_t>() > 0xFFFFFFFFULL)) {
    Fail(what_ + ": \"" + key + "\" must be a whole number 0..4294967295, not " + v->dump());
    return 0;
  }
  return static_cast<uint32_t>(v->get<int64_t>());
}

bool Fields::Bool(const char* key) {
  const json* v = Get(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    Fail(what_ + ": \"" + key + "\" must be a boolean, not " + v->type_name());
    return false;
  }
  return v->get<bool>();
}

std::optional<json> Fields::ObjectOrNull(const char* key) {
  const json* v = Get(key);
  // A missing key and a null both give nullopt; only ok() tells them apart.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    Fail(what_ + ": \"" + key + "\" must be an object or null, not " + v->type_name());
    return std::nullopt;
  }
  return *v;
}

std::optional<std::vector<std::string>> Fields::TextListOrNull(const char* key) {
  const json* v = Get(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) {
    Fail(what_ + ": \"" + key + "\" must be a list of texts or null, not " + v->type_name());
    return std::nullopt;
  }
  // An empty list gives an empty vector, which stays distinct from the nullopt of null.
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string() || e.get_ref<const std::string&>().find('\0') != std::string::npos) {
      Fail(what_ + ": \"" + key + "\" must hold only texts without U+0000");
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

void Fields::ListOrNull(const char* key) {
  const json* v = Get(key);
  if (v && !v->is_null() && !v->is_array()) {
    Fail(what_ + ": \"" + key + "\" must be a list or null, not " + v->type_name());
  }
}

namespace {

struct LimitHit {
  const char* what;
};

}  // namespace

std::optional<json> ParseLimited(const std::string& text, std::string& err) {
  size_t values = 0;
  json::parser_callback_t bound = [&values](int depth, json::parse_event_t event, json&) {
    using E = json::parse_event_t;
    // depth is the number of containers already open, so the outermost has depth 0; 64 may nest
    // and the 65th, at depth 64, is refused.
    if ((event == E::object_start || event == E::array_start) && depth >= kMaxJsonDepth) {
      // Throwing ends the parse at once; returning false would only drop this element and read on.
      throw LimitHit{"JSON nested deeper than 64 levels"};
    }
    // Containers count as well as scalars, keys do not: {"a":[1,2]} holds 4 values.
    if ((event == E::value || event == E::object_start || event == E::array_start) && ++values > kMaxJsonValues) {
      throw LimitHit{"JSON holds too many values"};
    }
    return true;
  };
  try {
    // With exceptions off, bad syntax comes back as a discarded value, so LimitHit is the only
    // throw handled here.
    json j = json::parse(text, bound, false);
    if (j.is_discarded()) {
      err = "not valid JSON";
      return std::nullopt;
    }
    return j;
  } catch (const LimitHit& hit) {
    err = hit.what;
    return std::nullopt;
  }
}

std::optional<json> ParseObject(const std::string& text, std::string& err) {
  std::string why;
  auto parsed = ParseLimited(text, why);
  if (!parsed) {
    // Compares with the exact text set by ParseLimited, so the two must change together.
    err = why == "not valid JSON" ? "data is not valid JSON" : "data: " + why;
    return std::nullopt;
  }
  json j = std::move(*parsed);
  if (!j.is_object()) {
    err = "data must be a JSON object";
    return std::nullopt;
  }
  return j;
}

}  // namespace vt::server
