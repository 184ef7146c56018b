#include "cli/commands.h"

#include "base/constants.h"
#include "cli/session.h"

namespace vt::cli {

int ExitForServiceError(const std::string& message) {
  if (message.find("无法连接服务器") != std::string::npos) return kExitService;    // transport: unreachable
  if (message.find("服务暂时不可用") != std::string::npos) return kExitService;    // 5xx or a balancer's page
  if (message.find("请求未授权") != std::string::npos) return kExitService;        // the token was refused
  if (message.find("服务响应格式错误") != std::string::npos) return kExitService;  // not the service
  return kExitFailed;
}

int Run(const Invocation& inv, Output& out) {
  Outcome o;
  const std::string& c = inv.command;
  if (c == "download")
    Download(inv, out, o);
  else if (c == "verify")
    Verify(inv, out, o);
  else if (c == "upload")
    Upload(inv, out, o);
  else if (c == "ls")
    List(inv, out, o);
  else if (c == "files")
    Files(inv, out, o);
  else if (c == "rm")
    Remove(inv, out, o);
  else if (c == "login")
    Login(inv, out, o);
  else if (c == "logout")
    Logout(out, o);
  else if (c == "whoami")
    WhoAmI(out, o);
  else if (c == "settings")
    Settings(inv, out, o);
  else if (c == "cache")
    Cache(inv, out, o);
  else if (c == "version") {
    out.Result(std::string("vt ") + kClientVersion);
    o.summary["version"] = kClientVersion;
  }
  // A signal that came while a step could not be stopped ends the command as interrupted.
  if (Interrupted() && o.code != kExitOk) o.code = InterruptExitCode();
  json summary = {{"event", "summary"}, {"command", c}, {"exit_code", o.code}};
  for (auto it = o.summary.begin(); it != o.summary.end(); ++it) summary[it.key()] = it.value();
  out.Json(summary);
  return o.code;
}

}  // namespace vt::cli
