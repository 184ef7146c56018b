// Two service processes over one PostgreSQL database and one object store, as behind a load
// balancer: a client that alternates between them uploads and downloads correctly, and what
// SQLite got from one process's lock holds across processes. Runs when VT_TEST_PG_URL names a
// PostgreSQL database (scripts/test.sh starts one); with VT_TEST_S3_ENDPOINT the objects go to
// that S3 store, else both processes share one data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

class SharedBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pg = std::getenv("VT_TEST_PG_URL");
    if (!pg || !*pg) GTEST_SKIP() << "VT_TEST_PG_URL is not set";
    char tmpl[] = "/tmp/vt-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto b = BackendsFromEnvironment(dir_ + "/data");
    ASSERT_TRUE(b.ok()) << b.message();
    opts_ = ReferenceServerOptions{.shardSizeMiB = 1, .uploadForm = "raw", .dataDir = dir_ + "/data"};
    opts_.db = b->db;
    opts_.objectStore = b->objectStore;
    ASSERT_TRUE(a_.Start(opts_).ok());
    ASSERT_TRUE(b_.Start(opts_).ok());
  }
  // Both processes again, collecting every second and ending holds after `grace`.
  void RestartCollecting(const std::string& grace) {
    a_.Stop();
    b_.Stop();
    ReferenceServerOptions o = opts_;
    o.cleanupInterval = "1s";
    o.extraArgs = {"--pending-grace", grace};
    ASSERT_TRUE(a_.Start(o).ok());
    ASSERT_TRUE(b_.Start(o).ok());
  }
  void TearDown() override {
    a_.Stop();
    b_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  ReferenceServerOptions opts_;
  ReferenceServer a_, b_;
};

TEST_F(SharedBackends, AClientAlternatingBetweenTwoProcessesUploadsAndDownloads) {
  User ua = User::SignIn(a_, "alice");
  User ub(b_, ua.name(), ua.token());  // a token issued by one process works at the other
  User viewerB = User::SignIn(b_, "bob");
  User viewerA(a_, viewerB.name(), viewerB.token());

  // Two shards and a tail: the whole-file check reads the objects back from the store.
  const std::string content = Bytes((5 << 20) / 2, 19);
  const std::string small = Bytes(1000, 20);
  ojson task =
      ua.Ok("prepare_upload", TaskPayload({FileEntry("big.bin", content.size()), FileEntry("small.bin", 1000)}));
  ASSERT_FALSE(task.empty());
  ojson files = ub.Ok("task_detail", FilesFilter(task["uuid"]));
  ASSERT_EQ(files["count"], 2);

  const User* at[2] = {&ua, &ub};
  int turn = 0;
  auto next = [&]() -> const User& { return *at[turn++ % 2]; };
  for (const auto& [name, bytes] :
       {std::pair<std::string, const std::string*>{"big.bin", &content}, {"small.bin", &small}}) {
    UploadTaskFile entry = FileEntry(name, static_cast<int64_t>(bytes->size()));
    entry.sign = Md5Hex(*bytes);
    entry.taskId = task["id"];
    entry.storageId = task["storage_id"];
    ojson prepared = next().Ok("prepare_upload_task_file", json::parse(ToJson(entry).dump()));
    ASSERT_EQ(prepared["status"], "processing");
    std::vector<std::string> shards;
    for (size_t off = 0; off < bytes->size(); off += 1 << 20) {
      std::string piece = bytes->substr(off, 1 << 20);
      shards.push_back(Md5Hex(piece));
      ojson obj =
          next().Ok("prepare_upload_file_objects", ShardPayload(shards.back(), static_cast<int64_t>(piece.size())));
      ASSERT_EQ(obj["status"], "processing");
      HttpResult r = UploadByInstructions(json::parse(obj["other"].dump()), shards.back(), piece);
      ASSERT_EQ(r.status, 200) << r.error << " " << r.body;
      next().Ok("file_object_completed", {{"id", obj["id"]}});
    }
    UploadTaskFile done;
    done.id = prepared["id"];
    done.taskId = prepared["task_id"];
    done.shard = shards;
    // Both processes at once: the completion is counted once and both answer success.
    std::thread other([&] { ub.Ok("task_file_completed", json::parse(ToJson(done).dump())); });
    ua.Ok("task_file_completed", json::parse(ToJson(done).dump()));
    other.join();
  }
  ub.Ok("task_completed", {{"id", task["id"]}});
  ojson listed = ua.Ok("list_task", TaskFilter(task["uuid"], true));
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["records"][0]["status"], "completed");

  // Another user opens the task by its code at one process and downloads through the other.
  ASSERT_EQ(viewerA.Ok("task_detail", FilesFilter(task["uuid"]))["count"], 2);
  std::string back;
  for (size_t off = 0; off < content.size(); off += 1 << 20) {
    const std::string sign = Md5Hex(content.substr(off, 1 << 20));
    ojson o = viewerB.Ok("download_file_object", ShardPayload(sign, 0));
    HttpResult r = DownloadByInstructions(json::parse(o["other"].dump()));
    ASSERT_EQ(r.status, 200) << r.error;
    back += r.body;
  }
  EXPECT_TRUE(back == content);

  // Deleting at one process and collecting at both leaves nothing to download.
  ua.Ok("delete_task", {{"id", task["id"]}});
  EXPECT_EQ(viewerB.Code("download_file_object", ShardPayload(Md5Hex(small), 0)), 404);
}

// Both processes collect every second while tasks are deleted at both, a task is uploaded
// through both and unreported uploads pass their grace: what a live task uses is never lost,
// what nothing uses goes, and no collection meets a fault.
TEST_F(SharedBackends, CollectionByBothProcessesAtOnce) {
  RestartCollecting("4s");
  User ua = User::SignIn(a_, "cole");
  User ub(b_, ua.name(), ua.token());
  const std::string shared = Bytes(60000, 31);
  auto upload = [&](const User& u, const std::string& code, const std::vector<std::string>& contents) {
    std::vector<UploadTaskFile> entries;
    for (size_t i = 0; i < contents.size(); ++i) {
      entries.push_back(FileEntry("f" + std::to_string(i), static_cast<int64_t>(contents[i].size())));
    }
    ojson t = u.Ok("prepare_upload", TaskPayload(entries, "/p", code));
    std::vector<UploadedFile> files;
    for (size_t i = 0; i < contents.size(); ++i) {
      // Alternating processes file by file.
      files.push_back(UploadFile(i % 2 ? ub : ua, t, entries[i], contents[i]));
    }
    u.Ok("task_completed", {{"id", t["id"]}});
    return std::make_pair(t, files);
  };
  std::vector<std::string> keep = {shared}, fresh = {shared}, gone1 = {shared}, gone2 = {shared};
  for (uint32_t i = 0; i < 6; ++i) {
    keep.push_back(Bytes(50000 + i, 100 + i));
    fresh.push_back(Bytes(40000 + i, 200 + i));
    gone1.push_back(Bytes(30000 + i, 300 + i));
    gone2.push_back(Bytes(20000 + i, 400 + i));
  }
  fresh.push_back(keep[1]);
  upload(ua, "961001", keep);
  auto [tGone1, fGone1] = upload(ua, "961002", gone1);
  auto [tGone2, fGone2] = upload(ub, "961003", gone2);
  int64_t idA = 0, idB = 0;
  const std::string lostA = Bytes(70000, 32), lostB = Bytes(70001, 33);
  auto sendUnreported = [](const User& u, const std::string& bytes, int64_t& id) {
    ojson obj = u.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex(bytes), static_cast<int64_t>(bytes.size())));
    id = obj.value("id", int64_t{0});
    json other = json::parse(obj["other"].dump());
    EXPECT_EQ(UploadByInstructions(other, Md5Hex(bytes), bytes).status, 200);
    return other;
  };
  const json copyA = sendUnreported(ua, lostA, idA), copyB = sendUnreported(ub, lostB, idB);

  // At once: a deletion at each process and a new upload through both.
  const int64_t gone1Id = tGone1["id"], gone2Id = tGone2["id"];
  std::thread d1([&] { ua.Ok("delete_task", {{"id", gone1Id}}); });
  std::thread d2([&] { ub.Ok("delete_task", {{"id", gone2Id}}); });
  auto [tFresh, fFresh] = upload(ub, "961004", fresh);
  d1.join();
  d2.join();
  bool swept = false;
  for (int i = 0; i < 100 && !swept; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    swept = !CopyExists(a_, copyA, Md5Hex(lostA)) && !CopyExists(a_, copyB, Md5Hex(lostB));
  }
  EXPECT_TRUE(swept) << "unreported uploads are still stored";

  // Every object of the live tasks comes back whole from both processes.
  for (const auto& contents : {keep, fresh}) {
    for (size_t i = 0; i < contents.size(); ++i) {
      const User& u = i % 2 ? ua : ub;
      ojson o = u.Ok("download_file_object", ShardPayload(Md5Hex(contents[i]), 0));
      HttpResult r = DownloadByInstructions(json::parse(o["other"].dump()));
      EXPECT_EQ(r.status, 200) << i << " " << r.error;
      EXPECT_TRUE(r.body == contents[i]) << i;
    }
  }
  // What only the deleted tasks used is gone from the metadata and the store.
  for (const auto* files : {&fGone1, &fGone2}) {
    for (const auto& f : *files) {
      for (size_t s = 0; s < f.sent.size(); ++s) {
        if (f.shards[s] == Md5Hex(shared)) continue;
        EXPECT_EQ(ua.Code("download_file_object", ShardPayload(f.shards[s], 0)), 404);
        EXPECT_FALSE(CopyExists(a_, f.sent[s], f.shards[s]));
      }
    }
  }
  EXPECT_EQ(ua.Ok("list_task", TaskFilter(tFresh["uuid"], true))["records"][0]["status"], "completed");
  for (const auto* s : {&a_, &b_}) EXPECT_EQ(s->LogText().find("vantor-server: collect"), std::string::npos);
}

// Lookups of unknown codes count against one limit whichever process answers them: six misses
// alternating between the processes (three at each, within either's own free ones) are all
// the free ones there are, and the next lookup is refused at both.
TEST_F(SharedBackends, CodeLookupLimitsAddUpAcrossProcesses) {
  User ua = User::SignIn(a_, "gus");
  User ub(b_, ua.name(), ua.token());
  for (int i = 0; i < 6; ++i) {
    const User& u = i % 2 ? ub : ua;
    EXPECT_EQ(u.Ok("list_task", TaskFilter(std::to_string(750000 + i), true, 1, 1))["count"], 0) << i;
  }
  for (const User* u : {&ua, &ub}) {
    json r = u->Call("list_task", TaskFilter("750100", true, 1, 1));
    EXPECT_EQ(r["code"], 429) << r;
  }
  // Another account from the same address still has its own tries at either process.
  User other = User::SignIn(b_, "hal");
  EXPECT_EQ(other.Ok("list_task", TaskFilter("750200", true, 1, 1))["count"], 0);
}

TEST_F(SharedBackends, ProcessesNeverHandOutTheSameTaskCode) {
  User ua = User::SignIn(a_, "carol");
  User ub(b_, ua.name(), ua.token());
  constexpr int kPerThread = 12;
  std::vector<std::string> codes[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const User& u = t % 2 ? ub : ua;
      for (int i = 0; i < kPerThread; ++i) {
        // Everyone proposes the same code: the service draws its own, never twice.
        ojson task = u.Ok("prepare_upload", TaskPayload({DirEntry("d")}, "/home/u/data", "424242"));
        codes[t].push_back(task.value("uuid", std::string()));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : codes) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(4 * kPerThread));
  EXPECT_LE(all.count("424242"), 1u);
}

}  // namespace
}  // namespace vt::test

namespace vt::test {
namespace {

int RunCommand(const char* env) {
  const char* cmd = std::getenv(env);
  return cmd && *cmd ? std::system(cmd) : -1;
}

// PostgreSQL restarted under a running service: requests fail cleanly meanwhile and succeed
// once it is back. Needs VT_TEST_PG_RESTART (a command that restarts it).
TEST_F(SharedBackends, DatabaseRestartFailsCleanlyThenRecovers) {
  if (!std::getenv("VT_TEST_PG_RESTART")) GTEST_SKIP() << "VT_TEST_PG_RESTART is not set";
  User u = User::SignIn(a_, "dora");
  ASSERT_EQ(u.Code("list_task", TaskFilter()), 0);
  ASSERT_EQ(RunCommand("VT_TEST_PG_RESTART"), 0);
  // The first request may meet the broken connection; it is answered, never left hanging, and
  // as a moment's unavailability (503, try again), not as a fault.
  const int first = u.Code("list_task", TaskFilter());
  EXPECT_TRUE(first == 0 || first == 503) << first;
  EXPECT_EQ(u.Code("list_task", TaskFilter()), 0);
  EXPECT_EQ(u.Code("prepare_upload", TaskPayload({DirEntry("d")})), 0);
}

// The object store stopped between a client's upload and its report: the service says so and
// registers nothing; once the store is back the same URL works and the object is registered.
// Needs VT_TEST_S3_STOP and VT_TEST_S3_START (commands).
TEST_F(SharedBackends, ObjectStoreDownRegistersNothingUntilItIsBack) {
  if (!std::getenv("VT_TEST_S3_ENDPOINT") || !std::getenv("VT_TEST_S3_STOP") || !std::getenv("VT_TEST_S3_START")) {
    GTEST_SKIP() << "VT_TEST_S3_ENDPOINT, VT_TEST_S3_STOP and VT_TEST_S3_START are needed";
  }
  User u = User::SignIn(a_, "erin");
  const std::string piece = Bytes(70000, 21);
  const std::string sign = Md5Hex(piece);
  ojson obj = u.Ok("prepare_upload_file_objects", ShardPayload(sign, static_cast<int64_t>(piece.size())));
  ASSERT_EQ(obj["status"], "processing");
  const json other = json::parse(obj["other"].dump());

  ASSERT_EQ(RunCommand("VT_TEST_S3_STOP"), 0);
  EXPECT_NE(UploadByInstructions(other, sign, piece).status, 200);
  json r = u.Call("file_object_completed", {{"id", obj["id"]}});
  // Unavailable for the moment (503, try again), not a fault of the request.
  EXPECT_EQ(r.value("code", -1), 503) << r.dump();
  EXPECT_NE(r.value("message", std::string()).find("对象存储不可用"), std::string::npos) << r.dump();
  ASSERT_EQ(RunCommand("VT_TEST_S3_START"), 0);

  // Nothing was registered: the object is still to be sent.
  EXPECT_EQ(u.Ok("prepare_upload_file_objects", ShardPayload(sign, static_cast<int64_t>(piece.size())))["status"],
            "processing");
  HttpResult sent = UploadByInstructions(other, sign, piece);
  ASSERT_EQ(sent.status, 200) << sent.error << " " << sent.body;
  EXPECT_EQ(u.Code("file_object_completed", {{"id", obj["id"]}}), 0);
  EXPECT_EQ(u.Ok("prepare_upload_file_objects", ShardPayload(sign, static_cast<int64_t>(piece.size())))["status"],
            "completed");
}

}  // namespace
}  // namespace vt::test
