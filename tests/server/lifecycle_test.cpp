// What happens over time and under load: garbage collection, expiry, restarts on the same
// data directory, concurrent clients and shutdown.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

// Both files begin with the same 1 MiB block. With 1 MiB shards, "a" (1048576 + 1000 bytes) splits
// exactly between shared and own, and "b" is the shared block alone. Three shards are uploaded but
// only two objects are stored, because equal content is kept once under its MD5.
TEST(ServerLifecycle, DeletingATaskKeepsObjectsAnotherTaskStillUses) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
  User u = User::SignIn(server, "gc");
  const std::string shared = Bytes(1 << 20, 1);
  const std::string own = Bytes(1000, 2);
  auto f1 = FileEntry("a", static_cast<int64_t>(shared.size() + own.size()));
  auto f2 = FileEntry("b", static_cast<int64_t>(shared.size()));
  ojson t1 = u.Ok("prepare_upload", TaskPayload({f1}, "/1", "500001"));
  ojson t2 = u.Ok("prepare_upload", TaskPayload({f2}, "/2", "500002"));
  UploadFile(u, t1, f1, shared + own);
  UploadFile(u, t2, f2, shared);
  ASSERT_EQ(StoredObjects(server.dataDir()).size(), 2u);

  // Only the 1000-byte shard loses its last user here. The shared one must stay listed and
  // downloadable through the second task.
  u.Ok("delete_task", {{"id", t1["id"]}});
  EXPECT_EQ(StoredObjects(server.dataDir()), (std::vector<std::string>{Md5Hex(shared)}));
  ojson obj = u.Ok("download_file_object", {{"sign", Md5Hex(shared)}, {"storage_id", 1}});
  EXPECT_EQ(DownloadByInstructions(json::parse(obj["other"].dump())).body, shared);
  EXPECT_EQ(u.Code("download_file_object", {{"sign", Md5Hex(own)}, {"storage_id", 1}}), 404);

  // With the second task gone nothing refers to the shared block any more, so the store must end
  // up empty.
  u.Ok("delete_task", {{"id", t2["id"]}});
  EXPECT_TRUE(StoredObjects(server.dataDir()).empty());
}

// An entry prepared "with_object" gets the object of a file of one shard in its answer, held once:
// the bytes go by it, "task_file_completed" needs no "file_object_completed" before it on this
// storage, and deleting the task collects the object. Larger files, and clients that do not ask,
// get no object.
TEST(ServerLifecycle, AFileOfOneShardPreparedWithItsObjectHoldsItOnce) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
  User u = User::SignIn(server, "with_object");
  struct Case {
    const char* what;
    size_t size;
    bool ask;
    bool object;
  };
  int n = 0;
  for (const Case& c : {Case{"one shard", 1000, true, true}, Case{"not asked", 1000, false, false},
                        Case{"two shards", (1u << 20) + 1, true, false}}) {
    SCOPED_TRACE(c.what);
    const std::string bytes = Bytes(c.size, static_cast<uint32_t>(40 + n));
    auto f = FileEntry("f", static_cast<int64_t>(bytes.size()));
    ojson t = u.Ok("prepare_upload", TaskPayload({f}, "/p", std::to_string(510001 + n++)));
    EXPECT_EQ(t["object_with_entry"], true);
    f.sign = Md5Hex(bytes);
    f.taskId = t["id"];
    f.storageId = t["storage_id"];
    json payload = json::parse(ToJson(f).dump());
    if (c.ask) payload["with_object"] = true;
    ojson p = u.Ok("prepare_upload_task_file", payload);
    ASSERT_EQ(p.contains("object"), c.object);
    if (!c.object) continue;
    const ojson& obj = p["object"];
    EXPECT_EQ(obj["status"], "processing");
    EXPECT_EQ(obj["sign"], f.sign);
    EXPECT_EQ(obj["completed_on_receipt"], true);
    EXPECT_EQ(UploadByInstructions(json::parse(obj["other"].dump()), f.sign, bytes).status, 200);
    UploadTaskFile done;
    done.id = p["id"];
    done.taskId = p["task_id"];
    done.shard = std::vector<std::string>{f.sign};
    u.Ok("task_file_completed", json::parse(ToJson(done).dump()));
    u.Ok("task_completed", {{"id", t["id"]}});
    ASSERT_EQ(StoredObjects(server.dataDir()), (std::vector<std::string>{f.sign}));
    u.Ok("delete_task", {{"id", t["id"]}});
    EXPECT_TRUE(StoredObjects(server.dataDir()).empty());
  }
}

TEST(ServerLifecycle, ExpiredTasksVanishWithTheirObjects) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.taskLifetime = "2s", .cleanupInterval = "1s"}).ok());
  User u = User::SignIn(server, "expiring");
  User other = User::SignIn(server, "other");
  const std::string bytes = Bytes(5000, 3);
  auto f = FileEntry("f", 5000);
  ojson t = u.Ok("prepare_upload", TaskPayload({f}, "/p", "600001"));
  UploadFile(u, t, f, bytes);
  u.Ok("task_completed", {{"id", t["id"]}});
  EXPECT_EQ(u.Ok("list_task", TaskFilter())["count"], 1);
  EXPECT_EQ(StoredObjects(server.dataDir()).size(), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(u.Ok("list_task", TaskFilter())["count"], 0);
  EXPECT_EQ(other.Ok("list_task", TaskFilter(t["uuid"], true))["count"], 0);
  EXPECT_EQ(other.Ok("task_detail", FilesFilter(t["uuid"]))["count"], 0);
  EXPECT_EQ(u.Code("download_file_object", {{"sign", Md5Hex(bytes)}, {"storage_id", 1}}), 404);
  EXPECT_EQ(u.Code("delete_task", {{"id", t["id"]}}), 404);
  EXPECT_TRUE(StoredObjects(server.dataDir()).empty());
}

// A task whose upload never completed is never offered as a normal one: it is listed as
// unfinished (told so, or quiet for long), found by that status, refused to whoever holds its code,
// continued by a further upload of its entries, and gone a day (here: seconds) after its upload
// stopped, while completed tasks live on.
TEST(ServerLifecycle, UnfinishedTasksAreListedRefusedContinuedAndExpire) {
  ReferenceServer server;
  ASSERT_TRUE(
      server.Start({.cleanupInterval = "1s", .extraArgs = {"--upload-idle", "2s", "--unfinished-lifetime", "4s"}})
          .ok());
  User u = User::SignIn(server, "uploader");
  User receiver = User::SignIn(server, "receiver");
  const std::string one = Bytes(3000, 5), two = Bytes(4000, 6);
  auto f1 = FileEntry("one", 3000), f2 = FileEntry("two", 4000);
  auto status = [&](const std::string& code) {
    ojson list = u.Ok("list_task", TaskFilter(code, true));
    return list["records"].empty() ? std::string("gone") : list["records"][0]["status"].get<std::string>();
  };
  auto codesWith = [&](const std::string& st) {
    std::vector<std::string> out;
    const ojson list = u.Ok("list_task", TaskFilter("", false, 1, 20, "", st));
    for (const auto& t : list["records"]) out.push_back(t["uuid"]);
    std::sort(out.begin(), out.end());
    return out;
  };

  ojson done = u.Ok("prepare_upload", TaskPayload({f1}, "/done", "810001"));
  UploadFile(u, done, f1, one);
  u.Ok("task_completed", {{"id", done["id"]}});
  ojson told = u.Ok("prepare_upload", TaskPayload({f1, f2}, "/told", "810002"));
  UploadFile(u, told, f1, one);
  u.Ok("task_unfinished", {{"id", told["id"]}});
  ojson quiet = u.Ok("prepare_upload", TaskPayload({f2}, "/quiet", "810003"));
  // The codes the service drew.
  const std::string c1 = done["uuid"], c2 = told["uuid"], c3 = quiet["uuid"];
  const std::vector<std::string> c23 = c2 < c3 ? std::vector<std::string>{c2, c3} : std::vector<std::string>{c3, c2};

  EXPECT_EQ(status(c1), "completed");
  EXPECT_EQ(status(c2), "unfinished");
  EXPECT_EQ(status(c3), "processing");
  EXPECT_EQ(codesWith("unfinished"), std::vector<std::string>{c2});
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(status(c3), "unfinished") << "an upload quiet for long is unfinished";
  EXPECT_EQ(codesWith("unfinished"), c23);
  EXPECT_TRUE(codesWith("processing").empty());

  // The receiver sees the state and gets no object of it; the owner still can.
  ojson seen = receiver.Ok("list_task", TaskFilter(c2, true));
  ASSERT_EQ(seen["records"].size(), 1u);
  EXPECT_EQ(seen["records"][0]["status"], "unfinished");
  json refused = receiver.Call("download_file_object", {{"sign", Md5Hex(one)}, {"storage_id", 1}});
  EXPECT_EQ(refused["code"], 409) << refused.dump();
  EXPECT_EQ(refused["message"], "任务尚未上传完成") << refused.dump();
  u.Ok("download_file_object", {{"sign", Md5Hex(one)}, {"storage_id", 1}});
  // The same object through a completed task the receiver opened is there for it.
  receiver.Ok("list_task", TaskFilter(c1, true));
  receiver.Ok("download_file_object", {{"sign", Md5Hex(one)}, {"storage_id", 1}});

  // Continued: the missing entry is uploaded and the task completed; it lives its full lifetime.
  UploadFile(u, told, f2, two);
  EXPECT_EQ(status(c2), "processing");
  u.Ok("task_completed", {{"id", told["id"]}});
  EXPECT_EQ(status(c2), "completed");

  // Four seconds after their last activity the unfinished ones are gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(status(c3), "gone");
  EXPECT_EQ(status(c1), "completed");
  EXPECT_EQ(status(c2), "completed");
}

// The data directory is passed in, so the fixture does not own it and Stop() leaves it in place
// for the second server. The test therefore removes it itself at the end.
TEST(ServerLifecycle, RestartKeepsAccountsTasksObjectsAndUrls) {
  char tmpl[] = "/tmp/vt-server-restart-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string data = std::string(tmpl) + "/data";
  const std::string bytes = Bytes(7000, 4);
  std::string token, port1Url;
  json downloadOther;
  {
    ReferenceServer server;
    ASSERT_TRUE(server.Start({.dataDir = data}).ok());
    User u = User::SignIn(server, "persistent");
    token = u.token();
    auto f = FileEntry("f", 7000);
    ojson t = u.Ok("prepare_upload", TaskPayload({f}, "/p", "700001"));
    UploadFile(u, t, f, bytes);
    u.Ok("task_completed", {{"id", t["id"]}});
    // The first server must have exited by itself with status 0 before another one opens the same
    // directory.
    ASSERT_EQ(server.Stop(), 0);
  }
  ReferenceServer again;
  ASSERT_TRUE(again.Start({.dataDir = data}).ok());
  // Built from the saved token without signing in again, so the calls below succeed only if the
  // token outlived the restart.
  User u(again, "persistent", token);
  ojson list = u.Ok("list_task", TaskFilter());
  ASSERT_EQ(list["count"], 1);
  EXPECT_EQ(list["records"][0]["status"], "completed");
  ojson obj = u.Ok("download_file_object", {{"sign", Md5Hex(bytes)}, {"storage_id", 1}});
  EXPECT_EQ(DownloadByInstructions(json::parse(obj["other"].dump())).body, bytes);
  // Stopped before the directory is deleted, so that no live server is still using the files.
  again.Stop();
  std::filesystem::remove_all(tmpl);
}

// Each client uploads 2 MiB + 100 bytes, which makes three shards (1 MiB, 1 MiB and 100 bytes).
// Content differs per client, so nothing is shared and 12 clients leave 36 objects.
TEST(ServerLifecycle, ManyClientsAtOnce) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
  constexpr int kClients = 12;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      User u = User::SignIn(server, "client" + std::to_string(i));
      const std::string content = Bytes((2u << 20) + 100, 100 + i);
      auto f = FileEntry("f.bin", static_cast<int64_t>(content.size()));
      ojson t = u.Ok("prepare_upload", TaskPayload({f, DirEntry("d")}, "/p", "300000"));
      UploadedFile up = UploadFile(u, t, f, content);
      u.Ok("task_completed", {{"id", t["id"]}});
      ojson list = u.Ok("list_task", TaskFilter());
      // Each client has its own account, so it must see exactly one task however many others are
      // running.
      if (up.shards.size() == 3 && list["count"] == 1 && list["records"][0]["status"] == "completed") ++done;
    });
  }
  // Probes keep coming meanwhile.
  std::atomic<int> probes{0};
  std::vector<std::thread> probers;
  for (int i = 0; i < 4; ++i) {
    probers.emplace_back([&] {
      httplib::Client c("127.0.0.1", server.port());
      for (int k = 0; k < 25; ++k) {
        if (auto r = c.Get("/"); r && r->status == 200) ++probes;
      }
    });
  }
  // Both groups are joined before the counters are read; the threads also hold references to these
  // locals.
  for (auto& t : threads) t.join();
  for (auto& t : probers) t.join();
  EXPECT_EQ(done, kClients);
  EXPECT_EQ(probes, 100);
  // Every task got its own code (the service draws them).
  EXPECT_EQ(StoredObjects(server.dataDir()).size(), static_cast<size_t>(kClients * 3));
}

// The second server has its own data directory, so the port is the only thing the two compete for.
// The fixture already passes a --listen of its own; the one in extraArgs comes later and has to
// win.
TEST(ServerLifecycle, StopsOnSigintAndRefusesABusyPort) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start().ok());
  ReferenceServer clash;
  Status st = clash.Start({.extraArgs = {"--listen", "127.0.0.1:" + std::to_string(server.port())}});
  EXPECT_FALSE(st.ok());
  // Stop() gives -1 for a process ended by a signal, so 0 shows that the server handled SIGINT and
  // exited normally.
  EXPECT_EQ(server.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace vt::test
