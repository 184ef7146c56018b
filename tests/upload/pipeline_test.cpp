// The upload job: task registration, five workers, shards of the service's size, instant
// uploads, failures of single entries, and the bound method that starts it.
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/support/test_support.h"
#include "tests/upload/upload_fixtures.h"
#include "transfer/digest_cache.h"
#include "transfer/progress.h"
#include "upload/pipeline.h"
#include "upload/scan.h"
#include "upload/upload_journal.h"
#include "utils/md5.h"

namespace vt::upload {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Truncates an existing file in place. The temporary stream closes at the end of the statement, so
// the content is on file before the caller goes on.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A scripted service for whole jobs: shard size per file, contents it already holds, and a
// storage it points every shard at.
class JobService {
 public:
  explicit JobService(std::string storageUrl) : storageUrl_(std::move(storageUrl)) {
    service.SetHandler([this](const std::string& action, const json& data) { return Answer(action, data); });
  }
  test::FakeService service;
  int64_t shardSizeMiB = 5;
  std::set<std::string> heldFiles, heldShards;
  std::string failAction;
  ErrorKind failKind = ErrorKind::Other;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::atomic<int> entriesAnswered{0};  // "prepare_upload_task_file" answers given
  std::atomic<int> shardsAsked{0};      // object ids are 500, 501, ... in the order asked
  int holdMs = 0;
  // Entry calls wait (at most 10 s) until this many have been in flight at once, so that a loaded
  // machine that starts its workers late still shows how many there are.
  int gatherTo = 0;
  std::string prepareUploadReply = R"({"id":7,"uuid":"654321","storage_id":3})";
  // Optional answer fields: "object" in an entry's answer when its payload asks "with_object",
  // "completed_on_receipt" in object answers.
  bool objectWithEntry = false, completedOnReceipt = false;
  std::function<void(const json& data)> onShardAsked;  // "prepare_upload_file_objects" arrives
  std::function<void(const json& data)> onEntryAsked;  // "prepare_upload_task_file" arrives

 private:
  Result<std::string> Answer(const std::string& action, const json& data) {
    if (action == failAction) return vt::Error("服务拒绝: " + action, failKind);
    if (action == "prepare_upload") return prepareUploadReply;
    if (action == "prepare_upload_task_file") {
      if (onEntryAsked) onEntryAsked(data);
      {
        std::unique_lock<std::mutex> lock(gatherMu_);
        const int now = ++inFlight;
        if (now > maxInFlight.load()) maxInFlight = now;
        gathered_.notify_all();
        gathered_.wait_for(lock, std::chrono::seconds(10), [&] { return maxInFlight.load() >= gatherTo; });
      }
      if (holdMs) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      --inFlight;
      ++entriesAnswered;
      const bool held = heldFiles.count(data["sign"].get<std::string>()) > 0;
      json r = {{"id", 100},
                {"task_id", 7},
                {"storage_id", 9},
                {"shard_size", shardSizeMiB},
                {"status", held ? "completed" : "processing"}};
      if (objectWithEntry && !held && data.value("with_object", false)) r["object"] = ObjectAnswer(data["sign"]);
      return r.dump();
    }
    if (action == "prepare_upload_file_objects") {
      if (onShardAsked) onShardAsked(data);
      return ObjectAnswer(data["sign"]).dump();
    }
    return std::string("{}");
  }
  json ObjectAnswer(const std::string& sign) {
    json r = {{"id", 500 + shardsAsked++},
              {"status", heldShards.count(sign) ? "completed" : "processing"},
              {"other",
               {{"upload_url", storageUrl_ + "/o/" + sign},
                {"upload_method", "PUT"},
                {"upload_query", json::object()},
                {"upload_file_content", "binary"},
                {"upload_file_field", "file"}}}};
    if (completedOnReceipt) r["completed_on_receipt"] = true;
    return r;
  }
  std::string storageUrl_;
  std::mutex gatherMu_;
  std::condition_variable gathered_;
};

struct Job {
  test::StorageServer storage;
  JobService svc{storage.Url("")};
  test::FakeShell shell;
  UploadEnv env;
  UploadSystemUserInfo sys;
  Job() {
    env.requester = &svc.service;
    env.events = &shell;
    env.retryWait = [](std::chrono::milliseconds) { return true; };
    sys.osName = "linux";
    sys.sep = "/";
  }
  UploadOutcome Run(const FileTree& tree) { return RunUploadJob(env, sys, json::array({json(ToJson(tree))})); }
  FileTree Scan(const std::vector<std::string>& paths) {
    GetFileTreeRequest r;
    r.paths = paths;
    auto t = GetFileTree(r);
    EXPECT_TRUE(t.ok());
    return *t;
  }
  std::vector<std::string> ApiErrors() {
    std::vector<std::string> out;
    for (auto& e : shell.EventsNamed("api-error")) out.push_back(e.args[0]);
    return out;
  }
};

TEST(UploadJob, ShardsOfTheServiceSizeInOrder) {
  test::TempDir dir;
  std::string content(10 * 1048576 + 1, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 8);
  WriteFile(dir.Sub("d/big.bin"), content);
  Job job;
  FileTree tree = job.Scan({dir.Sub("d")});
  job.Run(tree);
  EXPECT_TRUE(job.ApiErrors().empty());

  auto shards = job.svc.service.CallsOf("prepare_upload_file_objects");
  ASSERT_EQ(shards.size(), 3u);
  std::vector<std::string> want = {Md5Hex(content.substr(0, 5242880)), Md5Hex(content.substr(5242880, 5242880)),
                                   Md5Hex(content.substr(10485760))};
  EXPECT_EQ(shards[0].data["size"], 5242880);
  EXPECT_EQ(shards[1].data["size"], 5242880);
  EXPECT_EQ(shards[2].data["size"], 1);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shards[i].data["sign"], want[i]);
    EXPECT_EQ(shards[i].data["storage_id"], 9) << "the prepared entry's storage";
  }
  auto prepared = job.svc.service.CallsOf("prepare_upload_task_file");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].data["sign"], Md5Hex(content));
  EXPECT_EQ(prepared[0].data["task_id"], 7);
  EXPECT_EQ(prepared[0].data["storage_id"], 3);

  auto done = job.svc.service.CallsOf("task_file_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data["id"], 100);
  EXPECT_EQ(done[0].data["task_id"], 7);
  EXPECT_EQ(done[0].data["shard"], json(want));
  EXPECT_EQ(done[0].data["name"], "") << "only id, shard and task_id are set";
  EXPECT_TRUE(done[0].data["shards"].is_null());

  // Sent at once, they may arrive in any order; each under its own sign.
  auto reqs = job.storage.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::map<std::string, std::string> byTarget;
  for (const auto& r : reqs) byTarget[r.target] = r.body;
  EXPECT_EQ(byTarget["/o/" + want[0]] + byTarget["/o/" + want[1]] + byTarget["/o/" + want[2]], content);

  // Events carry the entry with its shards; the last one says 100 percent.
  auto events = job.shell.EventsNamed("reader-with-progress");
  ASSERT_FALSE(events.empty());
  const json& last = events.back().args;
  EXPECT_EQ(last[0]["name"], "big.bin");
  EXPECT_EQ(last[0]["shards"].size(), 3u);
  EXPECT_EQ(last[0]["percent"], 100);
  EXPECT_EQ(last[0]["status"], "complete");
  EXPECT_LE(events.size(), 30u);

  EXPECT_EQ(job.svc.service.CallsOf("task_completed")[0].data, json::parse(R"({"id":7})"));
  ASSERT_EQ(job.shell.EventsNamed("task-completed").size(), 1u);
  EXPECT_EQ(job.shell.EventsNamed("task-completed")[0].args, json::array({"654321"}));

  // The next job's read pass already cuts at the size named last; its kept signs are the same.
  Job again;
  again.Run(tree);
  EXPECT_TRUE(again.ApiErrors().empty());
  EXPECT_EQ(again.svc.service.CallsOf("task_file_completed").at(0).data["shard"], json(want));
  auto againReqs = again.storage.Requests();
  ASSERT_EQ(againReqs.size(), 3u);
  for (const auto& r : againReqs) EXPECT_EQ(r.target, "/o/" + Md5Hex(r.body));
}

// A scripted service whose hook runs when the given action arrives (before it is answered).
void ScriptWithHook(Job& job, const std::string& hookAction, std::function<void()> hook) {
  // Replaces the handler installed by JobService, so heldFiles, heldShards, failAction and holdMs
  // have no effect here; only shardSizeMiB is still used. The hook runs inside the call, so the
  // job cannot go on before the hook has finished.
  job.svc.service.SetHandler([&job, hookAction, hook, storage = job.storage.Url("")](
                                 const std::string& action, const json& data) -> Result<std::string> {
    if (action == hookAction) hook();
    if (action == "prepare_upload") return std::string(R"({"id":7,"uuid":"654321","storage_id":3})");
    if (action == "prepare_upload_task_file") {
      return json{{"id", 1}, {"task_id", 7}, {"shard_size", job.svc.shardSizeMiB}, {"status", "processing"}}.dump();
    }
    if (action == "prepare_upload_file_objects") {
      std::string sign = data["sign"];
      return json{{"id", 5},
                  {"status", "processing"},
                  {"other",
                   {{"upload_url", storage + "/o/" + sign},
                    {"upload_method", "PUT"},
                    {"upload_query", json::object()},
                    {"upload_file_content", "binary"},
                    {"upload_file_field", "file"}}}}
          .dump();
    }
    return std::string("{}");
  });
}

// Rewrites `size` bytes of the file from `offset` with `c`; with keepTimes the file's times are put
// back, so that only its content tells the change.
void Overwrite(const std::string& path, size_t offset, size_t size, char c, bool keepTimes) {
  // Taken before the write, which itself moves the modification time.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // Opening for both reading and writing does not truncate, so size and inode stay the same. The
    // block closes the stream before the times are set; a later flush would change them again.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    std::string other(size, c);
    f.write(other.data(), static_cast<std::streamsize>(other.size()));
  }
  if (keepTimes) {
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  } else {
    // Even on a coarse clock the modification time differs from the scan's.
    timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 2, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

// Whatever moment the file changes at, every sign sent describes the bytes sent, and the entry
// fails once the change shows instead of reporting shards of two different contents.
// Shards of a large file go several at once, the service asked about each while the file is still
// read; it still hears of them in order (asked about, reported stored), each with
// its own sign, and the bytes stored are the file's.
TEST(UploadJob, ShardsGoSeveralAtOnceAndTheServiceHearsOfThemInOrder) {
  test::TempDir dir;
  const std::string content = test::Pattern(4 * 1048576 + 3, 5);
  WriteFile(dir.Sub("d/big.bin"), content);
  Job job;
  job.svc.shardSizeMiB = 1;
  job.svc.prepareUploadReply = R"({"id":7,"uuid":"654321","storage_id":9,"shard_sizes":{"base_mib":1,"max_mib":1}})";
  job.svc.holdMs = 250;
  job.storage.holdMs = 300;
  std::vector<int> storedWhenAsked, entriesWhenAsked;
  std::mutex mu;
  job.svc.onShardAsked = [&](const json&) {
    std::lock_guard<std::mutex> lock(mu);
    entriesWhenAsked.push_back(job.svc.entriesAnswered.load());
    storedWhenAsked.push_back(job.storage.answered.load());
  };
  job.Run(job.Scan({dir.Sub("d")}));
  EXPECT_TRUE(job.ApiErrors().empty());

  auto asked = job.svc.service.CallsOf("prepare_upload_file_objects");
  ASSERT_EQ(asked.size(), 5u);
  std::vector<std::string> want;
  for (size_t i = 0; i < 5; ++i) {
    want.push_back(Md5Hex(content.substr(i * 1048576, 1048576)));
    EXPECT_EQ(asked[i].data["sign"], want[i]) << i;
  }
  // Every shard is asked for as the read pass signs it, before the entry's (held) answer, and
  // each answer is used, not asked again; shards 1 to kShardsAtOnce before the first is stored.
  EXPECT_EQ(entriesWhenAsked, std::vector<int>(5, 0));
  ASSERT_EQ(storedWhenAsked.size(), 5u);
  for (size_t i = 0; i <= kShardsAtOnce; ++i) EXPECT_EQ(storedWhenAsked[i], 0) << i;
  auto reqs = job.storage.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::map<std::string, std::string> byTarget;
  for (const auto& r : reqs) byTarget[r.target] = r.body;
  std::string stored;
  for (const auto& sign : want) stored += byTarget["/o/" + sign];
  EXPECT_EQ(stored, content);
  std::vector<json> reported;
  for (const auto& c : job.svc.service.CallsOf("file_object_completed")) reported.push_back(c.data["id"]);
  EXPECT_EQ(reported, (std::vector<json>{500, 501, 502, 503, 504}));
  ASSERT_EQ(job.svc.service.CallsOf("task_file_completed").size(), 1u);
  EXPECT_EQ(job.svc.service.CallsOf("task_file_completed")[0].data["shard"], json(want));
}

// With the service's shard sizes known, a file of one shard has its object asked about while its
// entry is (one round trip before its bytes instead of two); the answer is used, not asked again.
// Without them, or for a file the service holds, nothing changes but what is asked ahead.
TEST(UploadJob, AFileOfOneShardIsAskedAboutBesideItsEntry) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "shard sizes announced" : "no shard sizes");
    test::TempDir dir;
    const std::vector<std::string> contents = {"one", "two two", "held"};
    for (size_t i = 0; i < contents.size(); ++i) WriteFile(dir.Sub(fmt::format("d/f{}", i)), contents[i]);
    Job job;
    job.env.workers = 1;
    job.svc.holdMs = 250;
    job.svc.heldFiles = {Md5Hex("held")};
    if (announced)
      job.svc.prepareUploadReply =
          R"({"id":7,"uuid":"654321","storage_id":9,"shard_sizes":{"base_mib":5,"max_mib":5}})";
    // With one worker, file k's object is asked about during its entry's call (k entries answered
    // by then) or after it (k + 1).
    std::vector<int> answeredWhenAsked;
    job.svc.onShardAsked = [&](const json&) { answeredWhenAsked.push_back(job.svc.entriesAnswered.load()); };
    job.Run(job.Scan({dir.Sub("d")}));
    EXPECT_TRUE(job.ApiErrors().empty());
    EXPECT_EQ(answeredWhenAsked, (announced ? std::vector<int>{0, 1, 2} : std::vector<int>{1, 2}));
    auto reqs = job.storage.Requests();
    ASSERT_EQ(reqs.size(), 2u) << "the held file sends nothing";
    std::multiset<std::string> bodies;
    for (const auto& r : reqs) bodies.insert(r.body);
    EXPECT_EQ(bodies, (std::multiset<std::string>{"one", "two two"}));
    EXPECT_EQ(job.svc.service.CallsOf("task_file_completed").size(), 2u);
    EXPECT_EQ(job.shell.EventsNamed("task-completed").size(), 1u);
  }
}

// A service that answers for a one-shard file's object with its entry, and registers objects on
// receipt, hears one call before the bytes and one after: no "prepare_upload_file_objects" for
// small files and no "file_object_completed" at all. An entry answer without the object falls
// back to asking for it in turn; the stored bytes are the files' either way.
TEST(UploadJob, OptionalAnswerFieldsSpareTheObjectCalls) {
  for (bool objectInAnswer : {true, false}) {
    SCOPED_TRACE(objectInAnswer ? "object in the entry's answer" : "announced, but not in the answer");
    test::TempDir dir;
    const std::vector<std::string> contents = {"one", "two two", test::Pattern(2 * 1048576 + 5, 9)};
    for (size_t i = 0; i < contents.size(); ++i) WriteFile(dir.Sub(fmt::format("d/f{}", i)), contents[i]);
    Job job;
    job.svc.shardSizeMiB = 1;
    job.svc.prepareUploadReply =
        R"({"id":7,"uuid":"654321","storage_id":9,"shard_sizes":{"base_mib":1,"max_mib":1},"object_with_entry":true})";
    job.svc.objectWithEntry = objectInAnswer;
    job.svc.completedOnReceipt = true;
    job.Run(job.Scan({dir.Sub("d")}));
    EXPECT_TRUE(job.ApiErrors().empty());
    size_t withObject = 0;
    for (const auto& c : job.svc.service.CallsOf("prepare_upload_task_file"))
      withObject += c.data.value("with_object", false) ? 1 : 0;
    EXPECT_EQ(withObject, 2u) << "only the files of one shard";
    // The large file's three shards are asked for in any case; the small ones only without the field.
    EXPECT_EQ(job.svc.service.CallsOf("prepare_upload_file_objects").size(), objectInAnswer ? 3u : 5u);
    EXPECT_TRUE(job.svc.service.CallsOf("file_object_completed").empty());
    std::map<std::string, std::string> byTarget;
    for (const auto& r : job.storage.Requests()) byTarget[r.target] = r.body;
    EXPECT_EQ(job.storage.Requests().size(), 5u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(byTarget["/o/" + Md5Hex(contents[i])], contents[i]);
    std::string big;
    for (size_t off = 0; off < contents[2].size(); off += 1048576)
      big += byTarget["/o/" + Md5Hex(contents[2].substr(off, 1048576))];
    EXPECT_EQ(big, contents[2]);
    EXPECT_EQ(job.svc.service.CallsOf("task_file_completed").size(), 3u);
    EXPECT_EQ(job.shell.EventsNamed("task-completed").size(), 1u);
  }
}

// A small entry is made ready (read, signed, asked about) while the one before it is sent: with
// one worker and every PUT held, entry k+1 is asked about before entry k's bytes are stored. A
// larger one waits for its turn. Every file still goes whole and in its own entry.
TEST(UploadJob, ASmallEntryIsAskedAboutWhileTheOneBeforeIsSent) {
  test::TempDir dir;
  const std::vector<std::string> contents = {"zero", "one", "two", std::string(1048577, 'x'), "four"};
  for (size_t i = 0; i < contents.size(); ++i) WriteFile(dir.Sub(fmt::format("d/f{}", i)), contents[i]);
  Job job;
  job.env.workers = 1;
  job.storage.holdMs = 250;
  std::vector<std::pair<std::string, int>> storedWhenAsked;  // entry name, PUTs answered by then
  std::mutex mu;
  job.svc.onEntryAsked = [&](const json& data) {
    std::lock_guard<std::mutex> lock(mu);
    storedWhenAsked.emplace_back(data["name"], job.storage.answered.load());
  };
  job.Run(job.Scan({dir.Sub("d")}));
  EXPECT_TRUE(job.ApiErrors().empty());
  using Asked = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(storedWhenAsked, (Asked{{"f0", 0}, {"f1", 0}, {"f2", 1}, {"f3", 3}, {"f4", 3}}));
  std::multiset<std::string> bodies, want(contents.begin(), contents.end());
  for (const auto& r : job.storage.Requests()) bodies.insert(r.body);
  EXPECT_EQ(bodies, want);
  EXPECT_EQ(job.svc.service.CallsOf("task_file_completed").size(), contents.size());
}

TEST(UploadJob, AFileChangedAfterItsReadPassFailsItsEntryAndNoSignMisdescribesItsBytes) {
  const size_t mib = 1048576;
  struct Case {
    const char* when;   // the action before which the file changes
    bool keepTimes;     // the change shows only in the content
    size_t sentBefore;  // shards stored before the change shows (the first MiB stays as it was)
    size_t sentAtMost;  // with the shards in flight when it happens
  };
  // "prepare_upload_file_objects": the first shard's sign is sent, its bytes are not yet read.
  // "file_object_completed": the first shard is stored; those in flight with it may be too.
  const size_t later = 1 + kShardsAtOnce;
  for (const Case& c :
       {Case{"prepare_upload_task_file", false, 0, 0}, Case{"prepare_upload_task_file", true, 1, 1},
        Case{"prepare_upload_file_objects", false, 1, 1}, Case{"prepare_upload_file_objects", true, 1, 1},
        Case{"file_object_completed", false, 1, later}, Case{"file_object_completed", true, 1, later}}) {
    SCOPED_TRACE(std::string(c.when) + (c.keepTimes ? " (times kept)" : ""));
    test::TempDir dir;
    // Larger than the expected shard size, so the shards are read again for the send.
    WriteFile(dir.Sub("f.bin"), std::string(9 * mib, 'a'));
    Job job;
    job.svc.shardSizeMiB = 1;
    bool changed = false;
    ScriptWithHook(job, c.when, [&] {
      if (!changed) Overwrite(dir.Sub("f.bin"), mib, 8 * mib, 'b', c.keepTimes);
      changed = true;
    });
    job.Run(job.Scan({dir.Sub("f.bin")}));
    auto errors = job.ApiErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("文件已被修改，未上传: " + dir.Sub("f.bin") + " (", 0), 0u) << errors[0];
    auto reqs = job.storage.Requests();
    EXPECT_GE(reqs.size(), c.sentBefore);
    EXPECT_LE(reqs.size(), c.sentAtMost);
    for (const auto& r : reqs) EXPECT_EQ(r.target, "/o/" + Md5Hex(r.body));
    for (const auto& r : reqs) EXPECT_EQ(r.body, std::string(mib, 'a'));
    EXPECT_TRUE(job.svc.service.CallsOf("task_file_completed").empty());
  }
}

// A file of one shard is sent from the bytes its sign was computed from, whatever happens to it
// after the read.
TEST(UploadJob, AFileOfOneShardIsSentAsItWasRead) {
  test::TempDir dir;
  WriteFile(dir.Sub("f.txt"), "first content");
  Job job;
  // The rewrite happens after the sign has been sent and before any bytes are, and changes both
  // content and length.
  ScriptWithHook(job, "prepare_upload_task_file", [&] { WriteFile(dir.Sub("f.txt"), "other content, longer"); });
  job.Run(job.Scan({dir.Sub("f.txt")}));
  EXPECT_TRUE(job.ApiErrors().empty());
  auto reqs = job.storage.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "first content");
  EXPECT_EQ(job.svc.service.CallsOf("prepare_upload_task_file")[0].data["sign"], Md5Hex("first content"));
}

// Signs kept from an earlier read pass stand in for reading the file while its stamp is the same;
// a changed stamp reads it again, and kept shard signs the bytes do not bear out are never sent.
TEST(UploadJob, KeptSignsOfAnUnchangedFileSpareItsReadAndNeverMisdescribeItsBytes) {
  const int64_t mib = 1048576;
  const std::string content = test::Pattern(3 * mib + 5, 3);
  const std::string claimed = Md5Hex("what the kept entry claims");
  struct Case {
    const char* what;
    bool serviceHoldsClaim;  // the service holds content of the claimed whole sign
    bool touch;              // the file's stamp changes between the passes
    bool wrongShardSigns;    // the kept shard signs are not those of the bytes
    const char* sentSign;    // what the upload names the file by
  };
  const Case cases[] = {
      {"unchanged and held: nothing is read", true, false, false, "claimed"},
      {"touched since: read again", true, true, false, "real"},
      {"kept shard signs wrong: read again", false, false, true, "real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.Sub("f.bin");
    WriteFile(path, content);
    DigestCache cache(dir.Sub("cache.db"));
    {
      // The read pass cuts its shard signs at the size the service named last.
      WriteFile(dir.Sub("small"), "x");
      Job warm;
      warm.svc.shardSizeMiB = 1;
      warm.Run(warm.Scan({dir.Sub("small")}));
    }
    Job job;
    job.svc.shardSizeMiB = 1;
    job.env.digests = &cache;
    FileTree tree = job.Scan({path});
    job.Run(tree);  // the first pass keeps the signs
    ASSERT_TRUE(job.ApiErrors().empty());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    auto kept = cache.Find(FileStampOf(st));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->fileSign, Md5Hex(content));
    // The kept entry is made to claim other content, so that a read shows in the signs sent.
    kept->fileSign = claimed;
    if (c.wrongShardSigns)
      for (auto& s : kept->shardSigns) s = Md5Hex(s);
    cache.Store(FileStampOf(st), *kept);
    if (c.touch) {
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);  // the change time moves, the content does not
      tree = job.Scan({path});
    }

    Job again;
    again.svc.shardSizeMiB = 1;
    again.env.digests = &cache;
    if (c.serviceHoldsClaim) again.svc.heldFiles.insert(claimed);
    again.Run(tree);
    EXPECT_TRUE(again.ApiErrors().empty());
    auto prepared = again.svc.service.CallsOf("prepare_upload_task_file");
    ASSERT_FALSE(prepared.empty());
    EXPECT_EQ(prepared.back().data["sign"], std::string(c.sentSign) == "claimed" ? claimed : Md5Hex(content));
    for (const auto& r : again.storage.Requests()) EXPECT_EQ(r.target, "/o/" + Md5Hex(r.body));
    if (c.serviceHoldsClaim && !c.touch) {
      EXPECT_TRUE(again.storage.Requests().empty());
    }
    if (c.wrongShardSigns) {
      for (const auto& sh : again.svc.service.CallsOf("prepare_upload_file_objects"))
        EXPECT_EQ(std::count(kept->shardSigns.begin(), kept->shardSigns.end(), sh.data["sign"].get<std::string>()), 0);
      auto now = cache.Find(FileStampOf(st));
      ASSERT_TRUE(now);
      EXPECT_EQ(now->fileSign, Md5Hex(content)) << "the wrong entry was replaced by the new pass";
    }
  }
}

// A job stopped before its task is completed leaves a record; continuing it is the same task:
// nothing is registered again and the files done are not sent again.
TEST(UploadJob, AStoppedJobContinuesAsTheSameTask) {
  test::TempDir dir, journals;
  for (const char* n : {"a.txt", "b.txt", "c.txt"})
    WriteFile(dir.Sub(std::string("d/") + n), std::string(n) + " content");
  TransferSignal signal;
  Job first;
  first.env.workers = 1;
  first.env.journalDir = journals.path();
  first.env.stop = &signal;
  FileTree tree = first.Scan({dir.Sub("d")});
  ScriptWithHook(first, "task_file_completed", [&] { signal.Cancel(); });
  first.Run(tree);
  EXPECT_TRUE(first.svc.service.CallsOf("task_completed").empty());
  auto left = ListInterruptedUploads(journals.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].taskUuid, "654321");
  EXPECT_EQ(left[0].done.size(), 1u);
  EXPECT_EQ(left[0].files, 3);
  {
    // Already being continued in this process: not offered, and not started a second time.
    UploadJournal running("", left[0]);
    EXPECT_TRUE(running.claimed());
    EXPECT_FALSE(UploadJournal("", left[0]).claimed());
    EXPECT_TRUE(ListInterruptedUploads(journals.path()).empty());
    Job twice;
    EXPECT_FALSE(ResumeUpload(twice.shell, journals.path(), "654321").ok());
  }

  Job again;
  again.env.journalDir = journals.path();
  auto answer = ResumeUpload(again.shell, journals.path(), "654321", "upload_2");
  ASSERT_TRUE(answer.ok()) << answer.message();
  auto handed = again.shell.EventsNamed("StartUpload");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(ResumedTaskOf(handed[0].args), "654321");
  RunUploadJob(again.env, again.sys, handed[0].args);
  EXPECT_TRUE(again.ApiErrors().empty());
  EXPECT_TRUE(again.svc.service.CallsOf("prepare_upload").empty()) << "the task is registered already";
  EXPECT_EQ(again.svc.service.CallsOf("prepare_upload_task_file").size(), 2u);
  auto completed = again.svc.service.CallsOf("task_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].data["id"], 7);
  EXPECT_TRUE(again.shell.EventsNamed("task-completed").size() == 1u);
  EXPECT_TRUE(ListInterruptedUploads(journals.path()).empty());

  // Nothing to continue: refused, and a record that does not read back is dropped.
  EXPECT_FALSE(ResumeUpload(again.shell, journals.path(), "654321").ok());
  std::ofstream(journals.Sub("123456.upload")) << "{\"version\": 1, \"task\"";
  EXPECT_TRUE(ListInterruptedUploads(journals.path()).empty());
  EXPECT_FALSE(fs::exists(journals.Sub("123456.upload")));
}

// Records past the age limit go; young ones, links, other names and the one being uploaded stay.
TEST(UploadJob, InterruptedUploadRecordsPastTheAgeLimitAreRemoved) {
  test::TempDir journals, elsewhere;
  auto record = [&](const std::string& code) {
    InterruptedUpload u;
    u.taskUuid = code;
    u.taskId = 1;
    u.tree = nlohmann::json::object();
    UploadJournal(journals.path(), u);
    return journals.Sub(code + ".upload");
  };
  const std::string old = record("100001");
  const std::string young = record("100002");
  InterruptedUpload running;
  running.taskUuid = "100003";
  running.taskId = 1;
  running.tree = nlohmann::json::object();
  UploadJournal held(journals.path(), running);
  WriteFile(elsewhere.Sub("100004.upload"), "{}");
  fs::create_symlink(elsewhere.Sub("100004.upload"), journals.Sub("100004.upload"));
  WriteFile(journals.Sub("notes.upload"), "mine");
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const std::string& p :
       {old, journals.Sub("100003.upload"), elsewhere.Sub("100004.upload"), journals.Sub("notes.upload")})
    fs::last_write_time(p, past);

  log::Capture cap;
  EXPECT_EQ(ExpireInterruptedUploads(journals.path(), 7 * 86400), 1);
  EXPECT_TRUE(cap.HasSubstring("删除保留超过 7 天的中断上传记录: 任务 ****01"));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(journals.Sub("100003.upload")));
  EXPECT_TRUE(fs::is_symlink(journals.Sub("100004.upload")));
  EXPECT_TRUE(fs::exists(elsewhere.Sub("100004.upload")));
  EXPECT_TRUE(fs::exists(journals.Sub("notes.upload")));
}

// Between the scan and the upload a listed file is swapped for a link to another file, or for
// another file: the entry fails and nothing of the other file is read or sent.
TEST(UploadJob, AFileSwappedAfterTheScanFailsItsEntryAndNothingOfTheOtherFileIsSent) {
  // Text that must not turn up in any request; the files in the scanned directory have other
  // contents.
  const std::string secret = "PRIVATE KEY MATERIAL";
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> swap;
    const char* error;  // how each message starts
    size_t failures;    // entries that fail
  };
  std::vector<Case> cases = {
      {"file replaced by a link",
       [](const test::TempDir& d) {
         // The link is the last part of the path, and here the open itself is expected to fail.
         fs::remove(d.Sub("d/f.txt"));
         fs::create_symlink(d.Sub("secret/id"), d.Sub("d/f.txt"));
       },
       "打开文件失败: ", 1},
      {"directory replaced by a link",
       [](const test::TempDir& d) {
         // Here the link is higher up in the path, so the open succeeds and the comparison with
         // the scanned file has to catch it. The directory linked to holds both names, f.txt and
         // id, so 2 entries fail.
         fs::rename(d.Sub("d/sub"), d.Sub("old-sub"));
         fs::create_symlink(d.Sub("secret"), d.Sub("d/sub"));
       },
       "文件已被修改，未上传: ", 2},
      {"file replaced by a hard link of another",
       [](const test::TempDir& d) {
         // A hard link is a regular file and opens normally, so only the comparison with the scan
         // tells it apart. The rename puts it in place of the listed file in one step.
         fs::create_hard_link(d.Sub("secret/id"), d.Sub("d/tmp"));
         fs::rename(d.Sub("d/tmp"), d.Sub("d/f.txt"));
       },
       "文件已被修改，未上传: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    WriteFile(dir.Sub("secret/id"), secret);
    WriteFile(dir.Sub("secret/f.txt"), secret);
    WriteFile(dir.Sub("d/f.txt"), "public text!");
    WriteFile(dir.Sub("d/sub/f.txt"), "public text!");
    WriteFile(dir.Sub("d/sub/id"), "public id");
    Job job;
    FileTree tree = job.Scan({dir.Sub("d")});
    // The swap has to come after the scan, whose record of the files is what the job compares
    // against.
    c.swap(dir);
    job.Run(tree);
    auto errors = job.ApiErrors();
    EXPECT_EQ(errors.size(), c.failures);
    for (const auto& e : errors) EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    for (const auto& r : job.storage.Requests()) EXPECT_EQ(r.body.find(secret), std::string::npos);
    // The sign is checked too: sending the other file's MD5 would already show that it had been
    // read.
    for (const auto& call : job.svc.service.CallsOf("prepare_upload_task_file"))
      EXPECT_NE(call.data["sign"], Md5Hex(secret));
  }
  {
    SCOPED_TRACE("a chosen link is followed, and only to the file the scan saw");
    test::TempDir dir;
    WriteFile(dir.Sub("target.txt"), "chosen through a link");
    WriteFile(dir.Sub("secret"), secret);
    fs::create_symlink(dir.Sub("target.txt"), dir.Sub("chosen"));
    Job job;
    // A link chosen by the user is followed, unlike one that replaces a scanned file.
    job.Run(job.Scan({dir.Sub("chosen")}));
    EXPECT_TRUE(job.ApiErrors().empty());
    ASSERT_EQ(job.storage.Requests().size(), 1u);
    EXPECT_EQ(job.storage.Requests()[0].body, "chosen through a link");

    Job again;
    // The tree is scanned while the link still leads to target.txt; the link is redirected only
    // afterwards, so the job meets a different file.
    FileTree tree = again.Scan({dir.Sub("chosen")});
    fs::remove(dir.Sub("chosen"));
    fs::create_symlink(dir.Sub("secret"), dir.Sub("chosen"));
    again.Run(tree);
    ASSERT_EQ(again.ApiErrors().size(), 1u);
    EXPECT_EQ(again.ApiErrors()[0].rfind("文件已被修改，未上传: " + dir.Sub("chosen"), 0), 0u) << again.ApiErrors()[0];
    EXPECT_TRUE(again.storage.Requests().empty());
  }
}

TEST(KeptSigns, UsedOnlyForTheSameFileAndShardSize) {
  std::string content(3 * 1048576 + 10, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 >> 7);
  test::TempDir dir;
  WriteFile(dir.Sub("f"), content);
  int fd = ::open(dir.Sub("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  FileIdentity id = IdentityOf(st);
  ShardBuffer buffer;
  auto kept = ReadAndDigest(fd, dir.Sub("f"), id, 2 * 1048576, buffer);
  ::close(fd);
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(kept->fileSign, Md5Hex(content));
  EXPECT_EQ(kept->shardSigns,
            (std::vector<std::string>{Md5Hex(content.substr(0, 2 * 1048576)), Md5Hex(content.substr(2 * 1048576))}));
  EXPECT_FALSE(kept->bytesInBuffer);
  ASSERT_NE(kept->For(id, 2 * 1048576), nullptr);
  EXPECT_EQ(kept->For(id, 1048576), nullptr) << "another shard size";
  for (auto change : {&FileIdentity::ino, &FileIdentity::dev}) {
    FileIdentity other = id;
    other.*change += 1;
    EXPECT_EQ(kept->For(other, 2 * 1048576), nullptr);
  }
  for (auto change : {&FileIdentity::size, &FileIdentity::mtimeSec, &FileIdentity::mtimeNsec}) {
    FileIdentity other = id;
    other.*change += 1;
    EXPECT_EQ(kept->For(other, 2 * 1048576), nullptr);
  }
  // The block checks accept the bytes read and refuse others.
  EXPECT_TRUE(kept->Matches(2 * 1048576, content.data() + 2 * 1048576, content.size() - 2 * 1048576));
  std::string changed = content.substr(1048576, 1048576);
  changed[500] ^= 1;
  EXPECT_FALSE(kept->Matches(1048576, changed.data(), changed.size()));
  EXPECT_FALSE(kept->Matches(1048576, content.data() + 1048576, 1000)) << "a short block that is not the last";

  // A shard sent from the file hands out the read pass's bytes at any position, across blocks and
  // after a rewind; once a block differs it refuses, naming the shard, and stays refused.
  fd = ::open(dir.Sub("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<char> block(kCheckBlock);
  const std::string shard = content.substr(2 * 1048576);
  ShardReader reader(fd, dir.Sub("f"), *kept, 1, 2 * 1048576, shard.size(), block.data());
  for (auto [pos, n] : {std::pair<size_t, size_t>{0, 7}, {1048570, 16}, {3, 1048576}, {0, shard.size()}}) {
    std::string got(n, '\0');
    ASSERT_TRUE(reader.Read(pos, got.data(), n)) << pos;
    EXPECT_EQ(got, shard.substr(pos, n)) << pos;
  }
  ASSERT_EQ(::pwrite(fd, "y", 1, 3 * 1048576 + 5), 1);  // the last block of the file
  std::string got(16, '\0');
  EXPECT_TRUE(reader.Read(1048576, got.data(), 5)) << "the block was checked before the change";
  ShardReader late(fd, dir.Sub("f"), *kept, 1, 2 * 1048576, shard.size(), block.data());
  EXPECT_TRUE(late.Read(0, got.data(), 16));
  EXPECT_FALSE(late.Read(1048576, got.data(), 5));
  ASSERT_TRUE(late.failure().has_value());
  EXPECT_EQ(late.failure()->message, "文件已被修改，未上传: " + dir.Sub("f") + " (上传期间: 第 2 个分片的内容已变化)");
  EXPECT_FALSE(late.Read(0, got.data(), 16)) << "a reader that found a change stays refused";
  ::close(fd);
}

TEST(UploadJob, TaskRecordEmptyFileAndInstantUploads) {
  test::TempDir dir;
  WriteFile(dir.Sub("d/empty"), "");
  WriteFile(dir.Sub("d/held.txt"), "already there");
  WriteFile(dir.Sub("d/sub/part.txt"), "AAAA");
  WriteFile(dir.Sub("one.txt"), "one");
  fs::create_symlink("held.txt", dir.Sub("d/ln"));
  Job job;
  job.svc.heldFiles.insert(Md5Hex("already there"));
  job.svc.heldShards.insert(Md5Hex("AAAA"));
  log::Capture cap;
  job.Run(job.Scan({dir.Sub("d"), dir.Sub("one.txt")}));
  EXPECT_TRUE(job.ApiErrors().empty()) << job.ApiErrors()[0];

  auto task = job.svc.service.CallsOf("prepare_upload");
  ASSERT_EQ(task.size(), 1u);
  const json& t = task[0].data;
  EXPECT_EQ(t["path"], dir.Sub("d") + ";" + dir.Sub("one.txt"));
  EXPECT_EQ(t["dir"], true);
  EXPECT_EQ(t["status"], "processing");
  EXPECT_EQ(t["file_count"], 4);
  EXPECT_EQ(t["other"]["os_name"], "linux");
  std::string uuid = t["uuid"];
  EXPECT_EQ(uuid.size(), 6u);
  EXPECT_GE(std::stoi(uuid), 100000);
  std::vector<std::string> names;
  for (const auto& e : t["task_files"]) names.push_back(e["name"]);
  // Two chosen paths: every name starts with its own chosen path's name, the folder an entry too.
  EXPECT_EQ(names,
            (std::vector<std::string>{"d/empty", "d/held.txt", "d/sub/part.txt", "one.txt", "d", "d/sub", "d/ln"}));

  // The whole file held: one event at 100 percent, nothing else for it.
  bool instant = false;
  for (const auto& ev : job.shell.EventsNamed("reader-with-progress")) {
    if (ev.args[0]["name"] == "d/held.txt") {
      instant = true;
      EXPECT_EQ(ev.args.size(), 1u);
      EXPECT_EQ(ev.args[0]["percent"], 100);
      EXPECT_EQ(ev.args[0]["status"], "completed");
    }
  }
  EXPECT_TRUE(instant);
  EXPECT_TRUE(cap.Has(log::Level::Info, "秒传文件: d/held.txt"));

  // The held shard was not sent; the empty file sent no shard at all.
  auto reqs = job.storage.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "one");
  auto done = job.svc.service.CallsOf("task_file_completed");
  ASSERT_EQ(done.size(), 3u);
  int nullShards = 0;
  for (const auto& d : done) nullShards += d.data["shard"].is_null() ? 1 : 0;
  EXPECT_EQ(nullShards, 1);
  EXPECT_TRUE(cap.Has(log::Level::Info, "StartUpload size: 4"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "当前上传任务 ID: ****21"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "任务 ID: ****21 上传完成"));
}

TEST(UploadJob, FailedEntriesAreReportedAndTheOthersGoOn) {
  test::TempDir dir;
  WriteFile(dir.Sub("d/a.txt"), "aaa");
  WriteFile(dir.Sub("d/b.txt"), "bbb");
  WriteFile(dir.Sub("d/gone.txt"), "ggg");
  Job job;
  FileTree tree = job.Scan({dir.Sub("d")});
  fs::remove(dir.Sub("d/gone.txt"));
  job.storage.status = 403;
  log::Capture cap;
  job.Run(tree);
  auto errors = job.ApiErrors();
  std::sort(errors.begin(), errors.end());
  std::string gone = dir.Sub("d/gone.txt");
  std::vector<std::string> want = {"上传文件失败: " + Md5Hex("aaa"), "上传文件失败: " + Md5Hex("bbb"),
                                   "打开文件失败: " + gone + " err: open " + gone + ": no such file or directory"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(errors, want);
  for (const auto& c : job.svc.service.CallsOf("prepare_upload_task_file")) EXPECT_NE(c.data["name"], "gone.txt");
  EXPECT_TRUE(job.svc.service.CallsOf("task_file_completed").empty());
  EXPECT_TRUE(job.svc.service.CallsOf("task_completed").empty()) << "a task with failed entries is not completed";
  ASSERT_EQ(job.svc.service.CallsOf("task_unfinished").size(), 1u);
  EXPECT_EQ(job.svc.service.CallsOf("task_unfinished")[0].data, json::parse(R"({"id":7})"));
  EXPECT_TRUE(job.shell.EventsNamed("task-completed").empty());
  ASSERT_EQ(job.shell.EventsNamed("upload-unfinished").size(), 1u);
  EXPECT_EQ(job.shell.EventsNamed("upload-unfinished")[0].args[0]["failed"], 3);
}

TEST(UploadJob, ChosenPipesAndDevicesFailTheirEntryWithoutHanging) {
  test::TempDir dir;
  // Opening a pipe for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end; either could hold a worker forever.
  ASSERT_EQ(::mkfifo(dir.Sub("pipe").c_str(), 0600), 0);
  WriteFile(dir.Sub("ok.txt"), "fine");
  Job job;
  job.Run(job.Scan({dir.Sub("pipe"), "/dev/zero", dir.Sub("ok.txt")}));
  auto errors = job.ApiErrors();
  // The expectations below rely on the temp directory's path sorting after /dev/zero.
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "打开文件失败: /dev/zero err: open /dev/zero: not a regular file");
  EXPECT_EQ(errors[1], "打开文件失败: " + dir.Sub("pipe") + " err: open " + dir.Sub("pipe") + ": not a regular file");
  ASSERT_EQ(job.storage.Requests().size(), 1u);
  EXPECT_EQ(job.storage.Requests()[0].body, "fine");
}

TEST(UploadJob, UnsoundShardSizesFailBeforeAnyShardIsSent) {
  test::TempDir dir;
  WriteFile(dir.Sub("f.txt"), "content");
  // Both sides of the allowed range of 1 to 64, plus 2^40 MiB, which would be 2^60 bytes.
  for (int64_t size : {int64_t{0}, int64_t{-1}, kMaxShardSizeMiB + 1, int64_t{1} << 40}) {
    Job job;
    job.svc.shardSizeMiB = size;
    job.Run(job.Scan({dir.Sub("f.txt")}));
    auto errors = job.ApiErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "分片大小无效: " + std::to_string(size) + " MiB (允许 1 到 64 MiB): " + dir.Sub("f.txt"));
    // The size arrives with the answer for the entry, so it must be refused before the first shard
    // is prepared.
    EXPECT_TRUE(job.svc.service.CallsOf("prepare_upload_file_objects").empty());
    EXPECT_TRUE(job.storage.Requests().empty());
  }
  // The limit itself is allowed, even for a file far smaller than one shard.
  Job largest;
  largest.svc.shardSizeMiB = kMaxShardSizeMiB;
  largest.Run(largest.Scan({dir.Sub("f.txt")}));
  EXPECT_TRUE(largest.ApiErrors().empty());
  EXPECT_EQ(largest.storage.Requests().size(), 1u);
}

TEST(UploadJob, ServiceFailures) {
  test::TempDir dir;
  WriteFile(dir.Sub("f.txt"), "content");
  // Whatever fails, the upload ends unfinished: no "task-completed", no code offered, the reason
  // told, and the task (once registered) reported unfinished rather than completed.
  struct Case {
    const char* action;
    std::vector<std::string> errors;
    std::string reason;
  } cases[] = {
      {"prepare_upload", {"服务拒绝: prepare_upload"}, "服务拒绝: prepare_upload"},
      {"prepare_upload_task_file",
       {"准备上传任务文件失败: 服务拒绝: prepare_upload_task_file"},
       "1 个文件未能上传: 准备上传任务文件失败: 服务拒绝: prepare_upload_task_file"},
      {"prepare_upload_file_objects",
       {"准备上传文件对象失败: 服务拒绝: prepare_upload_file_objects"},
       "1 个文件未能上传: 准备上传文件对象失败: 服务拒绝: prepare_upload_file_objects"},
      {"file_object_completed",
       {"服务拒绝: file_object_completed"},
       "1 个文件未能上传: 服务拒绝: file_object_completed"},
      {"task_file_completed",
       {"完成任务文件失败: 服务拒绝: task_file_completed"},
       "1 个文件未能上传: 完成任务文件失败: 服务拒绝: task_file_completed"},
      {"task_completed", {"服务拒绝: task_completed"}, "完成任务失败: 服务拒绝: task_completed"},
  };
  // The same failures with a kind: each "api-error" names it for the page.
  for (const auto& c : cases)
    for (const ErrorKind kind : {ErrorKind::Other, ErrorKind::Unreachable}) {
      Job job;
      job.svc.failAction = c.action;
      job.svc.failKind = kind;
      UploadOutcome out = job.Run(job.Scan({dir.Sub("f.txt")}));
      EXPECT_EQ(job.ApiErrors(), c.errors) << c.action;
      for (const auto& e : job.shell.EventsNamed("api-error")) {
        if (kind == ErrorKind::Other)
          EXPECT_EQ(e.args.size(), 1u) << e.args.dump();
        else
          EXPECT_EQ(e.args[1], (json{{"error_kind", "unreachable"}})) << c.action << " " << e.args.dump();
      }
      EXPECT_TRUE(job.shell.EventsNamed("task-completed").empty()) << c.action;
      auto ended = job.shell.EventsNamed("upload-unfinished");
      ASSERT_EQ(ended.size(), 1u) << c.action;
      EXPECT_EQ(ended[0].args[0]["state"], "failed") << c.action;
      EXPECT_EQ(ended[0].args[0]["reason"], c.reason) << c.action;
      EXPECT_EQ(ended[0].args[0]["paths"], json::array({dir.Sub("f.txt")})) << c.action;
      EXPECT_FALSE(out.completed) << c.action;
      const bool registered = std::string(c.action) != "prepare_upload";
      EXPECT_EQ(ended[0].args[0]["task_uuid"], registered ? "654321" : "") << c.action;
      const bool entryFailed = registered && std::string(c.action) != "task_completed";
      EXPECT_EQ(job.svc.service.CallsOf("task_unfinished").size(), entryFailed ? 1u : 0u) << c.action;
      EXPECT_EQ(job.svc.service.CallsOf("task_completed").size(), entryFailed || !registered ? 0u : 1u) << c.action;
    }
}

TEST(UploadJob, OnlyDirectoriesAndLinks) {
  test::TempDir dir;
  fs::create_directories(dir.Sub("d/x/y"));
  fs::create_symlink("x", dir.Sub("d/l"));
  Job job;
  job.Run(job.Scan({dir.Sub("d")}));
  auto task = job.svc.service.CallsOf("prepare_upload");
  ASSERT_EQ(task.size(), 1u);
  EXPECT_EQ(task[0].data["file_count"], 0);
  // The directories x and x/y and the link l are sent with the task itself and need no calls of
  // their own.
  EXPECT_EQ(task[0].data["task_files"].size(), 3u);
  EXPECT_TRUE(job.svc.service.CallsOf("prepare_upload_task_file").empty());
  EXPECT_EQ(job.svc.service.CallsOf("task_completed").size(), 1u);
  EXPECT_EQ(job.shell.EventsNamed("task-completed").size(), 1u);
}

TEST(UploadJob, AsManyWorkersAsTheJobIsGivenFiveByDefault) {
  test::TempDir dir;
  for (int i = 0; i < 12; ++i) WriteFile(dir.Sub("d/f" + std::to_string(i)), "c" + std::to_string(i));
  // Given count, files in flight at most (0 and 40 are clamped to 1 and 32; 12 files).
  const std::pair<int, int> cases[] = {{-1, kUploadWorkers}, {1, 1}, {8, 8}, {0, 1}, {40, 12}};
  for (auto [given, want] : cases) {
    Job job;
    if (given >= 0) job.env.workers = given;
    job.svc.gatherTo = want;
    job.svc.holdMs = 50;  // room for a worker too many to show
    job.Run(job.Scan({dir.Sub("d")}));
    EXPECT_EQ(job.svc.maxInFlight.load(), want) << given;
    EXPECT_EQ(job.svc.service.CallsOf("task_file_completed").size(), 12u) << given;
  }
}

// A worker does not wait for an entry's last reports: the next entry is prepared while they are
// answered, each entry's own reports keep their order, and the task completes after all of them.
TEST(UploadJob, AnEntrysLastReportsRunBesideTheNextEntry) {
  test::TempDir dir;
  for (int i = 0; i < 4; ++i) WriteFile(dir.Sub("d/f" + std::to_string(i)), "content " + std::to_string(i));
  Job job;
  job.env.workers = 1;
  std::mutex mu;
  std::vector<std::string> seen;  // "+action" when a call arrives, "-action" when it is answered
  auto log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(line);
  };
  ScriptWithHook(job, "", [] {});
  auto scripted = job.svc.service.handler();
  job.svc.service.SetHandler([&, scripted](const std::string& action, const json& data) {
    log("+" + action);
    if (action == "task_file_completed") std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto answer = scripted(action, data);
    log("-" + action);
    return answer;
  });
  job.Run(job.Scan({dir.Sub("d")}));
  EXPECT_TRUE(job.ApiErrors().empty());
  EXPECT_EQ(job.svc.service.CallsOf("task_file_completed").size(), 4u);
  auto at = [&](const std::string& line, int nth) {
    int n = 0;
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i] == line && n++ == nth) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT(at("+prepare_upload_task_file", k + 1), at("-task_file_completed", k)) << k;
    EXPECT_LT(at("-file_object_completed", k), at("+task_file_completed", k)) << k;
  }
  EXPECT_GT(at("+task_completed", 0), at("-task_file_completed", 3));
}

TEST(StartUpload, AnswersAtOnceAndHandsTheTreeOn) {
  test::FakeShell shell;
  // Remembered to show that even a refused request replaces the display.
  auto before = CurrentProgressWriter();
  auto missing = StartUpload(shell, json::array({json{{"config", json::object()}}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "缺少文件树数据");
  EXPECT_TRUE(shell.Events().empty());
  EXPECT_NE(CurrentProgressWriter(), before) << "the display is replaced first";

  FileTree tree;
  tree.paths = std::vector<std::string>{"/a"};
  tree.totalCount = 1;
  UploadTaskFile e;
  e.name = "x";
  e.file = true;
  tree.uploadFiles = std::vector<UploadTaskFile>{e};
  json page = json(ToJson(tree));
  // A key FileTree does not have. It shows up in the log of the raw request but not in the event,
  // whose tree has been read into the record and written out again.
  page["extraKey"] = 1;
  log::Capture cap;
  // No listener is registered on this shell, so no job runs; the test covers the answer, the event
  // and the log.
  auto ok = StartUpload(shell, json::array({json{{"fileTree", page}, {"config", {{"skipHiddenFiles", true}}}}}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["success"], true);
  EXPECT_EQ((*ok)["message"], "上传完成");
  // 19 characters is the length of a time written like 2024-01-02 03:04:05.
  EXPECT_EQ((*ok)["uploadTime"].get<std::string>().size(), 19u);
  auto events = shell.EventsNamed("StartUpload");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args[0], json(ToJson(tree)));
  EXPECT_TRUE(cap.Has(log::Level::Info, "开始上传文件..."));
  // The request is logged twice: as the raw map with sorted keys, and as the record with its field
  // names.
  EXPECT_TRUE(
      cap.HasSubstring("接收到上传请求，文件树数据: map[dirs:<nil> extraKey:1 files:[] links:<nil> paths:[/a]"));
  EXPECT_TRUE(
      cap.HasSubstring("接收到上传请求，文件树数据: {Paths:[/a] TaskUuid: Files:[] UploadFiles:[{FullPath: ID:0"));
}

}  // namespace
}  // namespace vt::upload
