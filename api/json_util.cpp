#include "api/json_util.h"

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
  try {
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

std::string StrMd5(std::string_view text) { return Md5Hex(text); }

std::string DescribeParseError(const nlohmann::json::parse_error& e, size_t inputSize) {
  if (inputSize == 0 || e.byte > inputSize) return "unexpected end of JSON input";
  return "invalid JSON at byte " + std::to_string(e.byte);
}

}  // namespace vt::api
