/*
 * Judges addresses and request paths by plain string work; the only state is one constant table of
 * types. An app address passes IsAppUrl inside AppPathOf, which returns its path still
 * percent-encoded. AssetNameForPath decodes that path and turns it into a relative file name, from
 * which MimeTypeFor picks the content type. IsExternalWebUrl stands apart and judges links to the
 * outside web. A refusal is false or an empty optional, with no reason given.
 */
#include "shell/web_assets.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace vt::shell {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the percent sign: "%41" has size 3 and passes, "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

bool IsAppUrl(std::string_view url) {
  const std::string_view base = "vantor://app";
  if (url.substr(0, base.size()) != base) return false;
  if (url.size() == base.size()) return true;
  char next = url[base.size()];
  return next == '/' || next == '?' || next == '#';
}

std::optional<std::string> AppPathOf(std::string_view url) {
  if (!IsAppUrl(url)) return std::nullopt;
  std::string_view rest = url.substr(std::string_view("vantor://app").size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(rest.empty() ? "/" : rest);
}

bool IsExternalWebUrl(std::string_view url) {
  size_t rest = 0;
  if (StartsWithNoCase(url, "http://"))
    rest = 7;
  else if (StartsWithNoCase(url, "https://"))
    rest = 8;
  else
    return false;
  for (char c : url) {
    // The cast keeps UTF-8 bytes above 0x7f from turning negative where char is signed, which
    // would refuse them here as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string_view authority = url.substr(rest);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host[0] == ':') return false;
  return host.find('\\') == std::string_view::npos;
}

std::optional<std::string> AssetNameForPath(std::string_view path) {
  // Decoding comes before the checks and happens once, so "/%2e%2e/x" is seen as ".." and refused,
  // while "%252e" stays the literal text "%2e".
  auto decoded = PercentDecode(path);
  if (!decoded) return std::nullopt;
  std::string p = *decoded;
  if (p.empty() || p == "/") return std::string("index.html");
  if (p[0] != '/') return std::nullopt;
  p.erase(0, 1);
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view seg(p.data() + start, (end == std::string::npos ? p.size() : end) - start);
    // A trailing slash also ends here: "/a/" leaves an empty last segment.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return p;
}

std::string MimeTypeFor(std::string_view fileName) {
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  size_t slash = fileName.rfind('/');
  // The directory part is dropped first, so the dot in "v1.2/readme" is not taken for an
  // extension.
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace vt::shell
