// The client against the reference service: the same wiring as the program, a real server.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_services.h"
#include "tests/server/server_fixture.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using nlohmann::json;

void WriteSettings(const std::string& home, const json& settings) {
  std::filesystem::create_directories(home + "/.vt");
  std::ofstream(home + "/.vt/config") << settings.dump();
}

TEST(ReferenceService, FirstStartSignInAndRequests) {
  test::ReferenceServer server;
  ASSERT_TRUE(server.Start({.latestVersion = "1.2.0", .needUpdate = "true", .fileUrl = "https://dl.test/v"}).ok());
  test::ScopedHome home;
  WriteSettings(home.path(), {{"server", server.baseUrl()}, {"backup_server", server.baseUrl()}});
  test::FakeShell shell;
  App app;
  app.services->client->SetRetryWait([](std::chrono::milliseconds) { return true; });
  app.services->updateNoticeWait = [](std::chrono::seconds) {};
  app.startup(shell);
  ASSERT_TRUE(shell.WaitFor("version-update-available", 1, 20000));
  app.workers.JoinAll();

  // A temporary user was registered and its token is accepted by the service (vt-sign too).
  AppConfig cfg = app.config.Get();
  EXPECT_TRUE(std::regex_match(cfg.username, std::regex("[-_0-9a-zA-Z]{8}"))) << cfg.username;
  EXPECT_FALSE(cfg.token.empty());
  auto events = shell.EventsNamed("version-update-available");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args[0]["latestVersion"], "1.2.0");
  EXPECT_EQ(events[0].args[0]["hasUpdate"], true);

  auto table = app.Bindings();
  auto list = table.at("SendRequest")(
      json::array({"list_task", R"({"path":"","uuid":"","status":"","exact_uuid":false,"page":1,"limit":10})"}));
  ASSERT_TRUE(list.ok()) << list.message();
  EXPECT_TRUE(json::parse(list->get<std::string>()).is_object());

  // Signing in as another user: a new account, then the same account with a wrong password.
  auto login = table.at("Login")(json::array({"ivy", "pw-1"}));
  ASSERT_TRUE(login.ok()) << login.message();
  EXPECT_EQ(app.config.Get().username, "ivy");
  EXPECT_NE(app.config.Get().token, cfg.token);
  auto wrong = table.at("Login")(json::array({"ivy", "pw-2"}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_FALSE(wrong.message().empty());
  EXPECT_EQ(app.config.Get().username, "ivy");

  // A token the service does not know: the sign-in message, settings untouched.
  app.config.Update([](AppConfig& c) { c.token = "not-a-valid-token"; });
  auto denied = table.at("SendRequest")(
      json::array({"list_task", R"({"path":"","uuid":"","status":"","exact_uuid":false,"page":1,"limit":10})"}));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.message(), "请求未授权，请重新登录后再试 actions: list_task");
  EXPECT_EQ(app.config.Get().token, "not-a-valid-token");
}

}  // namespace
}  // namespace vt
