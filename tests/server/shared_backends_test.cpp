// Two service processes over one PostgreSQL database and one object store, as behind a load
// balancer: a client that alternates between them uploads and downloads correctly, and what
// SQLite got from one process's lock holds across processes. Runs when VT_TEST_PG_URL names a
// PostgreSQL database (scripts/test.sh starts one); with VT_TEST_S3_ENDPOINT the objects go to
// that S3 store, else both processes share one data directory.
#include <gtest/gtest.h>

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
    ReferenceServerOptions o{.shardSizeMiB = 1, .uploadForm = "raw", .dataDir = dir_ + "/data"};
    o.db = b->db;
    o.objectStore = b->objectStore;
    ASSERT_TRUE(a_.Start(o).ok());
    ASSERT_TRUE(b_.Start(o).ok());
  }
  void TearDown() override {
    a_.Stop();
    b_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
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
  ojson task = ua.Ok("prepare_upload", TaskPayload({FileEntry("big.bin", content.size()), FileEntry("small.bin", 1000)}));
  ASSERT_FALSE(task.empty());
  ojson files = ub.Ok("task_detail", FilesFilter(task["uuid"]));
  ASSERT_EQ(files["count"], 2);

  const User* at[2] = {&ua, &ub};
  int turn = 0;
  auto next = [&]() -> const User& { return *at[turn++ % 2]; };
  for (const auto& [name, bytes] : {std::pair<std::string, const std::string*>{"big.bin", &content}, {"small.bin", &small}}) {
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
      ojson obj = next().Ok("prepare_upload_file_objects", ShardPayload(shards.back(), static_cast<int64_t>(piece.size())));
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
        // Everyone proposes the same code: only one task may get it.
        ojson task = u.Ok("prepare_upload", TaskPayload({DirEntry("d")}, "/home/u/data", "424242"));
        codes[t].push_back(task.value("uuid", std::string()));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : codes) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(4 * kPerThread));
  EXPECT_EQ(all.count("424242"), 1u);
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
  // The first request may meet the broken connection; it is answered, never left hanging.
  const int first = u.Code("list_task", TaskFilter());
  EXPECT_TRUE(first == 0 || first == 500) << first;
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
  EXPECT_EQ(r.value("code", -1), 500) << r.dump();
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
