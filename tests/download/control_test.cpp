// Transfer control against the reference service and its fault switches: cancel and pause of a
// running download, stalled object GETs, a second download after a cancel, retry of the failed
// entries only, and an upload cancelled while its shards are on the way.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/http_common.h"
#include "api/service_client.h"
#include "base/constants.h"
#include "base/log.h"
#include "download/download_journal.h"
#include "download/downloader.h"
#include "tests/server/server_fixture.h"
#include "tests/server/signed_in_client.h"
#include "tests/support/local_machine.h"
#include "tests/support/retry_policy.h"
#include "tests/support/test_support.h"
#include "upload/pipeline.h"
#include "upload/scan.h"

namespace vt {
namespace {

using test::Leftovers;
using test::LocalMachine;
using test::Pattern;
using test::Slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class Control : public ::testing::Test {
 protected:
  test::FiveRetries retries;
  void SetUp() override {
    ::umask(022);
    ASSERT_TRUE(server.Start({.shardSizeMiB = 1, .dataDir = data.path()}).ok());
    auto signedIn = test::SignedInClient(server, config, "control");
    ASSERT_TRUE(signedIn.ok()) << signedIn.message();
    client = std::move(*signedIn);
    NewDownloader();
  }
  void TearDown() override {
    (void)server.ResetFaults();
    if (downloader) downloader->JoinWorkers();
    shell.JoinListeners();
    http::SetStallLimits({});
  }

  // With `realWaits` the retry waits are the download's own (through its signal), else instant.
  void NewDownloader(int workers = 5, bool realWaits = false) {
    if (downloader) {
      downloader->JoinWorkers();
      shell.JoinListeners();
    }
    DownloaderOptions dopts;
    dopts.workers = workers;
    dopts.cacheDir = cache.path();
    dopts.journalDir = journals.path();
    if (!realWaits) dopts.retryWait = [](std::chrono::milliseconds) { return true; };
    downloader = std::make_unique<Downloader>(*client, config, dopts);
    if (!listening) {
      shell.EventsOn("StartDownloadTaskFile", [this](const json& args) {
        DownloadTaskFileRequest req;
        (void)FromJson(args[0], req);
        downloader->HandleDownload(shell, {req}, LocalMachine());
      });
      listening = true;
    }
  }

  // `files` files of `size` bytes each, distinct content, in src/tree.
  void MakeTree(int files, size_t size) {
    fs::create_directories(src.Sub("tree"));
    for (int i = 0; i < files; ++i) {
      std::ofstream(src.Sub("tree/f" + std::to_string(i) + ".bin"), std::ios::binary) << Pattern(size, 100 + i);
    }
  }

  std::string Upload() {
    GetFileTreeRequest r;
    r.paths = std::vector<std::string>{src.Sub("tree")};
    auto tree = upload::GetFileTree(r);
    EXPECT_TRUE(tree.ok());
    test::FakeShell upShell;
    upload::UploadEnv env;
    env.requester = client.get();
    env.events = &upShell;
    env.retryWait = [](std::chrono::milliseconds) { return true; };
    (void)upload::RunUploadJob(env, LocalMachine(), json::array({json(ToJson(*tree))}));
    auto done = upShell.EventsNamed("task-completed");
    return done.empty() ? "" : done[0].args[0].get<std::string>();
  }

  json Completed(size_t n, int timeoutMs = 60000) {
    EXPECT_TRUE(shell.WaitFor("download-completed", n, timeoutMs));
    auto all = shell.EventsNamed("download-completed");
    return all.size() >= n ? all[n - 1].args[0] : json();
  }

  // Waits for the first entry reported done.
  bool WaitForDoneEntry(int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
      for (const auto& e : shell.EventsNamed("download-with-progress"))
        if (e.args[0].value("status", "") == "completed") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  size_t StorageGets() { return Count(server.LogText(), " GET /storage/object/"); }

  // The service process goes away (killed) for `outage` and comes back on the same port with the
  // same data.
  void StopServiceFor(std::chrono::milliseconds outage) {
    const int port = server.port();
    server.Stop(SIGKILL);
    std::this_thread::sleep_for(outage);
    ASSERT_TRUE(server.Start({.shardSizeMiB = 1, .dataDir = data.path(), .port = port}).ok());
  }

  void ExpectSameTree(const std::string& root, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string name = "tree/f" + std::to_string(i) + ".bin";
      EXPECT_TRUE(Slurp(root + "/" + name) == Slurp(src.Sub(name))) << name;
    }
  }

  test::TempDir data;  // the service's, kept across a restart
  test::ReferenceServer server;
  test::TempDir src;
  test::TempDir dst;
  test::TempDir home;
  test::TempDir cache;
  test::TempDir journals;
  ConfigStore config{home.Sub("config")};
  std::unique_ptr<api::ServiceClient> client;
  test::FakeShell shell;
  std::unique_ptr<Downloader> downloader;
  bool listening = false;
};

TEST_F(Control, CancelMidObjectEndsPromptlyKeepsFinishedFilesAndResumesWithTheRest) {
  MakeTree(5, 512 * 1024);  // one object each
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  // Unknown codes are refused with a message.
  EXPECT_FALSE(downloader->CancelDownload("999999").ok());
  EXPECT_FALSE(downloader->PauseDownload("999999").ok());

  // Two workers; every object GET waits 5 s at the storage. Once the first files are done, the
  // next two GETs are hanging when the cancel comes.
  NewDownloader(2);
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 5000}}).ok());
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.path(), false).success);
  ASSERT_TRUE(WaitForDoneEntry(30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto t0 = Clock::now();
  auto cancelled = downloader->CancelDownload(uuid);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_TRUE(cancelled->applied);
  json done = Completed(1, 10000);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3500)) << "a hanging GET held the cancel";
  EXPECT_EQ(done["state"], "cancelled") << done.dump();
  EXPECT_EQ(done["failedFiles"], 0) << "a cancel is no failure";
  EXPECT_TRUE(Leftovers(dst.path()).empty());
  EXPECT_TRUE(fs::is_empty(cache.path()));
  // A second cancel is harmless and changes nothing.
  auto again = downloader->CancelDownload(uuid);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->state, TransferState::Cancelled);

  // Finished files stay, whole.
  size_t kept = 0;
  for (int i = 0; i < 5; ++i) {
    std::string p = dst.Sub("tree/f" + std::to_string(i) + ".bin");
    if (!fs::exists(p)) continue;
    ++kept;
    EXPECT_EQ(Slurp(p), Slurp(src.Sub("tree/f" + std::to_string(i) + ".bin")));
  }
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, 5u);
  EXPECT_EQ(done["finishedFiles"].get<size_t>(), kept);

  // The same download again fetches only what is missing.
  ASSERT_TRUE(server.ResetFaults().ok());
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the hanging GETs end at the storage
  const size_t before = StorageGets();
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.path(), false).success);
  json second = Completed(2);
  EXPECT_EQ(second["state"], "finished") << second.dump();
  EXPECT_EQ(StorageGets() - before, 5 - kept);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Slurp(dst.Sub("tree/f" + std::to_string(i) + ".bin")),
              Slurp(src.Sub("tree/f" + std::to_string(i) + ".bin")));
}

TEST_F(Control, ACancelEndsTheServiceCallsThatWaitToRetry) {
  MakeTree(8, 64 * 1024);
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  NewDownloader(2, /*realWaits=*/true);
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 1500}}).ok());
  log::Capture cap;
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.path(), false).success);
  ASSERT_TRUE(WaitForDoneEntry(30000));
  // The service (with its storage) goes away: one worker waits to retry (1 s, then 2, 4 ...), the
  // other holds, both through the download's signal, not the client's own wait; the outage would
  // be waited out for two minutes.
  server.Stop();
  const std::string waiting = " retry 1/5 ";
  for (int i = 0; i < 600 && !cap.HasSubstring(waiting); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(cap.HasSubstring(waiting));

  auto retryLines = [&] {
    size_t n = 0;
    for (const auto& l : cap.Lines()) n += l.msg.find(" retry ") != std::string::npos ? 1 : 0;
    return n;
  };
  const size_t atCancel = retryLines();
  ASSERT_TRUE(downloader->CancelDownload(uuid).ok());
  json done = Completed(1, 30000);
  EXPECT_EQ(done["state"], "cancelled") << done.dump();
  // Woken in the wait it was in: no new wait begins after the cancel (one may be on its way).
  EXPECT_LE(retryLines(), atCancel + 1);
  EXPECT_TRUE(Leftovers(dst.path()).empty());
}

// The service process is killed in the middle of a download and started again a few seconds
// later: the workers hold while one of them waits the outage out, and the download finishes
// whole, with no failed file and no error shown.
TEST_F(Control, ADownloadRidesOutAServiceStoppedForAFewSeconds) {
  MakeTree(12, 256 * 1024);
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  NewDownloader(5, /*realWaits=*/true);
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 300}}).ok());
  log::Capture cap;
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.path(), false).success);
  ASSERT_TRUE(WaitForDoneEntry(30000));
  StopServiceFor(std::chrono::seconds(4));
  json done = Completed(1, 120000);
  EXPECT_EQ(done["state"], "finished") << done.dump();
  EXPECT_EQ(done["failedFiles"], 0) << done.dump();
  EXPECT_TRUE(shell.EventsNamed("api-error").empty());
  ExpectSameTree(dst.path(), 12);
  EXPECT_TRUE(cap.HasSubstring(" retry 1/5 ")) << "the outage was waited out";
  EXPECT_FALSE(cap.HasSubstring(" retry 5/5 ")) << "no request spent all its retries";
}

// The same in the middle of an upload: the task is completed and downloads whole.
TEST_F(Control, AnUploadRidesOutAServiceStoppedForAFewSeconds) {
  MakeTree(12, 256 * 1024);
  GetFileTreeRequest r;
  r.paths = std::vector<std::string>{src.Sub("tree")};
  auto tree = upload::GetFileTree(r);
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 300}}).ok());
  test::FakeShell upShell;
  upload::UploadEnv env;
  env.retryWait = &http::SleepWait;  // real waits (the client's own are instant here)
  env.requester = client.get();
  env.events = &upShell;
  log::Capture cap;
  std::jthread job([&] { (void)upload::RunUploadJob(env, LocalMachine(), json::array({json(ToJson(*tree))})); });
  ASSERT_TRUE(upShell.WaitFor("reader-with-progress", 3, 30000));
  StopServiceFor(std::chrono::seconds(4));
  job.join();
  for (const auto& e : upShell.EventsNamed("api-error")) ADD_FAILURE() << e.args.dump();
  for (const auto& l : cap.Lines())
    if (l.msg.find("gave up") != std::string::npos) ADD_FAILURE() << l.msg;
  auto completed = upShell.EventsNamed("task-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(cap.HasSubstring(" retry 1/5 ")) << "the outage was waited out";

  ASSERT_TRUE(
      downloader->StartDownloadTaskWithPath(shell, completed[0].args[0].get<std::string>(), dst.path(), false).success);
  json done = Completed(1);
  EXPECT_EQ(done["state"], "finished") << done.dump();
  ExpectSameTree(dst.path(), 12);
}

// An outage longer than the retry budget fails the transfer in plain words, once the budget is
// spent, rather than each file waiting out a budget of its own.
TEST_F(Control, AnOutageLongerThanTheBudgetFailsInPlainWords) {
  MakeTree(6, 64 * 1024);
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  http::RetryPolicy shortBudget = http::CurrentRetryPolicy();
  shortBudget.budget = std::chrono::seconds(2);
  http::SetRetryPolicy(shortBudget);
  NewDownloader(3, /*realWaits=*/true);
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 300}}).ok());
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.path(), false).success);
  ASSERT_TRUE(WaitForDoneEntry(30000));
  server.Stop(SIGKILL);
  json done = Completed(1, 60000);
  EXPECT_EQ(done["state"], "failed") << done.dump();
  EXPECT_GT(done["failedFiles"].get<int>(), 0) << done.dump();
  auto errors = shell.EventsNamed("api-error");
  ASSERT_FALSE(errors.empty());
  const std::string text = errors.back().args[0].get<std::string>();
  // The service or its storage (one process here), whichever call met the outage last.
  EXPECT_NE(text.find("无法连接"), std::string::npos) << text;
  EXPECT_EQ(text.find("retry"), std::string::npos) << "no internals for the user: " << text;
}

TEST_F(Control, PauseHoldsTheWorkersAndResumeFinishesByteIdentical) {
  MakeTree(4, 2560 * 1024);  // three objects each
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 200}}).ok());
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.path(), false).success);
  ASSERT_TRUE(shell.WaitFor("download-with-progress", 1, 30000));
  auto paused = downloader->PauseDownload(uuid);
  ASSERT_TRUE(paused.ok()) << paused.message();
  EXPECT_TRUE(paused->applied);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // objects in flight end
  const size_t atPause = StorageGets();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(StorageGets(), atPause) << "no object is fetched while paused";
  EXPECT_LT(atPause, 12u);
  EXPECT_TRUE(shell.EventsNamed("download-completed").empty());
  auto list = downloader->ListDownloads();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, TransferState::Paused);
  // The four files' bytes; what is on the disk so far is less.
  constexpr int64_t kTotal = 4 * 2560 * 1024;
  EXPECT_EQ(list[0].totalBytes, kTotal);
  EXPECT_LT(list[0].doneBytes, kTotal);
  // The journal names the temporaries the download has under its folder right now.
  std::vector<std::string> journalFiles;
  for (const auto& e : fs::directory_iterator(journals.path())) journalFiles.push_back(e.path().string());
  ASSERT_EQ(journalFiles.size(), 1u);
  json journal = json::parse(Slurp(journalFiles[0]));
  EXPECT_EQ(journal["save_dir"], dst.Sub("tree"));
  ASSERT_FALSE(journal["temps"].empty());
  for (const auto& t : journal["temps"]) EXPECT_TRUE(fs::exists(dst.Sub("tree/" + t.get<std::string>()))) << t;

  ASSERT_TRUE(downloader->ResumeDownload(uuid).ok());
  json done = Completed(1);
  EXPECT_EQ(done["state"], "finished") << done.dump();
  EXPECT_EQ(done["failedFiles"], 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Slurp(dst.Sub("tree/f" + std::to_string(i) + ".bin")),
              Slurp(src.Sub("tree/f" + std::to_string(i) + ".bin")));
  EXPECT_TRUE(Leftovers(dst.path()).empty());
  EXPECT_TRUE(fs::is_empty(journals.path())) << "an ended download leaves no journal";
  EXPECT_EQ(downloader->ListDownloads()[0].doneBytes, kTotal) << "each file counted once, whole";
  // Steering a download that has ended changes nothing.
  auto late = downloader->PauseDownload(uuid);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->applied);
}

TEST_F(Control, AStalledGetFailsWithinTheLimitAndIsRetried) {
  MakeTree(1, 300 * 1024);
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  http::SetStallLimits({.bytesPerSecond = 1, .seconds = 1, .serviceCallSeconds = 30});
  // The first GET gets no answer for 8 s; the limit gives up on it after about a second.
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 8000}, {"delay_count", 1}}).ok());
  const size_t before = StorageGets();
  const auto t0 = Clock::now();
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.path(), false).success);
  json done = Completed(1, 30000);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(7)) << "the stalled GET was waited out";
  EXPECT_EQ(done["failedFiles"], 0) << done.dump();
  EXPECT_EQ(Slurp(dst.Sub("f0.bin")), Slurp(src.Sub("tree/f0.bin")));
  std::this_thread::sleep_for(std::chrono::seconds(8));  // the stalled one is logged when it ends
  EXPECT_EQ(StorageGets() - before, 2u);
}

TEST_F(Control, RetryFetchesExactlyTheFailedEntries) {
  MakeTree(5, 200 * 1024);
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  EXPECT_FALSE(downloader->RetryFailedDownload(shell, uuid).success) << "nothing has failed yet";
  ASSERT_TRUE(server.SetFaults({{"corrupt_download", 2}}).ok());  // two objects fail their check
  StartDownloadTaskResponse started = downloader->StartDownloadTaskWithPath(shell, uuid, dst.path(), false);
  ASSERT_TRUE(started.success);
  json first = Completed(1);
  EXPECT_EQ(first["failedFiles"], 2) << first.dump();
  EXPECT_EQ(first["state"], "failed");

  const size_t before = StorageGets();
  StartDownloadTaskResponse r = downloader->RetryFailedDownload(shell, uuid);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_FALSE(r.savePath.empty());
  EXPECT_EQ(r.savePath, started.savePath) << "the retry answers the folder it writes into";
  json second = Completed(2);
  EXPECT_EQ(second["totalFiles"], 2) << second.dump();
  EXPECT_EQ(second["failedFiles"], 0);
  EXPECT_EQ(StorageGets() - before, 2u) << "only the two failed files are fetched again";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Slurp(dst.Sub("tree/f" + std::to_string(i) + ".bin")),
              Slurp(src.Sub("tree/f" + std::to_string(i) + ".bin")));
  EXPECT_FALSE(downloader->RetryFailedDownload(shell, uuid).success) << "nothing is left to retry";
}

TEST_F(Control, AnUploadCancelledMidShardStopsSending) {
  // Six shards each: more than one file may have in flight at once (kShardsAtOnce), so the
  // shards a cancel stops are there to be counted.
  constexpr size_t kFiles = 3, kShardsEach = 6;
  static_assert(kShardsEach > upload::kShardsAtOnce);
  MakeTree(kFiles, kShardsEach * 1024 * 1024);
  GetFileTreeRequest r;
  r.paths = std::vector<std::string>{src.Sub("tree")};
  auto tree = upload::GetFileTree(r);
  ASSERT_TRUE(tree.ok());
  // Each shard waits 3 s at the storage before its body is read.
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 3000}}).ok());
  test::FakeShell upShell;
  TransferSignal signal;
  upload::UploadEnv env;
  env.requester = client.get();
  env.events = &upShell;
  env.jobId = "upload_1";
  env.stop = &signal;
  upload::UploadOutcome out;
  std::thread job([&] { out = upload::RunUploadJob(env, LocalMachine(), json::array({json(ToJson(*tree))})); });
  ASSERT_TRUE(upShell.WaitFor("reader-with-progress", 1, 30000));
  const auto t0 = Clock::now();
  signal.Stop();
  job.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << "a shard in flight held the cancel";
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(signal.TotalBytes(), static_cast<int64_t>(kFiles * kShardsEach * 1024 * 1024));
  EXPECT_LT(signal.DoneBytes(), signal.TotalBytes()) << "only stored shards count as sent";
  EXPECT_TRUE(upShell.EventsNamed("task-completed").empty());
  EXPECT_TRUE(upShell.EventsNamed("api-error").empty()) << "a cancel is no failure";
  for (const auto& e : upShell.EventsNamed("reader-with-progress")) EXPECT_EQ(e.args[0]["job_id"], "upload_1");

  std::this_thread::sleep_for(std::chrono::seconds(4));  // shards in flight end at the storage
  const std::string log = server.LogText();
  const size_t sent = Count(log, " PUT /storage/object/") + Count(log, " POST /storage/form/");
  // Every shard waits 3 s at the storage, so none was stored before the cancel: what reached the
  // storage is what was in flight then, at most kShardsAtOnce per file.
  EXPECT_LE(sent, kFiles * upload::kShardsAtOnce) << "only the shards in flight at the cancel reached the storage";
  EXPECT_EQ(Count(log, "task_completed"), 0u);
}

// What a killed process left: its journal says which temporaries to remove. Journals that are
// corrupt or point outside their folder are dropped without touching anything.
TEST(DownloadJournalCleanUp, RemovesOnlyOurTemporariesBeneathTheJournaledFolder) {
  test::TempDir journals, cache, save, outside;
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  fs::create_directories(save.Sub("sub"));
  const std::string ours = "sub/f.bin.vtdl-00000000000000aa-1.part";
  write(save.Sub(ours), "partial");
  write(save.Sub("keep.bin"), "finished");
  write(outside.Sub(".vtdl-00000000000000bb-2.part"), "not ours to remove");
  fs::create_symlink(outside.path(), save.Sub("link"));
  write(cache.Sub("0123456789abcdef0123456789abcdef"), "cached object");
  const long dead = 2147483000;  // no such process
  auto journal = [&](const std::string& name, const json& temps, const std::string& dir) {
    write(journals.Sub(name + ".journal"),
          json{{"version", 1}, {"pid", dead}, {"task", "123456"}, {"save_dir", dir}, {"temps", temps}}.dump());
  };
  journal("good", json::array({ours, "sub/gone.vtdl-00000000000000cc-3.part"}), save.path());
  journal("escape",
          json::array({"../" + fs::path(outside.path()).filename().string() + "/.vtdl-00000000000000bb-2.part"}),
          save.path());
  journal("through-link", json::array({"link/.vtdl-00000000000000bb-2.part"}), save.path());
  journal("not-ours", json::array({"keep.bin"}), save.path());
  journal("relative", json::array({ours}), "relative/dir");
  write(journals.Sub("corrupt.journal"), "{\"version\": 1, \"pid\"");
  // A user's file that only looks like a temporary; half-written journals of a dead process and
  // of this live one.
  write(save.Sub("report.vtdl-final.part"), "the user's");
  journal("look-alike", json::array({"report.vtdl-final.part"}), save.path());
  for (const char* half : {"-1.journal.tmp", "-2.journal.tmp-a1B2c3", "-2.resume.tmp-d4E5f6"})
    write(journals.Sub(std::to_string(dead) + half), "{");
  const std::string liveTmp = journals.Sub(std::to_string(::getpid()) + "-9.journal.tmp-g7H8i9");
  write(liveTmp, "{");

  EXPECT_EQ(CleanUpAfterEarlierRuns(journals.path(), cache.path()), 2);  // our temporary and the cached object
  EXPECT_TRUE(fs::exists(save.Sub("report.vtdl-final.part")));
  EXPECT_TRUE(fs::exists(liveTmp)) << "a live download's journal being written";
  fs::remove(liveTmp);
  EXPECT_FALSE(fs::exists(save.Sub(ours)));
  EXPECT_TRUE(fs::exists(save.Sub("keep.bin")));
  EXPECT_TRUE(fs::exists(outside.Sub(".vtdl-00000000000000bb-2.part")));
  EXPECT_TRUE(fs::is_symlink(save.Sub("link")));
  EXPECT_TRUE(fs::is_empty(journals.path()));
  EXPECT_TRUE(fs::is_empty(cache.path()));

  // A journal of a live process keeps its temporaries and the cached objects.
  write(save.Sub(ours), "partial");
  write(cache.Sub("0123456789abcdef0123456789abcdef"), "cached object");
  {
    DownloadJournal live(journals.path(), "123456", save.path());
    live.AddTemp(ours);
    EXPECT_EQ(CleanUpAfterEarlierRuns(journals.path(), cache.path()), 0);
    EXPECT_TRUE(fs::exists(save.Sub(ours)));
    EXPECT_FALSE(fs::is_empty(cache.path()));
  }
  EXPECT_TRUE(fs::is_empty(journals.path())) << "a journal is removed when its download ends";

  // The directories a dead download made are kept for the next download of that task into that
  // folder, and only plain relative names.
  auto withDirs = [&](const std::string& name, const json& dirs) {
    write(journals.Sub(name + ".journal"), json{{"version", 1},
                                                {"pid", dead},
                                                {"task", "123456"},
                                                {"save_dir", save.path()},
                                                {"temps", json::array()},
                                                {"dirs", dirs}}
                                               .dump());
  };
  withDirs("made", json::array({"sub", "sub/deeper"}));
  withDirs("hostile", json::array({"sub", "../elsewhere"}));
  EXPECT_EQ(CleanUpAfterEarlierRuns(journals.path(), cache.path()), 1);  // the cached object left above
  EXPECT_TRUE(TakeUnfinishedDirs(journals.path(), "654321", save.path()).empty());
  EXPECT_TRUE(TakeUnfinishedDirs(journals.path(), "123456", outside.path()).empty());
  EXPECT_EQ(TakeUnfinishedDirs(journals.path(), "123456", save.path()),
            (std::vector<std::string>{"sub", "sub/deeper"}));
  EXPECT_TRUE(TakeUnfinishedDirs(journals.path(), "123456", save.path()).empty()) << "taken once";
  EXPECT_TRUE(fs::is_empty(journals.path()));
}

}  // namespace
}  // namespace vt
