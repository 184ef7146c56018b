/*
 * Converts between JSON values and text, reporting nlohmann's exceptions as log lines or error
 * results. Both ways of decoding, FromJsonString and ParseReplyJson, first run ReplyShapeProblem,
 * a single pass that bounds size and depth without recursion, and only then call the parser. Parse
 * errors from either go through DescribeParseError.
 */
#include "api/json_util.h"

#include <fmt/format.h>

#include "base/log.h"
#include "utils/md5.h"

namespace vt::api {

namespace {

template <class J>
std::string Dump(const J& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Error(std::string("ToJsonString failed: ") + e.what());
    return "";
  }
}

template <class J>
void Parse(const std::string& text, J& target) {
  if (std::string problem = ReplyShapeProblem(text); !problem.empty()) {
    log::Error("FromJsonString failed: " + problem);
    return;
  }
  try {
    // The parser builds a temporary that is assigned only on success, so an exception leaves the
    // target untouched.
    target = J::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    log::Error("FromJsonString failed: " + DescribeParseError(e, text.size()));
  } catch (const std::exception& e) {
    log::Error(std::string("FromJsonString failed: ") + e.what());
  }
}

}  // namespace

std::string ToJsonString(const nlohmann::json& value) { return Dump(value); }
std::string ToJsonString(const nlohmann::ordered_json& value) { return Dump(value); }

void FromJsonString(const std::string& text, nlohmann::json& target) { Parse(text, target); }
void FromJsonString(const std::string& text, nlohmann::ordered_json& target) { Parse(text, target); }

std::string ReplyShapeProblem(std::string_view text, size_t maxDepth, size_t maxBytes) {
  if (text.size() > maxBytes) return fmt::format("reply of {} bytes is larger than {} bytes", text.size(), maxBytes);
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets following it stay uncounted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With a limit of 64, the 64th open bracket passes and the 65th is refused.
        if (++depth > maxDepth) return fmt::format("reply nested deeper than {} levels", maxDepth);
        break;
      case ']':
      case '}':
        // The guard keeps a stray closing bracket from wrapping the unsigned depth; the parser
        // rejects such text later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return "";
}

Result<nlohmann::json> ParseReplyJson(std::string_view text) {
  if (std::string problem = ReplyShapeProblem(text); !problem.empty()) return Error(problem);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Error(DescribeParseError(e, text.size()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

std::string StrMd5(std::string_view text) { return Md5Hex(text); }

std::string DescribeParseError(const nlohmann::json::parse_error& e, size_t inputSize) {
  // Positions count from 1, and the end of input is one past the last byte: for the 5 bytes of
  // {"a": the error is at byte 6.
  if (inputSize == 0 || e.byte > inputSize) return "unexpected end of JSON input";
  return "invalid JSON at byte " + std::to_string(e.byte);
}

}  // namespace vt::api
