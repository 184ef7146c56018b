// JSON and digest helpers shared by every caller of the service: payloads go out as compact JSON
// text, results come back as JSON text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vt::api {

// Compact JSON ("<", ">" and "&" left as they are). Text that is not UTF-8 is replaced by U+FFFD
// rather than failing. On failure logs "ToJsonString failed: %s" and yields "".
std::string ToJsonString(const nlohmann::json& value);
std::string ToJsonString(const nlohmann::ordered_json& value);

// Decodes `text` into `target`. On failure logs "FromJsonString failed: %s" and leaves `target`
// as it was; the caller is not told.
void FromJsonString(const std::string& text, nlohmann::json& target);
void FromJsonString(const std::string& text, nlohmann::ordered_json& target);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string StrMd5(std::string_view text);

// A decoder error worded without quoting the input (replies may carry secrets).
std::string DescribeParseError(const nlohmann::json::parse_error& e, size_t inputSize);

}  // namespace vt::api
