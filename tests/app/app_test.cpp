#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/log.h"
#include "base/paths.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using nlohmann::json;

TEST(App, SettingsBindingsRoundTrip) {
  test::ScopedHome home;
  App app;
  auto table = app.Bindings();
  auto got = table.at("GetAppSettings")(json::array());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 17u);
  EXPECT_EQ((*got)["default_download_path"], home.path() + "/Downloads/Vantor");

  json edited = *got;
  edited["token"] = "secret";
  edited.erase("max_retries");
  ASSERT_TRUE(table.at("SaveAppSettings")(json::array({edited})).ok());
  EXPECT_EQ(app.config.Get().token, "secret");
  EXPECT_EQ(app.config.Get().maxRetries, 0) << "a missing key takes the empty value";

  edited.erase("token");
  ASSERT_TRUE(table.at("SaveAppSettings")(json::array({edited})).ok());
  EXPECT_EQ(app.config.Get().token, "");

  auto limits = table.at("GetMaxConcurrency")(json::array());
  EXPECT_EQ(*limits, json::parse(R"({"maxUpload":5,"maxDownload":5})"));
}

TEST(App, StartupAndShutdownOnAFreshHome) {
  test::ScopedHome home;
  // Point the client at a closed port so start-up cannot reach any service.
  std::filesystem::create_directories(home.path() + "/.vt");
  std::ofstream(home.path() + "/.vt/config") << R"({"username":"tester","server":"http://127.0.0.1:9","backup_server":"http://127.0.0.1:9"})";
  {
    test::FakeShell shell;
    App app;
    app.startup(shell);
    EXPECT_TRUE(std::filesystem::exists(home.path() + "/.vt/vt-gui.log"));
    EXPECT_TRUE(std::filesystem::exists(home.path() + "/.vt/vt-gui.log.json"));
    app.Shutdown(shell);
    app.workers.JoinAll();
  }
  std::ifstream in(home.path() + "/.vt/config");
  json cfg = json::parse(in);
  EXPECT_EQ(cfg.size(), 17u);
  EXPECT_EQ(cfg["username"], "tester");
  std::ifstream lin(home.path() + "/.vt/vt-gui.log");
  std::string logText((std::istreambuf_iterator<char>(lin)), {});
  for (const char* line : {"=== Vantor应用启动 ===", "操作系统: linux", "架构: amd64", "Debug 模式: false",
                           "当前用户: tester", "=== Vantor应用启动完成 ===", "=== Vantor应用退出 ===",
                           "应用清理完成，再见！", "=== Vantor应用退出完成 ==="})
    EXPECT_NE(logText.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace vt
