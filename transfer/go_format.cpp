/*
 * Turns JSON parameters into a form-encoded query string and joins it onto a URL. EncodeQuery
 * passes each key and value through QueryEscape; AppendQuery escapes nothing, so its second
 * argument must already be encoded.
 */
#include "transfer/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "utils/strings.h"

namespace vt::gofmt {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that byte 0xE4 gives indexes 14 and 4, hence %E4; a signed char could index kHex
  // below zero.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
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
  // A URL ending in a bare "?" needs no separator: "/a?" and "k=v" give "/a?k=v".
  if (q + 1 == base.size()) return base + encoded;
  return base + "&" + encoded;
}

}  // namespace vt::gofmt
