// JSON and digest helpers shared by every caller of the service: payloads go out as compact JSON
// text, results come back as JSON text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace vt::api {

// Compact JSON ("<", ">" and "&" left as they are). Text that is not UTF-8 is replaced by U+FFFD
// rather than failing. On failure logs "ToJsonString failed: %s" and yields "".
std::string ToJsonString(const nlohmann::json& value);
std::string ToJsonString(const nlohmann::ordered_json& value);

// Decodes `text` into `target`. On failure (including text beyond the reply limits below) logs
// "FromJsonString failed: %s" and leaves `target` as it was; the caller is not told.
void FromJsonString(const std::string& text, nlohmann::json& target);
void FromJsonString(const std::string& text, nlohmann::ordered_json& target);

// Limits on JSON read from the service: a reply nested deeper than this, or larger, is refused
// before it is decoded (deep nesting would exhaust the stack of every recursive walk over it).
inline constexpr size_t kMaxReplyDepth = 64;
inline constexpr size_t kMaxReplyBytes = 64u * 1024 * 1024;

// Why `text` may not be decoded ("" when it may): too large, or nested deeper than kMaxReplyDepth.
// Looks at brackets outside strings only; it does not check that the text is valid JSON.
std::string ReplyShapeProblem(std::string_view text, size_t maxDepth = kMaxReplyDepth,
                              size_t maxBytes = kMaxReplyBytes);

// Decodes a reply of the service within the limits above; the error says what was wrong.
Result<nlohmann::json> ParseReplyJson(std::string_view text);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string StrMd5(std::string_view text);

// A decoder error worded without quoting the input (replies may carry secrets).
std::string DescribeParseError(const nlohmann::json::parse_error& e, size_t inputSize);

}  // namespace vt::api
