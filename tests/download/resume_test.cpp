// Continuing a download: a file cut off midway keeps its partial file and the record of its synced
// objects; the next download of the task into the same folder fetches only the rest after checking
// what is there against the objects' signs. Records that are corrupt, for another folder or task,
// or name anything but our temporaries beneath the folder are not followed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "download/download_journal.h"
#include "download/downloader.h"
#include "tests/download/download_fixture.h"
#include "tests/support/local_machine.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kObject = 64 << 10;
constexpr int kObjects = 10;
constexpr int kReachable = 4;  // objects the first run gets before the storage goes away

struct Env {
  test::TempDir dir;
  test::TempDir cache;
  test::TempDir journals;
  test::ObjectStorage storage;
  test::ScriptedService svc;
  ConfigStore config{dir.Sub("config")};
  test::FakeShell shell;
  std::unique_ptr<Downloader> dl;
  UploadSystemUserInfo local = test::LocalMachine();
  std::string content = test::Pattern(kObject * kObjects - 1000, 11);
  UploadTaskFile big;

  Env() {
    svc.storageBase = storage.base();
    svc.task.uuid = "345678";
    svc.task.path = "/home/u/photos";
    svc.task.other = local;
    big = test::FileEntry("big.bin", content, storage, svc, kObject);
    svc.entries = {big, test::FileEntry("a.txt", "small", storage, svc)};
    svc.task.fileSize = static_cast<int64_t>(content.size()) + 5;
    DownloaderOptions o;
    o.cacheDir = cache.path();
    o.journalDir = journals.path();
    o.retryWait = [](std::chrono::milliseconds) { return true; };
    dl = std::make_unique<Downloader>(svc, config, o);
    shell.EventsOn("StartDownloadTaskFile", [this](const json& args) {
      DownloadTaskFileRequest req;
      (void)FromJson(args[0], req);
      dl->HandleDownload(shell, {req}, local);
    });
  }
  ~Env() {
    dl->JoinWorkers();
    shell.JoinListeners();
  }
  std::string Save(const std::string& name = "save") const { return dir.Sub(name); }
  // A download to its end; returns the objects of big.bin it fetched.
  int Download(const std::string& savePath) {
    const size_t before = shell.EventsNamed("download-completed").size();
    const int hitsBefore = BigHits();
    EXPECT_TRUE(dl->StartDownloadTaskWithPath(shell, "345678", savePath, false).success);
    EXPECT_TRUE(shell.WaitFor("download-completed", before + 1, 60000));
    return BigHits() - hitsBefore;
  }
  int BigHits() const {
    int n = 0;
    for (const auto& s : *big.shard) n += storage.Hits(s);
    return n;
  }
  // The first run: the link to the storage breaks for every object of big.bin after the first few
  // (each such answer ends before its first byte).
  void Interrupted(const std::string& savePath) {
    std::set<std::string> late(big.shard->begin() + kReachable, big.shard->end());
    storage.SetHook([late](const httplib::Request& req, httplib::Response& res) {
      if (!late.count(req.path.substr(3))) return false;
      res.set_content_provider(kObject, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return true;
    });
    Download(savePath);
    storage.SetHook(nullptr);
  }
  std::string Partial(const std::string& folder) const {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(".vtdl-") != std::string::npos) return e.path().string();
    return "";
  }
};

TEST(DownloadResume, AFileCutOffContinuesAfterItsLastSyncedObject) {
  Env env;
  env.Interrupted(env.Save());
  const std::string folder = env.Save() + "/photos";
  EXPECT_FALSE(fs::exists(folder + "/big.bin"));
  EXPECT_EQ(test::Slurp(folder + "/a.txt"), "small");
  const std::string partial = env.Partial(folder);
  ASSERT_FALSE(partial.empty()) << "the partial file stays";
  auto listed = env.dl->ListInterrupted();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].taskUuid, "345678");
  EXPECT_EQ(listed[0].saveDir, folder);
  EXPECT_EQ(listed[0].savePath, env.Save());
  EXPECT_EQ(listed[0].keptBytes, static_cast<int64_t>(kReachable * kObject));
  EXPECT_EQ(listed[0].totalSize, env.svc.task.fileSize);

  log::Capture cap;
  EXPECT_EQ(env.Download(env.Save()), kObjects - kReachable) << "only what was missing";
  EXPECT_EQ(test::Slurp(folder + "/big.bin"), env.content);
  EXPECT_TRUE(cap.HasSubstring("继续下载 " + folder + "/big.bin"));
  EXPECT_TRUE(test::Leftovers(env.Save()).empty());
  EXPECT_TRUE(env.dl->ListInterrupted().empty());
  EXPECT_TRUE(fs::is_empty(env.journals.path()));
}

// Objects of one file come several at once: the record holds only the part complete from the
// file's start, however many later objects had arrived when an earlier one was cut off.
TEST(DownloadResume, OnlyThePartCompleteFromTheStartIsKept) {
  Env env;
  const std::string cut = (*env.big.shard)[1];
  env.storage.SetHook([&](const httplib::Request& req, httplib::Response& res) {
    // Every first byte waits as on a link, so that the objects after the first come at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (req.path.substr(3) != cut) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the objects after it arrive first
    res.set_content_provider(kObject, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  });
  env.Download(env.Save());
  env.storage.SetHook(nullptr);
  auto listed = env.dl->ListInterrupted();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].keptBytes, static_cast<int64_t>(kObject)) << "the first object alone";

  EXPECT_EQ(env.Download(env.Save()), kObjects - 1);
  EXPECT_EQ(test::Slurp(env.Save() + "/photos/big.bin"), env.content);
  EXPECT_TRUE(env.dl->ListInterrupted().empty());
}

// What happens between the runs, and what the second run then fetches of big.bin.
TEST(DownloadResume, WhatCannotBeTrustedIsFetchedAgainAndNothingOutsideTheFolderIsTouched) {
  struct Case {
    const char* what;
    std::function<void(Env&, const std::string& partial, const std::string& record)> between;
    int fetched;          // objects of big.bin the second run fetches
    const char* logLine;  // "" for none
  };
  auto editRecord = [](const std::string& record, const std::function<void(json&)>& edit) {
    json j = json::parse(std::ifstream(record));
    edit(j);
    std::ofstream(record, std::ios::trunc) << j.dump();
  };
  const Case cases[] = {
      {"a kept byte edited",
       [](Env&, const std::string& partial, const std::string&) {
         std::fstream f(partial, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(kObject + 7);
         f.put('!');
       },
       kObjects, "未完成的文件与任务不符或已被修改，从头下载"},
      {"truncated", [](Env&, const std::string& partial, const std::string&) { fs::resize_file(partial, kObject + 3); },
       kObjects, "未完成的文件与任务不符或已被修改，从头下载"},
      {"the record claims more objects than were kept",
       [&](Env&, const std::string&, const std::string& record) {
         editRecord(record, [](json& j) {
           j["partials"][0]["objects"].push_back(kObject);
           j["partials"][0]["objects"].push_back(kObject);
         });
       },
       kObjects, "未完成的文件与任务不符或已被修改，从头下载"},
      {"the record is of another file's content",
       [&](Env&, const std::string&, const std::string& record) {
         editRecord(record, [](json& j) { j["partials"][0]["sign"] = Md5Hex("other"); });
       },
       kObjects, "未完成的文件与任务不符或已被修改，从头下载"},
      {"the record names a file outside the folder",
       [&](Env& env, const std::string&, const std::string& record) {
         std::ofstream(env.dir.Sub("outside.vtdl-1-1.part")) << "not ours";
         editRecord(record, [](json& j) { j["partials"][0]["temp"] = "../outside.vtdl-1-1.part"; });
       },
       kObjects, "忽略续传记录中无效的文件"},
      {"the record is cut short",
       [](Env&, const std::string&, const std::string& record) { fs::resize_file(record, fs::file_size(record) / 2); },
       kObjects, "忽略无法读取的续传记录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    env.Interrupted(env.Save());
    const std::string folder = env.Save() + "/photos";
    const std::string partial = env.Partial(folder);
    ASSERT_FALSE(partial.empty());
    std::string record;
    for (const auto& e : fs::directory_iterator(env.journals.path()))
      if (e.path().extension() == ".resume") record = e.path().string();
    ASSERT_FALSE(record.empty());
    c.between(env, partial, record);

    log::Capture cap;
    EXPECT_EQ(env.Download(env.Save()), c.fetched);
    EXPECT_EQ(test::Slurp(folder + "/big.bin"), env.content);
    if (*c.logLine) EXPECT_TRUE(cap.HasSubstring(c.logLine));
    if (fs::exists(env.dir.Sub("outside.vtdl-1-1.part")))
      EXPECT_EQ(test::Slurp(env.dir.Sub("outside.vtdl-1-1.part")), "not ours");
    EXPECT_TRUE(env.dl->ListInterrupted().empty());
  }
}

TEST(DownloadResume, TwoFoldersDoNotMixAndAGivenUpDownloadLeavesNothing) {
  Env env;
  env.Interrupted(env.Save("one"));
  const std::string one = env.Save("one") + "/photos";
  const std::string partial = env.Partial(one);
  ASSERT_FALSE(partial.empty());

  // The same task into another folder starts from nothing and leaves the first one's file be.
  EXPECT_EQ(env.Download(env.Save("two")), kObjects);
  EXPECT_EQ(test::Slurp(env.Save("two") + "/photos/big.bin"), env.content);
  EXPECT_TRUE(fs::exists(partial));
  auto listed = env.dl->ListInterrupted();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].saveDir, one);

  // 取消: the partial file and its record go.
  EXPECT_EQ(env.dl->DiscardInterrupted("345678", env.Save("two") + "/photos"), 0) << "nothing kept there";
  EXPECT_EQ(env.dl->DiscardInterrupted("345678", one), 1);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(env.dl->ListInterrupted().empty());
  EXPECT_TRUE(test::Leftovers(env.dir.path()).empty());
}

// A download of one entry is recorded as such, and continuing it (that entry again, into the same
// place) fetches only the rest.
TEST(DownloadResume, ADownloadOfOneEntryContinuesAsThatEntry) {
  Env env;
  DownloadTaskFileRequest one;
  one.task = env.svc.task;
  one.files = std::vector<UploadTaskFile>{env.big};
  one.savePath = env.Save();
  auto run = [&] {
    const size_t before = env.shell.EventsNamed("download-completed").size();
    const int hitsBefore = env.BigHits();
    EXPECT_EQ(env.dl->StartDownloadTaskFile(env.shell, one).status, "success");
    EXPECT_TRUE(env.shell.WaitFor("download-completed", before + 1, 60000));
    return env.BigHits() - hitsBefore;
  };
  std::set<std::string> late(env.big.shard->begin() + kReachable, env.big.shard->end());
  env.storage.SetHook([late](const httplib::Request& req, httplib::Response& res) {
    if (!late.count(req.path.substr(3))) return false;
    res.set_content_provider(kObject, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  });
  run();
  env.storage.SetHook(nullptr);
  auto listed = env.dl->ListInterrupted();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].entry, "big.bin");
  EXPECT_EQ(listed[0].saveDir, env.Save());

  EXPECT_LE(run(), kObjects - kReachable + 2);
  EXPECT_EQ(test::Slurp(env.Save() + "/big.bin"), env.content);
  EXPECT_TRUE(env.dl->ListInterrupted().empty());
}

// Kept partial files have an age limit: past it they go with their record, but never through a
// link, and a younger record stays.
TEST(DownloadResume, PartialFilesPastTheAgeLimitAreRemoved) {
  Env env;
  env.Interrupted(env.Save("one"));
  env.Interrupted(env.Save("two"));
  const std::string one = env.Partial(env.Save("one") + "/photos");
  const std::string two = env.Partial(env.Save("two") + "/photos");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  // The second folder's partial file is swapped for a link to a file of the user's.
  std::ofstream(env.dir.Sub("mine.txt")) << "mine";
  fs::remove(two);
  fs::create_symlink(env.dir.Sub("mine.txt"), two);

  EXPECT_EQ(ExpireInterruptedDownloads(env.journals.path(), 7 * 86400), 0);
  EXPECT_EQ(env.dl->ListInterrupted().size(), 2u) << "young records stay";
  for (const auto& e : fs::directory_iterator(env.journals.path()))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  log::Capture cap;
  EXPECT_EQ(ExpireInterruptedDownloads(env.journals.path(), 7 * 86400), 1);
  EXPECT_TRUE(cap.HasSubstring("删除保留超过 7 天的中断下载"));
  EXPECT_FALSE(fs::exists(one));
  EXPECT_TRUE(fs::is_symlink(two));
  EXPECT_EQ(test::Slurp(env.dir.Sub("mine.txt")), "mine");
  EXPECT_TRUE(env.dl->ListInterrupted().empty());
  EXPECT_EQ(env.Download(env.Save("one")), kObjects) << "nothing kept: fetched whole";
}

// A cancel is the user's: what was cut off then is not kept.
TEST(DownloadResume, ACancelledFileIsNotKept) {
  Env env;
  std::atomic<int> served{0};
  env.storage.SetHook([&](const httplib::Request&, httplib::Response&) {
    if (++served == kReachable + 1) (void)env.dl->CancelDownload("345678");
    return false;
  });
  env.Download(env.Save());
  env.storage.SetHook(nullptr);
  EXPECT_TRUE(env.dl->ListInterrupted().empty());
  EXPECT_TRUE(test::Leftovers(env.Save()).empty());
}

}  // namespace
}  // namespace vt
