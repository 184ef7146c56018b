// The account bindings and start-up steps of App, wired as in the program, against scripted
// servers on 127.0.0.1.
#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_services.h"
#include "base/log.h"
#include "base/paths.h"
#include "tests/api/raw_server.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using nlohmann::json;
using test::RawReply;
using test::RawRequest;
using test::RawServer;

// A file that cannot be opened reads as an empty string, which json::parse then rejects with an
// exception, so a missing record still fails the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Start-up replaces the process logger with the file logger, so these tests read the JSON log.
struct LogFile {
  std::string path;
  // Reads the file again from the start on each call and looks for a line whose level and message
  // both match exactly. A line that is not JSON makes json::parse throw, so these tests also
  // require every line read to be well formed.
  bool Has(const char* level, const std::string& msg) const {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line);
      if (j["level"] == level && j["msg"] == msg) return true;
    }
    return false;
  }
};

// Must run before the App loads its configuration. The stream is a temporary, so the file is
// flushed and closed by the end of the statement and the App reads complete settings.
void WriteSettings(const std::string& home, const json& settings) {
  std::filesystem::create_directories(home + "/.vt");
  std::ofstream(home + "/.vt/config") << settings.dump();
}

// Retries and the update notice pause do not sleep; the waits are recorded.
struct QuickWaits {
  explicit QuickWaits(App& app) {
    app.services->client->SetRetryWait([this](std::chrono::milliseconds d) {
      record(std::chrono::duration_cast<std::chrono::seconds>(d));
      return true;
    });
    app.services->updateNoticeWait = [this](std::chrono::seconds s) { record(s); };
  }
  void record(std::chrono::seconds s) {
    std::lock_guard<std::mutex> lock(mu);
    waits.push_back(static_cast<int>(s.count()));
  }
  std::mutex mu;
  std::vector<int> waits;
};

// file_size is a floating-point JSON number, yet the log line expected below shows it as 1048576
// with no fraction.
json SelfUpdate(bool need, const std::string& version) {
  return {{"need_update", need}, {"version", version},     {"file_url", "https://dl.test/vt.exe"},
          {"checksum", "abc"},   {"file_size", 1048576.0}, {"release_notes", "notes & more"}};
}

// Answers "login" with a token and "self_update" with `update`; records everything.
RawServer::Handler Service(json update) {
  // The handler holds its own copy of the update, so it stays valid after Service returns. Probes
  // are GET requests and get a 404, while the service actions come as JSON bodies naming the
  // action.
  return [update](const RawRequest& r) {
    if (r.method == "GET") return RawReply::Http(404, "");
    json body = json::parse(r.body);
    if (body["actions"] == "login") return RawReply::Envelope(0, "", R"({"is_new":true,"token":"tok-issued"})");
    if (body["actions"] == "self_update") return RawReply::Envelope(0, "", update.dump());
    return RawReply::Envelope(0, "", "{}");
  };
}

TEST(AccountApp, EveryOperationIsBound) {
  test::ScopedHome home;
  App app;
  auto table = app.Bindings();
  for (const char* name :
       {"CheckLoginStatus", "Login", "Logout", "UpdateLastActivity", "SaveLoginStatus", "GetUsername",
        "GetCurrentVersion", "ManualCheckForUpdates", "CheckForUpdates", "GetServer", "SendRequest"})
    EXPECT_TRUE(table.count(name)) << name;
  // Bindings take their arguments as one JSON array, so an operation without arguments gets an
  // empty array.
  EXPECT_EQ(*table.at("GetCurrentVersion")(json::array()), "1.0.0");
  EXPECT_EQ(app.services->requester, app.services->client.get());
}

TEST(AccountApp, FirstStartRegistersThenChecksForUpdates) {
  test::ScopedHome home;
  RawServer server(Service(SelfUpdate(true, "2.0.0")));
  WriteSettings(home.path(), {{"server", server.url()}, {"backup_server", server.url()}});
  test::FakeShell shell;
  App app;
  QuickWaits waits(app);
  LogFile cap{home.path() + "/.vt/vt-gui.log.json"};
  app.startup(shell);
  ASSERT_TRUE(shell.WaitFor("version-update-available"));
  app.workers.JoinAll();

  std::string name = app.config.Get().username;
  EXPECT_TRUE(std::regex_match(name, std::regex("[-_0-9a-zA-Z]{8}"))) << name;
  EXPECT_EQ(app.config.Get().token, "tok-issued");
  EXPECT_TRUE(cap.Has("INFO", "当前用户: " + name));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET") << "the probe comes first";
  json login = json::parse(reqs[1].body);
  EXPECT_EQ(login["actions"], "login");
  // A temporary account signs in with its own random secret, never with its name.
  json creds = json::parse(login["data"].get<std::string>());
  EXPECT_EQ(creds["username"], name);
  EXPECT_TRUE(std::regex_match(creds["password"].get<std::string>(), std::regex("[0-9a-f]{64}"))) << creds.dump();
  bool found = false;
  EXPECT_EQ(reqs[1].Header("Vt-Username", &found), "");
  EXPECT_TRUE(found);
  EXPECT_FALSE(reqs[1].HasHeaderAnyCase("Authorization"));
  json update = json::parse(reqs[2].body);
  EXPECT_EQ(update["actions"], "self_update");
  EXPECT_EQ(json::parse(update["data"].get<std::string>()),
            json({{"name", "gui"}, {"os_name", "linux"}, {"arch", "amd64"}, {"version", "1.0.0"}}));
  EXPECT_EQ(reqs[2].Header("Vt-Username"), name);
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer tok-issued");

  auto events = shell.EventsNamed("version-update-available");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args, json::array({json{{"currentVersion", "1.0.0"},
                                              {"latestVersion", "2.0.0"},
                                              {"hasUpdate", true},
                                              {"downloadUrl", "https://dl.test/vt.exe"},
                                              {"releaseNotes", "notes & more"}}}));
  EXPECT_EQ(waits.waits, std::vector<int>{3});
  EXPECT_TRUE(cap.Has("INFO", "发现新版本: 1.0.0 -> 2.0.0"));
  EXPECT_TRUE(cap.Has("INFO",
                      "当前版本: 1.0.0, 最新版本: 2.0.0 下载地址: https://dl.test/vt.exe 校验码: abc 需要更新: true "
                      "文件大小: 1048576 更新说明: notes & more"));
  auto shellLog = shell.ShellLog();
  EXPECT_NE(std::find(shellLog.begin(), shellLog.end(), "INFO: 发现新版本: 2.0.0"), shellLog.end());
  EXPECT_EQ(app.config.Get().lastServerCheckResult, "accessible");
  auto check = app.Bindings().at("CheckLoginStatus")(json::array());
  ASSERT_TRUE(check.ok());
  EXPECT_EQ((*check)["isNew"], true) << "made by this start: greeted as new, not as coming back";
  EXPECT_EQ((*check)["registered"], true);
  EXPECT_EQ((*check)["temporary"], true);
}

TEST(AccountApp, FirstStartWithoutAServiceLeavesTheWindowUsable) {
  test::ScopedHome home;
  std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedPort());
  WriteSettings(home.path(), {{"server", closed}, {"backup_server", closed}});
  test::FakeShell shell;
  App app;
  QuickWaits waits(app);
  app.startup(shell);
  // The registration goes on in the background; the page hears of the retries as they happen.
  app.workers.JoinAll();
  EXPECT_FALSE(shell.EventsNamed("service-retrying").empty());
  auto check = app.Bindings().at("CheckLoginStatus")(json::array());
  ASSERT_TRUE(check.ok());
  EXPECT_EQ((*check)["isNew"], true);
  EXPECT_EQ((*check)["registered"], false) << "the service never took the temporary account";
  // No registration is tried again while nothing answers; once the service answers, it is made.
  EXPECT_FALSE(app.services->identity->RegisterAgain().ok());
}

TEST(AccountApp, UpdateChecksTrustTheServiceVerdict) {
  test::ScopedHome home;
  // The offered version is higher than 1.0.0 while need_update is false, so comparing versions
  // locally would give the wrong result here.
  RawServer server(Service(SelfUpdate(false, "9.9.9")));
  // With a username already in the settings, start-up has no account to register.
  WriteSettings(home.path(), {{"server", server.url()}, {"username", "dave"}});
  test::FakeShell shell;
  App app;
  QuickWaits waits(app);
  LogFile cap{home.path() + "/.vt/vt-gui.log.json"};
  app.startup(shell);
  app.workers.JoinAll();
  EXPECT_TRUE(cap.Has("INFO", "当前版本是最新版本: 1.0.0"));

  auto got = app.Bindings().at("ManualCheckForUpdates")(json::array());
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ((*got)["hasUpdate"], false);
  EXPECT_EQ((*got)["latestVersion"], "9.9.9");
  // The same five fields as in the update event: currentVersion, latestVersion, hasUpdate,
  // downloadUrl and releaseNotes.
  EXPECT_EQ(got->size(), 5u);
  EXPECT_TRUE(cap.Has("INFO", "用户手动检查更新"));
  auto shellLog = shell.ShellLog();
  EXPECT_NE(std::find(shellLog.begin(), shellLog.end(), "INFO: 正在检查更新..."), shellLog.end());
  EXPECT_TRUE(shell.EventsNamed("version-update-available").empty());
  // Without an update there is no notice and so no pause. An empty list also shows that no request
  // was retried.
  EXPECT_TRUE(waits.waits.empty());
}

// Each case spoils one part of an otherwise valid update result. The same error must surface in
// two ways: logged with a prefix when start-up checks by itself, and returned without that prefix
// when the binding is called.
TEST(AccountApp, MalformedUpdateResults) {
  struct Case {
    const char* name;
    json result;
    std::string error;
  } cases[] = {
      {"file_size missing",
       [] {
         json j = SelfUpdate(true, "2");
         j.erase("file_size");
         return j;
       }(),
       "版本检查结果格式错误: \"file_size\" 缺失或不是数字"},
      {"need_update as text",
       [] {
         json j = SelfUpdate(true, "2");
         j["need_update"] = "true";
         return j;
       }(),
       "版本检查结果格式错误: \"need_update\" 缺失或不是布尔值"},
      {"version as number",
       [] {
         json j = SelfUpdate(true, "2");
         j["version"] = 2;
         return j;
       }(),
       "版本检查结果格式错误: \"version\" 缺失或不是文本"},
      {"not an object", json::array(), "版本检查结果格式错误: 不是 JSON 对象"},
  };
  // Home, server and App are built anew for each case, so a log line left by an earlier case
  // cannot satisfy a later check.
  for (const auto& c : cases) {
    test::ScopedHome home;
    RawServer server(Service(c.result));
    WriteSettings(home.path(), {{"server", server.url()}, {"username", "erin"}});
    test::FakeShell shell;
    App app;
    QuickWaits waits(app);
    LogFile cap{home.path() + "/.vt/vt-gui.log.json"};
    app.startup(shell);
    app.workers.JoinAll();
    // The failed check is logged instead of stopping the program, and start-up still runs to its
    // end.
    EXPECT_TRUE(cap.Has("ERROR", "检查版本更新失败: " + c.error)) << c.name;
    auto shellLog = shell.ShellLog();
    EXPECT_NE(std::find(shellLog.begin(), shellLog.end(), "ERROR: 检查版本更新失败: " + c.error), shellLog.end())
        << c.name;
    EXPECT_TRUE(shell.EventsNamed("version-update-available").empty()) << c.name;
    // The binding hands the error to its caller, so it carries the bare text.
    auto manual = app.Bindings().at("CheckForUpdates")(json::array());
    ASSERT_FALSE(manual.ok()) << c.name;
    EXPECT_EQ(manual.message(), c.error) << c.name;
  }
}

TEST(AccountApp, UnreachableServiceAtStartUp) {
  test::ScopedHome home;
  std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedPort());
  // The retry setting reaches the calls: three retries, waits doubling.
  WriteSettings(home.path(),
                {{"server", closed}, {"backup_server", closed}, {"username", "frank"}, {"max_retries", 3}});
  test::FakeShell shell;
  App app;
  QuickWaits waits(app);
  LogFile cap{home.path() + "/.vt/vt-gui.log.json"};
  app.startup(shell);
  EXPECT_TRUE(cap.Has("INFO", "=== Vantor应用启动完成 ==="));
  app.workers.JoinAll();
  EXPECT_TRUE(cap.Has("ERROR", "检查版本更新失败: 无法连接服务器 (actions: self_update，已重试 3 次)"));
  EXPECT_EQ(waits.waits, (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(shell.EventsNamed("version-update-available").empty());
  EXPECT_EQ(*app.Bindings().at("GetServer")(json::array()), closed) << "neither answers: the primary";
  EXPECT_EQ(app.config.Get().lastServerCheckResult, "inaccessible");
}

TEST(AccountApp, SignInAndOutThroughTheBindings) {
  test::ScopedHome home;
  RawServer server([](const RawRequest& r) {
    if (r.method == "GET") return RawReply::Http(200, "");
    json body = json::parse(r.body);
    json data = json::parse(body["data"].get<std::string>());
    if (body["actions"] == "login" && data["password"] == "wrong")
      return RawReply::Envelope(1001, "用户名或密码错误", "");
    if (body["actions"] == "login") return RawReply::Envelope(0, "", R"({"is_new":false,"token":"tok-grace"})");
    return RawReply::Envelope(0, "", R"({"echo":")" + r.Header("Authorization") + "\"}");
  });
  WriteSettings(home.path(), {{"server", server.url()}, {"username", "temp0001"}, {"token", "tok-temp"}});
  test::FakeShell shell;
  App app;
  app.ctx = &shell;
  app.config.Load();
  auto table = app.Bindings();

  auto bad = table.at("Login")(json::array({"grace", "wrong"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "用户名或密码错误");
  EXPECT_EQ(app.config.Get().username, "temp0001");
  auto empty = table.at("Login")(json::array({"grace", ""}));
  EXPECT_EQ(empty.message(), "用户名和密码不能为空");
  EXPECT_FALSE(table.at("Login")(json::array({"grace", 5})).ok());

  auto ok = table.at("Login")(json::array({"grace", "pw"}));
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ((*ok)["isLoggedIn"], true);
  EXPECT_EQ((*ok)["username"], "grace");
  EXPECT_EQ(ok->size(), 4u);
  auto sent = table.at("SendRequest")(json::array({"list_task", "{}"}));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, R"({"echo":"Bearer tok-grace"})") << "later requests carry the new token";
  EXPECT_EQ(server.Requests().back().Header("Vt-Username"), "grace");

  ASSERT_TRUE(table.at("Logout")(json::array()).ok());
  auto check = table.at("CheckLoginStatus")(json::array());
  EXPECT_EQ((*check)["isLoggedIn"], true);
  EXPECT_EQ((*check)["username"], "grace");
  EXPECT_EQ((*check)["temporary"], false) << "signed in with a password";
  EXPECT_EQ((*check)["isNew"], false);
  EXPECT_EQ(*table.at("GetUsername")(json::array()), "grace");
  EXPECT_EQ(json::parse(ReadFile(LoginStatusFilePath()))["isLoggedIn"], false);

  ASSERT_TRUE(table
                  .at("SaveLoginStatus")(json::array(
                      {json{{"isLoggedIn", true}, {"username", "g<>"}, {"loginTime", "t"}, {"lastActivity", "old"}}}))
                  .ok());
  json rec = json::parse(ReadFile(LoginStatusFilePath()));
  EXPECT_EQ(rec["username"], "g<>");
  EXPECT_NE(rec["lastActivity"], "old");
  EXPECT_FALSE(table.at("SaveLoginStatus")(json::array({json{{"isLoggedIn", "yes"}}})).ok());

  ASSERT_TRUE(table.at("UpdateLastActivity")(json::array()).ok());
  EXPECT_EQ(json::parse(ReadFile(LoginStatusFilePath()))["username"], "grace");

  auto shellLog = shell.ShellLog();
  for (const char* line : {"INFO: 用户登录成功: grace", "INFO: 用户已登出"})
    EXPECT_NE(std::find(shellLog.begin(), shellLog.end(), line), shellLog.end()) << line;
  app.ctx = nullptr;
}

TEST(AccountApp, SystemUserInfo) {
  test::ScopedHome home;
  App app;
  UploadSystemUserInfo u = AppSystemUserInfo(app);
  EXPECT_EQ(u.sep, "/");
  EXPECT_EQ(u.osName, "linux");
  EXPECT_EQ(u.arch, "amd64");
  EXPECT_EQ(u.source, "gui");
  EXPECT_EQ(u.version, "1.0.0");
  // The account fields are compared with DescribeAccount, not with fixed values, since they depend
  // on who runs the test.
  AccountInfo a = DescribeAccount();
  EXPECT_EQ(u.uid, a.uid);
  EXPECT_EQ(u.gid, a.gid);
  EXPECT_EQ(u.username, a.username);
  EXPECT_EQ(u.homeDir, a.homeDir);
  EXPECT_EQ(u.name, a.name);
  // The numeric user id is compared only if the account database has an entry; otherwise the
  // fields come from environment variables, which may hold something else.
  if (LookupCurrentAccount()) {
    EXPECT_EQ(u.uid, std::to_string(::getuid()));
  }
}

TEST(AccountApp, ShutdownRewritesTheLoginRecord) {
  test::ScopedHome home;
  std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedPort());
  WriteSettings(home.path(), {{"server", closed}, {"username", "henry"}});
  test::FakeShell shell;
  App app;
  // Only the settings are loaded, without start-up, to show that Shutdown can write the record
  // from them alone.
  app.config.Load();
  app.Shutdown(shell);
  json rec = json::parse(ReadFile(LoginStatusFilePath()));
  // The settings name a user but hold no login flag, and the record must still say signed in.
  EXPECT_EQ(rec["isLoggedIn"], true);
  EXPECT_EQ(rec["username"], "henry");
}

}  // namespace
}  // namespace vt
