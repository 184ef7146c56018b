/*
 * Asks the service through a Requester whether a newer client exists and turns the JSON answer
 * into a VersionInfo. CheckForUpdates sends the payload describing this build and hands the result
 * text to the parser, which checks all keys before reading any value.
 */
#include "api/update_check.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "api/json_util.h"
#include "base/constants.h"
#include "base/log.h"
#include "utils/strings.h"

namespace vt::api {

using nlohmann::json;

std::string SelfUpdatePayload() {
  nlohmann::ordered_json p;
  p["name"] = kClientSource;
  p["os_name"] = kOsName;
  p["arch"] = kArchName;
  p["version"] = kClientVersion;
  return ToJsonString(p);
}

namespace {

// A number as the log shows it: whole numbers without a fraction, others in shortest form.
std::string NumberText(const json& n) {
  if (n.is_number_integer()) return n.dump();
  double d = n.get<double>();
  // Below 1e15 a double holds whole numbers exactly, so 5242880.0 prints as 5242880, while 1.5
  // falls through to the shortest form.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return fmt::format("{:.0f}", d);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no terminating zero, so the end pointer gives the length.
  return std::string(buf, res.ptr);
}

}  // namespace

Result<VersionInfo> ParseSelfUpdateResult(const std::string& text) {
  json r;
  FromJsonString(text, r);
  if (!r.is_object()) return Error("版本检查结果格式错误: 不是 JSON 对象");
  struct Want {
    const char* key;
    bool (json::*is)() const noexcept;
    const char* type;
  } wants[] = {
      {"need_update", &json::is_boolean, "布尔值"}, {"version", &json::is_string, "文本"},
      {"file_url", &json::is_string, "文本"},       {"checksum", &json::is_string, "文本"},
      {"file_size", &json::is_number, "数字"},      {"release_notes", &json::is_string, "文本"},
  };
  for (const auto& w : wants) {
    // The presence test must come first, because operator[] on a missing key would insert a null.
    // The first failing key in table order is the one named.
    if (!r.contains(w.key) || !(r[w.key].*w.is)()) {
      return Error(fmt::format("版本检查结果格式错误: \"{}\" 缺失或不是{}", w.key, w.type));
    }
  }
  // The checksum and file size are required but go no further than this log line; VersionInfo has
  // no place for them.
  log::Info(fmt::format("当前版本: {}, 最新版本: {} 下载地址: {} 校验码: {} 需要更新: {} 文件大小: {} 更新说明: {}",
                        kClientVersion, r["version"].get<std::string>(), r["file_url"].get<std::string>(),
                        r["checksum"].get<std::string>(), GoBool(r["need_update"].get<bool>()),
                        NumberText(r["file_size"]), r["release_notes"].get<std::string>()));
  VersionInfo v;
  v.currentVersion = kClientVersion;
  v.latestVersion = r["version"].get<std::string>();
  v.hasUpdate = r["need_update"].get<bool>();
  v.downloadUrl = r["file_url"].get<std::string>();
  v.releaseNotes = r["release_notes"].get<std::string>();
  return v;
}

Result<VersionInfo> CheckForUpdates(Requester& requester) {
  auto got = requester.SendRequest("self_update", SelfUpdatePayload());
  // A transport or service failure is passed on unchanged, before any parsing.
  if (!got.ok()) return got.error();
  return ParseSelfUpdateResult(*got);
}

}  // namespace vt::api
