/*
 * Checks how the app follows its service, announces finished transfers and starts a service on
 * this machine. ServiceStatus is fed exchange outcomes and probe answers, and a Recorder collects
 * the events it emits. The notice test sends shell events and reads back the notifications they
 * cause. The local service tests replace the process start and the answer check with lambdas, so
 * no program is launched and no port is needed. Waiting uses short intervals or bounded polling,
 * which keeps the failing cases quick too.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_services.h"
#include "app/local_service.h"
#include "app/service_status.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects events under a lock, since they may arrive from another thread while the test reads.
// Only the first argument of each event is kept.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  ServiceStatus::Sink sink() {
    return [this](const std::string& name, const json& args) {
      std::lock_guard lock(mu);
      events.emplace_back(name, args.at(0));
    };
  }
  // Takes mu itself, and std::mutex is not recursive, so it must not be called while the caller
  // holds that lock. Retry events are skipped; only state changes are returned, oldest first.
  std::vector<std::string> states() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [name, e] : events)
      if (name == "service-status") out.push_back(e["state"]);
    return out;
  }
};

// The attempt number counts from 0 and the maximum is fixed at 5, so attempt 5 with retrying false
// is the last failure.
api::ExchangeOutcome Outcome(int attempt, bool reached, bool retrying) {
  return api::ExchangeOutcome{"GetTaskList", attempt, 5, reached, retrying};
}

TEST(ServiceStatus, StatesFollowTheEnvelopeAndEventsOnlyOnChange) {
  // With an hour between probes, none interferes with the states driven by hand below.
  ServiceStatus status([] { return false; }, 1h);
  Recorder rec;
  status.Start(rec.sink());
  EXPECT_EQ(status.Snapshot(), json::parse(R"({"state":"connecting","last_ok":""})"));

  status.OnExchange(Outcome(0, true, false));
  status.OnExchange(Outcome(0, true, false));  // no change, no event
  EXPECT_EQ(status.Snapshot()["state"], "online");
  EXPECT_FALSE(status.Snapshot()["last_ok"].get<std::string>().empty());

  // Going from online, the first failure with a retry to come means connecting. The second changes
  // no state and adds no state event, and the last, with no retry left, means offline.
  status.OnExchange(Outcome(0, false, true));
  status.OnExchange(Outcome(1, false, true));
  status.OnExchange(Outcome(5, false, false));
  EXPECT_EQ(rec.states(), (std::vector<std::string>{"online", "connecting", "offline"}));
  {
    std::lock_guard lock(rec.mu);
    std::vector<json> retries;
    for (auto& [name, e] : rec.events)
      if (name == "service-retrying") retries.push_back(e);
    // Both retrying failures are announced, though only one changed the state. The numbers are
    // raised by one for display: attempts 0 and 1 are told as 1 and 2. The final failure announces
    // no retry.
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0], json::parse(R"({"action":"GetTaskList","attempt":1,"max":5})"));
    EXPECT_EQ(retries[1]["attempt"], 2);
  }
  status.Stop();
  // From offline, this outcome would be a change to online, so the silence comes from Stop and not
  // from the rule that unchanged states send nothing.
  status.OnExchange(Outcome(0, true, false));
  EXPECT_EQ(rec.states().size(), 3u) << "nothing is told after Stop";
}

TEST(ServiceStatus, WhileOfflineTheProbeBringsItBack) {
  std::atomic<bool> answers{false};
  std::atomic<int> probes{0};
  ServiceStatus status(
      [&] {
        ++probes;
        return answers.load();
      },
      10ms);
  Recorder rec;
  status.Start(rec.sink());
  // Five probe intervals pass in the connecting state, enough for a wrongly running probe to show
  // itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probes.load(), 0) << "no probing unless offline";

  status.OnExchange(Outcome(5, false, false));
  // Waits at most about one second (500 rounds of 2 ms) and leaves as soon as two probes have run,
  // so a slow machine does not fail the test. Both got false, which must leave the state offline.
  for (int i = 0; i < 500 && probes.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(probes.load(), 2);
  EXPECT_EQ(status.Snapshot()["state"], "offline");
  answers = true;
  for (int i = 0; i < 500 && status.Snapshot()["state"] != "online"; ++i) std::this_thread::sleep_for(2ms);
  // Failed probes add no events: offline appears once, however often the probe ran.
  EXPECT_EQ(rec.states(), (std::vector<std::string>{"offline", "online"}));
}

TEST(AppBindings, ServiceStatusDefaultFolderAndMissingPaths) {
  test::ScopedHome home;
  std::filesystem::create_directories(home.path() + "/.vt");
  std::ofstream(home.path() + "/.vt/config")
      << R"({"username":"tester","server":"http://127.0.0.1:9","backup_server":"http://127.0.0.1:9"})";
  App app;
  // Loads the settings without starting the app. No exchange has taken place, so the status below
  // is still the initial connecting.
  app.config.Load();
  auto table = app.Bindings();

  auto status = table.at("GetServiceStatus")(json::array());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["state"], "connecting");

  auto dir = table.at("GetDefaultDownloadDir")(json::array());
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home.path() + "/Downloads/Vantor");

  std::string missing = home.path() + "/no/such/place";
  // One path exists and one does not, and the missing one fails the whole call. Its surrounding
  // spaces are trimmed before the check, as the message with the bare path shows.
  auto tree = table.at("GetFileTree")(
      json::array({{{"paths", {home.path(), " " + missing + " "}}, {"skipHiddenFiles", true}}}));
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.message(), "路径不存在: " + missing);
  auto ok = table.at("GetFileTree")(json::array({{{"paths", {home.path() + "/.vt"}}, {"skipHiddenFiles", false}}}));
  EXPECT_TRUE(ok.ok()) << ok.message();
}

TEST(CompletionNotices, FinishedTransfersAskTheShellForANotice) {
  test::ScopedHome home;
  App app;
  test::FakeShell shell;
  StartCompletionNotices(app, shell);
  // Five events give three notices: a cancelled download and an event without a task id stay
  // silent. A failure count above 0 changes the title and replaces the target folder with the
  // number of files.
  shell.Emit("task-completed", json::array({"881160"}));
  shell.Emit("download-completed", json::array({{{"taskUuid", "881160"}, {"savePath", "/dl"}, {"failedFiles", 0}}}));
  shell.Emit("download-completed", json::array({{{"taskUuid", "881160"}, {"failed_files", 2}}}));
  shell.Emit("download-completed", json::array({{{"taskUuid", "881160"}, {"state", "cancelled"}}}));
  shell.Emit("download-completed", json::array({{{"message", "no task"}}}));
  // Notices are read only after the listeners are done. They may finish in any order, hence the
  // sort before comparing.
  shell.JoinListeners();
  auto got = shell.Notifications();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"上传完成", "任务 881160 已上传完成，下载命令: vt download 881160"},
                     {"下载完成", "任务 881160 已下载到 /dl"},
                     {"下载部分失败", "任务 881160 有 2 个文件未能下载"},
                 }));
}

TEST(LocalService, ListensWhereTheSettingsLookAndOnlyOnThisMachine) {
  // A nullptr marks a URL that must give no address. A mere prefix test on the host would wrongly
  // accept 127.0.0.1.example.com, and 99999 is above the highest port, 65535. A lone trailing
  // slash is allowed but a path is not, and localhost becomes 127.0.0.1.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:18620", "127.0.0.1:18620"}, {"http://localhost:18620/", "127.0.0.1:18620"},
      {"http://[::1]:9000", "[::1]:9000"},           {"http://127.0.0.1", nullptr},  // no port: nothing to listen on
      {"https://127.0.0.1:18620", nullptr},                                          // the service speaks plain HTTP
      {"http://files.example.com:18620", nullptr},                                   // not this machine
      {"http://127.0.0.1.example.com:1", nullptr},   {"http://127.0.0.1:18620/api", nullptr},
      {"http://user@127.0.0.1:18620", nullptr},      {"http://127.0.0.1:99999", nullptr},
  };
  for (const auto& [url, want] : cases) {
    auto got = LocalListenAddress(url);
    if (want == nullptr)
      EXPECT_FALSE(got) << url << " -> " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("(none)"), want) << url;
  }
}

TEST(LocalService, StartsTheExecutableWithItsArgumentsAndWaitsForAnAnswer) {
  test::TempDir dir;
  std::vector<std::vector<std::string>> started;
  std::atomic<int> asked{0};
  LocalServiceRun run;
  run.serverUrl = "http://localhost:18999";
  run.executable = "/opt/vantor/bin/vantor-server";
  run.dataDir = dir.Sub("data");
  run.logFile = dir.Sub("data/server.log");
  run.pollEvery = std::chrono::milliseconds(1);
  run.start = [&](const std::vector<std::string>& argv, const std::string& log) {
    EXPECT_EQ(log, dir.Sub("data/server.log"));
    started.push_back(argv);
    return Status::Ok();
  };
  // Calls one to three return false and the fourth true. The first call is the check before the
  // start, so the service seems to answer on the third poll after it.
  run.answers = [&] { return ++asked > 3; };  // not before the start, then after a few polls
  auto got = StartLocalService(run);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ((*got)["started"], true);
  EXPECT_EQ((*got)["listen"], "127.0.0.1:18999");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"/opt/vantor/bin/vantor-server", "--listen", "127.0.0.1:18999",
                                                  "--data", dir.Sub("data")}));
  // The data directory has mode 0700: full rights for the owner and none for group or others.
  EXPECT_EQ(std::filesystem::status(dir.Sub("data")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Already answering: nothing is started.
  run.answers = [] { return true; };
  auto running = StartLocalService(run);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ((*running)["started"], false);
  EXPECT_EQ(started.size(), 1u);

  // Each way it cannot work says so in words, and starts nothing it should not.
  run.answers = [] { return false; };
  // The service never answers now, so this limit decides how long the call polls, once per
  // millisecond, before it gives up.
  run.waitFor = std::chrono::milliseconds(20);
  auto silent = StartLocalService(run);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.message(), "本机服务启动后没有应答，详见 " + dir.Sub("data/server.log"));
  run.start = [](const std::vector<std::string>&, const std::string&) {
    return Status(Error("fork/exec /opt/vantor/bin/vantor-server: permission denied"));
  };
  EXPECT_EQ(StartLocalService(run).message(),
            "启动本机服务失败: fork/exec /opt/vantor/bin/vantor-server: permission denied");
  // The earlier faults stay in run, which shows the order of the checks. The missing executable is
  // reported although start would fail too, and the foreign address below is reported although the
  // executable is still missing.
  run.executable = "";
  EXPECT_EQ(StartLocalService(run).message().rfind("找不到 vantor-server", 0), 0u);
  run.serverUrl = "http://files.example.com:18620";
  EXPECT_EQ(StartLocalService(run).message(),
            "服务器地址 http://files.example.com:18620 不是本机地址，无法启动本机服务；请在设置中检查服务器地址");
}

}  // namespace
}  // namespace vt
