/*
 * Runs an App inside a temporary home and checks what its bindings, start-up and shutdown do.
 * Calls go through the table from Bindings(), where a JSON array carries the positional arguments
 * and the result is either a JSON value or an error. What the tests compare comes from three
 * places: app.config, the files under .vt, and the http limits. Those limits belong to the process
 * and not to one App, so tests that change them put the defaults back. A FakeShell stands in for
 * the window and records the events sent to it.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/http_common.h"
#include "api/retry.h"
#include "app/app.h"
#include "app/app_services.h"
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

  // SaveAppSettings takes the whole record, so each step edits a copy of what GetAppSettings
  // returned. An absent key is not merged with the stored value: max_retries becomes 0 here, and
  // the token saved as secret becomes empty once its key is erased below.
  json edited = *got;
  edited["token"] = "secret";
  edited.erase("max_retries");
  ASSERT_TRUE(table.at("SaveAppSettings")(json::array({edited})).ok());
  EXPECT_EQ(app.config.Get().token, "secret");
  EXPECT_EQ(app.config.Get().maxRetries, 0) << "a missing key takes the empty value";

  edited.erase("token");
  ASSERT_TRUE(table.at("SaveAppSettings")(json::array({edited})).ok());
  EXPECT_EQ(app.config.Get().token, "");

  // The retry count as typed: 0 stays 0 and reaches the requests; out of range is refused there.
  edited["max_retries"] = 0;
  ASSERT_TRUE(table.at("SaveAppSettings")(json::array({edited})).ok());
  EXPECT_EQ((*table.at("GetAppSettings")(json::array()))["max_retries"], 0);
  EXPECT_EQ(http::CurrentRetryPolicy().maxRetries, 0);
  // These two values lie on either side of the accepted range, which includes the 0 saved just
  // above. A refused save must name the field in its message and leave the stored 0 alone.
  for (int bad : {-1, 21}) {
    edited["max_retries"] = bad;
    auto refused = table.at("SaveAppSettings")(json::array({edited}));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.message().find("最大重试次数"), std::string::npos) << refused.message();
    EXPECT_EQ(app.config.Get().maxRetries, 0) << "the refused value changes nothing";
  }
  // Saving also set the policy that http::CurrentRetryPolicy returns, which outlives this App.
  // Without the reset, later tests in the same process would run with 0 retries.
  http::SetRetryPolicy({});

  auto limits = table.at("GetMaxConcurrency")(json::array());
  // Compared as text because key order is part of the check: alphabetical order would put
  // maxDownload first.
  EXPECT_EQ(limits->dump(), R"({"maxUpload":32,"maxDownload":32})")
      << "the range the worker counts are clamped to, keys in the record's own order";
}

// The transfer limits are keys of the settings record: read at start (out of range: the default),
// written back only when set, and kept when the page saves an object that lacks them.
TEST(App, TransferLimitsLiveInTheSettingsRecord) {
  test::ScopedHome home;
  // The record must be on disk before the App starts, since the limits are read at start. It holds
  // one case of each kind: 4096 and 45 are usable, 0 is out of range and null is unset.
  std::filesystem::create_directories(home.path() + "/.vt");
  std::ofstream(home.path() + "/.vt/config")
      << R"({"username":"tester","server":"http://127.0.0.1:9","stall_bytes_per_second":4096,"stall_seconds":0,)"
         R"("service_call_timeout_seconds":null,"retry_budget_seconds":45})";
  const http::StallLimits defaults;
  {
    // The shell is declared before the app and so is destroyed after it. The enclosing block ends
    // both before the file is read back, so the checks below see what really reached the disk.
    test::FakeShell shell;
    App app;
    app.StartBackEnd(shell);
    EXPECT_EQ(http::CurrentStallLimits().bytesPerSecond, 4096);
    EXPECT_EQ(http::CurrentStallLimits().seconds, defaults.seconds) << "0 is out of range";
    EXPECT_EQ(http::CurrentStallLimits().serviceCallSeconds, 600) << "null is unset";
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(http::CurrentRetryPolicy().budget).count(), 45);

    auto table = app.Bindings();
    json page = *table.at("GetAppSettings")(json::array());
    EXPECT_EQ(page["stall_bytes_per_second"], 4096);
    EXPECT_FALSE(page.contains("service_call_timeout_seconds")) << page.dump();
    // Dropping these keys imitates a page that does not know them. Unlike max_retries in the test
    // above, they must survive: the file still has to say 4096 and 45 afterwards.
    page.erase("stall_bytes_per_second");
    page.erase("retry_budget_seconds");
    ASSERT_TRUE(table.at("SaveAppSettings")(json::array({page})).ok());
  }
  std::ifstream in(home.path() + "/.vt/config");
  json cfg = json::parse(in);
  EXPECT_EQ(cfg["stall_bytes_per_second"], 4096);
  EXPECT_EQ(cfg["retry_budget_seconds"], 45);
  EXPECT_EQ(cfg["stall_seconds"], 0) << "kept as written, though not used";
  EXPECT_TRUE(cfg["service_call_timeout_seconds"].is_null());
  http::SetStallLimits({});
  http::SetRetryPolicy({});
}

// The calls run in the order startup, Shutdown, JoinAll, with the app and shell alive until the
// last has returned. The log and the settings are read only after that, when nothing can still
// write to them.
TEST(App, StartupAndShutdownOnAFreshHome) {
  test::ScopedHome home;
  // Point the client at a closed port so start-up cannot reach any service.
  std::filesystem::create_directories(home.path() + "/.vt");
  std::ofstream(home.path() + "/.vt/config")
      << R"({"username":"tester","server":"http://127.0.0.1:9","backup_server":"http://127.0.0.1:9"})";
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
  // The file began with three keys and now has as many as GetAppSettings returns, so the run wrote
  // out the full record while keeping the given username.
  EXPECT_EQ(cfg.size(), 17u);
  EXPECT_EQ(cfg["username"], "tester");
  std::ifstream lin(home.path() + "/.vt/vt-gui.log");
  std::string logText((std::istreambuf_iterator<char>(lin)), {});
  // Each line is searched for on its own, so their order in the log is not checked.
  for (const char* line :
       {"=== Vantor应用启动 ===", "操作系统: linux", "架构: amd64", "Debug 模式: false", "当前用户: tester",
        "=== Vantor应用启动完成 ===", "=== Vantor应用退出 ===", "应用清理完成，再见！", "=== Vantor应用退出完成 ==="})
    EXPECT_NE(logText.find(line), std::string::npos) << line;
}

TEST(App, TransferControlBindings) {
  test::ScopedHome home;
  test::FakeShell shell;  // no listeners: the upload job below stays registered, never run
  App app;
  // Set by hand because startup is not called here. StartUpload sends its event to this shell.
  app.ctx = &shell;
  auto table = app.Bindings();
  for (const char* name :
       {"PauseDownload", "ResumeDownload", "CancelDownload", "RetryFailedDownload", "CancelUpload"}) {
    auto unknown = table.at(name)(json::array({"123456"}));
    // A retry is refused inside its answer, like the other download starts.
    if (std::string(name) == "RetryFailedDownload")
      EXPECT_EQ((*unknown)["success"], false);
    else
      EXPECT_FALSE(unknown.ok()) << name << " of an unknown id";
    // A missing argument is an error of the call itself, even for RetryFailedDownload, which
    // reports an unknown id inside a successful answer.
    EXPECT_FALSE(table.at(name)(json::array()).ok()) << name << " without an id";
  }
  auto none = table.at("ListTransfers")(json::array());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, json::array());
  EXPECT_EQ(app.CloseQuestion(), "") << "nothing runs: the window closes without a question";

  // StartUpload names its job at once; the job can be cancelled before its listener runs, twice.
  auto started = table.at("StartUpload")(json::array({{{"fileTree", {{"paths", {"/x"}}}}}}));
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE((*started)["job_id"].is_string());
  const std::string job = (*started)["job_id"];
  // No byte count is known for this job yet, so the question falls back to the number of uploads.
  EXPECT_EQ(app.CloseQuestion(), "正在进行 1 个上传，退出将停止传输。\n\n确定退出吗？");
  auto events = shell.EventsNamed("StartUpload");
  ASSERT_EQ(events.size(), 1u);
  // The listener finds the job id in the second event argument. It must be the id the caller was
  // given, or a later cancel would miss the job.
  EXPECT_EQ(events[0].args[1]["job_id"], job);
  for (int i = 0; i < 2; ++i) {
    auto cancelled = table.at("CancelUpload")(json::array({job}));
    ASSERT_TRUE(cancelled.ok()) << cancelled.message();
    EXPECT_EQ((*cancelled)["success"], true);
    EXPECT_EQ((*cancelled)["state"], "cancelled");
  }
  auto list = table.at("ListTransfers")(json::array());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], job);
  EXPECT_EQ((*list)[0]["kind"], "upload");
  EXPECT_EQ((*list)[0]["state"], "cancelled");
  EXPECT_EQ(app.CloseQuestion(), "") << "a cancelled upload is nothing to ask about";

  // A running transfer names its bytes, in the list and in the close question.
  auto signal = app.services->uploads.Register("upload_bytes", "");
  // The total is 2 * 2^30 bytes, shown as 2 GB, and 3 * 2^29 is 1.5 GB. The int64_t matters for
  // the total: 2^31 does not fit a 32-bit int.
  signal->SetTotalBytes(int64_t{2} << 30);
  signal->AddBytes(int64_t{3} << 29);
  EXPECT_EQ(app.CloseQuestion(),
            "正在上传 2 GB（已发送 1.5 GB），退出将停止传输。\n\n已完成的部分会保留，之后可以接着传输。确定退出吗？");
  auto running = table.at("ListTransfers")(json::array());
  ASSERT_TRUE(running.ok());
  bool seen = false;
  for (const auto& t : *running) {
    // The cancelled job from above is still listed, so the entry is picked by id. The seen flag
    // fails the test if the loop never finds it.
    if (t["id"] != "upload_bytes") continue;
    seen = true;
    EXPECT_EQ(t["state"], "running");
    EXPECT_EQ(t["done_bytes"], int64_t{3} << 29);
    EXPECT_EQ(t["total_bytes"], int64_t{2} << 30);
  }
  EXPECT_TRUE(seen);
  app.services->uploads.controller.End("upload_bytes", signal, TransferState::Finished, 1, 0);
  auto ended = app.services->uploads.controller.Find("upload_bytes");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->doneBytes, int64_t{3} << 29) << "the figures stay on the ended record";
  EXPECT_EQ(app.CloseQuestion(), "");
  app.ctx = nullptr;
}

}  // namespace
}  // namespace vt
