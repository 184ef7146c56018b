// Sign-in, identity, server choice and update check as bound methods, and the start-up and
// shut-down steps that use them.
#include <thread>

#include <fmt/format.h>

#include "api/update_check.h"
#include "app/app_services.h"
#include "base/constants.h"
#include "base/log.h"

namespace vt {

using nlohmann::json;

namespace {

// The page's positional argument `i` as text; a missing or null argument is the empty text.
Result<std::string> ArgText(const json& args, size_t i) {
  // An `args` that is no array counts as missing too, so callers get an error only for a value
  // that is present and not text.
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return std::string();
  // The message counts from 1 while `i` counts from 0: a number passed as the password (i = 1) is
  // reported as 参数 2.
  if (!args[i].is_string()) return Error(fmt::format("参数 {} 应为文本，实际为 {}", i + 1, args[i].type_name()));
  return args[i].get<std::string>();
}

UploadSystemUserInfo GetUploadSystemUserInfo() {
  AccountInfo a = DescribeAccount();
  UploadSystemUserInfo u;
  u.sep = std::string(1, kPathSeparator);
  u.osName = kOsName;
  u.arch = kArchName;
  u.name = a.name;
  u.uid = a.uid;
  u.gid = a.gid;
  u.username = a.username;
  u.homeDir = a.homeDir;
  u.source = kClientSource;
  u.version = kClientVersion;
  return u;
}

}  // namespace

// The lambdas hold `s` by reference, which works because App owns AppServices through a unique_ptr
// and its address stays put. While the client is being constructed `s.identity` is still null, so
// no request may go out before this function has set it.
void AttachAccount(App& app) {
  AppServices& s = *app.services;
  s.servers = std::make_unique<api::ServerSelector>(app.config);
  // The envelope needs the identity for "vt-username", and the identity registers a temporary
  // user through the envelope: each gets the other as a function.
  api::ServiceClientOptions opts;
  // Ties the client's retry waits to `closing`, which App::Shutdown stops. `closing` is declared
  // first in AppServices and so is destroyed after the client that uses it.
  opts.wait = RetryWaitOf(&s.closing);
  s.client = std::make_unique<api::ServiceClient>(
      app.config, [&s] { return s.servers->GetServer(); }, [&s] { return s.identity->GetUsername(); }, opts);
  s.identity = std::make_unique<Identity>(app.config, [&s](const std::string& action, const std::string& data) {
    return s.client->SendRequest(action, data);
  });
  // A borrowed pointer: `client` keeps ownership, and whoever replaces `client` must set this
  // again.
  s.requester = s.client.get();
  s.updateNoticeWait = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
}

std::string AppGetUsername(App& app) { return app.services->identity->GetUsername(); }

UploadSystemUserInfo AppSystemUserInfo(App&) { return GetUploadSystemUserInfo(); }

// The worker may keep `app` by reference because App's destructor joins the workers before the
// services go.
void StartUpdateCheckWorker(App& app) {
  app.workers.Spawn([&app] {
    auto got = api::CheckForUpdates(*app.services->requester);
    if (!got.ok()) {
      std::string line = "检查版本更新失败: " + got.message();
      log::Error(line);
      if (app.ctx) app.ctx->LogError(line);
      return;
    }
    const api::VersionInfo& v = *got;
    if (!v.hasUpdate) {
      log::Info(std::string("当前版本是最新版本: ") + kClientVersion);
      return;
    }
    log::Info(fmt::format("发现新版本: {} -> {}", v.currentVersion, v.latestVersion));
    // Only the page's event and the shell log line wait for this pause; the program's own log
    // already has the new version.
    app.services->updateNoticeWait(std::chrono::seconds(3));
    if (app.ctx) {
      app.ctx->LogInfo("发现新版本: " + v.latestVersion);
      // The event's arguments travel as an array, so the record is wrapped as its single element.
      app.ctx->Emit("version-update-available", ojson::array({ToJson(v)}));
    }
  });
}

Status AppUpdateLastActivity(App& app) { return app.services->identity->UpdateLastActivity(); }

// The handlers capture `app` and its services by reference, so the table must not be called once
// the App is gone.
void BindAccount(App& app, shell::BindingTable& table) {
  AppServices& s = *app.services;

  table["CheckLoginStatus"] = [&app, &s](const json&) -> Result<ojson> {
    ojson out = ToJson(s.identity->CheckLoginStatus());
    // A temporary account made by this start is new, not one coming back.
    out["isNew"] = s.identity->MadeThisRun();
    // An account that existed before this run counts as registered without a further check; one
    // made in this run counts only once MadeAndRegistered() says so. Made but not yet registered
    // gives isNew true, registered false.
    out["registered"] = !s.identity->MadeThisRun() || s.identity->MadeAndRegistered();
    // Never signed in with a password: the account made for this machine.
    out["temporary"] = !app.config.Read([](const AppConfig& c) { return c.isLoggedIn; });
    return out;
  };
  table["Login"] = [&app, &s](const json& args) -> Result<ojson> {
    // Both arguments are checked before anything is sent. A missing one arrives at Identity::Login
    // as empty text, not as an error here.
    auto username = ArgText(args, 0);
    if (!username.ok()) return username.error();
    auto password = ArgText(args, 1);
    if (!password.ok()) return password.error();
    auto got = s.identity->Login(*username, *password);
    if (!got.ok()) return got.error();
    if (app.ctx) app.ctx->LogInfo("用户登录成功: " + *username);
    return ToJson(*got);
  };
  table["Logout"] = [&app, &s](const json&) -> Result<json> {
    Status st = s.identity->Logout();
    if (!st.ok()) return st.error();
    if (app.ctx) app.ctx->LogInfo("用户已登出");
    // JSON null is the success value of a method that has nothing to return.
    return json(nullptr);
  };
  table["UpdateLastActivity"] = [&s](const json&) -> Result<json> {
    Status st = s.identity->UpdateLastActivity();
    if (!st.ok()) return st.error();
    return json(nullptr);
  };
  table["SaveLoginStatus"] = [](const json& args) -> Result<json> {
    LoginStatus status;
    // Without an argument, or with null, the default LoginStatus is what gets saved.
    if (args.is_array() && !args.empty() && !args[0].is_null()) {
      // FromJson reports failure as text, and empty means success; a record that fails to read
      // returns here, before anything is saved.
      std::string err = FromJson(args[0], status);
      if (!err.empty()) return Error(err);
    }
    Status st = SaveLoginStatus(status);
    if (!st.ok()) return st.error();
    return json(nullptr);
  };
  table["GetUsername"] = [&s](const json&) -> Result<json> { return json(s.identity->GetUsername()); };

  table["GetCurrentVersion"] = [](const json&) -> Result<json> { return json(kClientVersion); };
  table["CheckForUpdates"] = [&s](const json&) -> Result<ojson> {
    auto got = api::CheckForUpdates(*s.requester);
    if (!got.ok()) return got.error();
    return ToJson(*got);
  };
  // Asks the same as CheckForUpdates but also logs that the user started it. The answer goes back
  // to the caller, with no event and no pause.
  table["ManualCheckForUpdates"] = [&app, &s](const json&) -> Result<ojson> {
    log::Info("用户手动检查更新");
    if (app.ctx) app.ctx->LogInfo("正在检查更新...");
    auto got = api::CheckForUpdates(*s.requester);
    if (!got.ok()) return got.error();
    return ToJson(*got);
  };

  table["GetServer"] = [&s](const json&) -> Result<json> { return json(s.servers->GetServer()); };
  table["SendRequest"] = [&s](const json& args) -> Result<json> {
    auto action = ArgText(args, 0);
    if (!action.ok()) return action.error();
    auto data = ArgText(args, 1);
    if (!data.ok()) return data.error();
    auto got = s.client->SendRequest(*action, *data);
    if (!got.ok()) return got.error();
    // The reply is wrapped as a JSON value, not parsed, so the page has to read its contents
    // itself.
    return json(*got);
  };
}

}  // namespace vt
