// The sign-in state as the page sees it, and the login record file beside the settings
// (written at sign-out, on reported activity and at shut-down; never read back).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "utils/json_record.h"
#include "utils/result.h"

namespace vt {

struct LoginStatus {
  bool isLoggedIn = false;
  std::string username;
  std::string loginTime;     // local time, YYYY-MM-DD hh:mm:ss
  std::string lastActivity;  // local time, YYYY-MM-DD hh:mm:ss
  bool operator==(const LoginStatus&) const = default;
};

// {"isLoggedIn","username","loginTime","lastActivity"} in that order. Reading the page's object:
// keys present replace fields, absent keys and nulls leave them; a value of the wrong type is
// reported (first problem) and skipped.
template <>
struct RecordFields<LoginStatus> {
  using R = LoginStatus;
  static constexpr const char* kName = "LoginStatus";
  static constexpr bool kQualified = true;
  static constexpr bool kNullIsError = true;
  static constexpr auto kFields = std::make_tuple(
      Field("isLoggedIn", &R::isLoggedIn, "IsLoggedIn"), Field("username", &R::username, "Username"),
      Field("loginTime", &R::loginTime, "LoginTime"), Field("lastActivity", &R::lastActivity, "LastActivity"));
};

// The file's content: two-space indentation, no trailing newline, "<", ">" and "&" written as
// \u003c, \u003e and \u0026.
Result<std::string> EncodeLoginRecord(const LoginStatus& s);

// Creates `dir` and its missing parents with bits 0755 (before the umask).
Status MkdirAll0755(const std::string& dir);

// Stamps `status` with the current time as its last activity (the caller's record changes too)
// and replaces the login record file with it (bits 0644). Errors: "创建目录失败: %v",
// "序列化登录状态失败: %v", "写入登录状态文件失败: %v". Logs nothing.
Status SaveLoginStatus(LoginStatus& status);
// Same, to a given path (tests).
Status SaveLoginStatusTo(const std::string& path, LoginStatus& status);

}  // namespace vt
