// The fault run: the service is killed (SIGKILL) and started again on the same port and data
// while the real client uploads a tree, and again while it downloads it. The client's retries
// carry on across the restart; what was stored survives intact (every object is what its name
// says), and the tree comes back byte for byte, after at most one retry by the user.
//
// Short form (the test command): one kill during the upload and one during the download.
// Long form: VT_FAULT_ROUNDS=20 build/tests/proof/proof_tests --gtest_filter='Fault*'
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "api/service_client.h"
#include "base/constants.h"
#include "download/downloader.h"
#include "tests/proof/proof_util.h"
#include "tests/server/server_fixture.h"
#include "tests/support/local_machine.h"
#include "tests/support/test_support.h"
#include "upload/pipeline.h"
#include "upload/scan.h"
#include "utils/md5.h"

namespace vt {
namespace {

using test::LocalMachine;
using test::Pattern;
using test::Slurp;

namespace fs = std::filesystem;
using nlohmann::json;

std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = Slurp(e.path().string());
  }
  return out;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartServer(0).ok());
    port_ = server_.port();
    url_ = server_.baseUrl();  // the same after every restart (read by client threads meanwhile)
    auto token = server_.Register("faulty", "pw-123456");
    ASSERT_TRUE(token.ok()) << token.message();
    AppConfig c = config_.Get();
    c.username = "faulty";
    c.token = *token;
    config_.Replace(c);
    api::ServiceClientOptions opts;
    opts.wait = [](std::chrono::milliseconds d) {
      Sleep(static_cast<int>(d.count() / 5));
      return true;
    };
    client_ = std::make_unique<api::ServiceClient>(
        config_, [this] { return url_; }, [] { return std::string("faulty"); }, opts);
    DownloaderOptions dopts;
    dopts.cacheDir = cache_.path();
    dopts.retryWait = [](std::chrono::milliseconds d) {
      Sleep(static_cast<int>(d.count() / 5));
      return true;
    };
    downloader_ = std::make_unique<Downloader>(*client_, config_, dopts);
    shell_.EventsOn("StartDownloadTaskFile", [this](const json& args) {
      DownloadTaskFileRequest req;
      (void)FromJson(args[0], req);
      downloader_->HandleDownload(shell_, {req}, LocalMachine());
    });
  }
  void TearDown() override {
    if (downloader_) downloader_->JoinWorkers();
    shell_.JoinListeners();
  }

  Status StartServer(int port) {
    // Storage requests are slowed so that the kill lands while bodies are on the way.
    return server_.Start(
        {.shardSizeMiB = 1, .dataDir = data_.Sub("data"), .port = port, .extraArgs = {"--fault-delay-ms", "40"}});
  }

  // Kills the service once `storageLines` more storage requests have been logged (or after
  // `maxMs`), and starts it again on the same port and data directory.
  std::thread KillWhenBusy(int storageLines, int maxMs) {
    return std::thread([this, storageLines, maxMs] {
      const size_t before = CountStorage(server_.LogText());
      for (int waited = 0; waited < maxMs; waited += 10) {
        if (CountStorage(server_.LogText()) >= before + static_cast<size_t>(storageLines)) break;
        Sleep(10);
      }
      server_.Stop(SIGKILL);
      ++kills_;
      Sleep(150);
      for (int i = 0; i < 20 && !StartServer(port_).ok(); ++i) Sleep(100);
    });
  }
  static size_t CountStorage(const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find(" /storage/"); at != std::string::npos; at = log.find(" /storage/", at + 1)) ++n;
    return n;
  }

  // One upload job; returns the task code ("" when the job reported no code) and counts errors.
  std::string Upload(size_t& errors) {
    GetFileTreeRequest r;
    r.paths = std::vector<std::string>{src_.Sub("tree")};
    auto tree = upload::GetFileTree(r);
    EXPECT_TRUE(tree.ok());
    test::FakeShell up;
    upload::UploadEnv env;
    env.requester = client_.get();
    env.events = &up;
    env.retryWait = [](std::chrono::milliseconds d) {
      Sleep(static_cast<int>(d.count() / 5));
      return true;
    };
    upload::RunUploadJob(env, LocalMachine(), json::array({json(ToJson(*tree))}));
    errors = up.EventsNamed("api-error").size();
    for (const auto& e : up.EventsNamed("api-error"))
      std::printf("fault run: upload error %s\n", e.args.dump().c_str());
    auto done = up.EventsNamed("task-completed");
    return done.empty() ? "" : done[0].args[0].get<std::string>();
  }

  // Every object file holds the bytes its name says.
  void ExpectObjectsIntact() {
    for (const auto& path : test::StoredObjectPaths(data_.Sub("data"))) {
      EXPECT_EQ(Md5Hex(Slurp(path)), path.substr(path.rfind('/') + 1)) << path;
    }
  }

  test::TempDir data_;
  test::ReferenceServer server_;
  int port_ = 0;
  std::string url_;
  std::atomic<int> kills_{0};
  test::TempDir src_, dst_, home_, cache_;
  ConfigStore config_{home_.Sub("config")};
  std::unique_ptr<api::ServiceClient> client_;
  test::FakeShell shell_;
  std::unique_ptr<Downloader> downloader_;
};

TEST_F(Fault, KilledMidUploadAndMidDownloadLosesNothing) {
  const int rounds = test::EnvInt("VT_FAULT_ROUNDS", 1);
  for (int round = 0; round < rounds; ++round) {
    const std::string tree = src_.Sub("tree");
    fs::remove_all(tree);
    fs::create_directories(tree + "/sub");
    for (unsigned i = 0; i < 6; ++i) {
      std::ofstream(tree + (i % 2 ? "/sub/f" : "/f") + std::to_string(i) + ".bin", std::ios::binary)
          << Pattern((3u << 20) + 1000 * i, 100 * round + i);
    }
    std::ofstream(tree + "/small.txt") << "round " << round;

    // Killed while shards are being sent.
    size_t errors = 0;
    std::thread killer = KillWhenBusy(5, 20000);
    std::string uuid = Upload(errors);
    killer.join();
    ExpectObjectsIntact();
    // What the retries could not carry on with, the user's second try does (and only the
    // missing shards travel).
    for (int again = 0; again < 2 && (uuid.empty() || errors > 0); ++again) uuid = Upload(errors);
    ASSERT_FALSE(uuid.empty());
    ASSERT_EQ(errors, 0u);

    // Killed while objects are being fetched.
    const std::string out = dst_.Sub("round" + std::to_string(round));
    const size_t doneBefore = shell_.EventsNamed("download-completed").size();
    killer = KillWhenBusy(4, 20000);
    StartDownloadTaskResponse r = downloader_->StartDownloadTaskWithPath(shell_, uuid, out, false);
    ASSERT_TRUE(r.success) << r.message;
    ASSERT_TRUE(shell_.WaitFor("download-completed", doneBefore + 1, 120000));
    killer.join();
    json done = shell_.EventsNamed("download-completed").back().args[0];
    std::printf("fault run: round %d download after kill: %s\n", round, done.dump().c_str());
    for (const auto& e : shell_.EventsNamed("api-error"))
      std::printf("fault run: download error %s\n", e.args.dump().c_str());
    if (done["failedFiles"] != 0) {
      ASSERT_TRUE(downloader_->StartDownloadTaskWithPath(shell_, uuid, out, false).success);
      ASSERT_TRUE(shell_.WaitFor("download-completed", doneBefore + 2, 120000));
      EXPECT_EQ(shell_.EventsNamed("download-completed").back().args[0]["failedFiles"], 0);
    }
    EXPECT_EQ(Files(out + "/tree"), Files(tree)) << "round " << round;
    ExpectObjectsIntact();
  }
  std::printf("fault run: %d rounds, %d kills (SIGKILL) and restarts, nothing lost\n", rounds, kills_.load());
  EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vt
