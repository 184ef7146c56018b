// Attacks on the S3 store through the URLs the service hands out, against a real store: runs
// when VT_TEST_S3_ENDPOINT names one (scripts/services/backends-test.sh starts a Ceph RGW with
// an upload-only user and exports it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/db/db.h"
#include "server/store/s3_object_store.h"
#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

class S3Store : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* s3 = std::getenv("VT_TEST_S3_ENDPOINT");
    if (!s3 || !*s3) GTEST_SKIP() << "VT_TEST_S3_ENDPOINT is not set";
    endpoint_ = s3;
    ASSERT_TRUE(server_.Start({.shardSizeMiB = 1, .uploadForm = "raw"}).ok());
  }

  // The object's upload instructions for `u`.
  json UploadUrlFor(const User& u, const std::string& bytes, int64_t* id = nullptr) {
    ojson o = u.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex(bytes), static_cast<int64_t>(bytes.size())));
    EXPECT_EQ(o["status"], "processing");
    if (id) *id = o.value("id", int64_t{0});
    return json::parse(o["other"].dump());
  }
  // A task holding one file of `bytes`, uploaded and completed by `u`.
  ojson UploadTask(const User& u, const std::string& code, const std::string& bytes) {
    auto entry = FileEntry("f.bin", static_cast<int64_t>(bytes.size()));
    ojson t = u.Ok("prepare_upload", TaskPayload({entry}, "/p", code));
    UploadFile(u, t, entry, bytes);
    u.Ok("task_completed", {{"id", t["id"]}});
    return t;
  }
  std::string Bucket(const json& instructions) const {
    const std::string url = instructions["upload_url"];
    const size_t start = endpoint_.size() + 1;
    return url.substr(start, url.find('/', start) - start);
  }
  std::string Download(const User& u, const std::string& code, const std::string& sign) {
    u.Ok("task_detail", FilesFilter(code));
    ojson o = u.Ok("download_file_object", ShardPayload(sign, 0));
    HttpResult r = DownloadByInstructions(json::parse(o["other"].dump()));
    EXPECT_EQ(r.status, 200) << r.error;
    return r.body;
  }

  // The service's store over the bucket of `instructions`, with the service's own credential.
  std::unique_ptr<server::S3ObjectStore> StoreOf(const json& instructions) const {
    auto where = server::ParseS3Location("s3://" + Bucket(instructions) + "?endpoint=" + endpoint_);
    auto creds = server::S3ObjectStore::CredentialsFromEnvironment();
    EXPECT_TRUE(where.ok() && creds.ok());
    if (!where.ok() || !creds.ok()) return nullptr;
    return std::make_unique<server::S3ObjectStore>(*where, *creds);
  }
  // The key in the bucket that the instructions' URL writes.
  std::string KeyOf(const json& instructions) const {
    const std::string url = UploadUrl(instructions);
    const size_t keyStart = endpoint_.size() + 1 + Bucket(instructions).size() + 1;
    return url.substr(keyStart, url.find('?') - keyStart);
  }

  std::string endpoint_;
  ReferenceServer server_;
};

// An account that knows only another account's object's digest and size asks for an upload
// URL for it and tries to make the store fill it: a server-side copy from any key the
// object may live under, a public ACL, more bytes than the URL was issued for. Each is refused
// by the store, and the service never registers the attacker as holding the object.
TEST_F(S3Store, AnUploadUrlCopiesNothingAndStoresOnlyItsOwnSize) {
  User victim = User::SignIn(server_, "s3victim");
  User thief = User::SignIn(server_, "s3thief");
  const std::string secret = Bytes(30000, 71);
  const std::string sign = Md5Hex(secret);
  UploadTask(victim, "731001", secret);

  int64_t id = 0;
  const json other = UploadUrlFor(thief, secret, &id);
  const std::string url = UploadUrl(other);
  const std::string bucket = Bucket(other);
  const std::string junk(secret.size(), 'x');
  // Account numbers are small: every key the victim's copy may have.
  for (int uid = 1; uid <= 4; ++uid) {
    for (const std::string& key : {sign + "/" + std::to_string(uid), "kept/" + sign + "/" + std::to_string(uid)}) {
      HttpResult r = Request("PUT", url, junk, {{"x-amz-copy-source", "/" + bucket + "/" + key}});
      EXPECT_EQ(r.status, 403) << key << " " << r.body;
      r = Request("PUT", url, "", {{"x-amz-copy-source", "/" + bucket + "/" + key}});
      EXPECT_EQ(r.status, 403) << key << " " << r.body;
    }
  }
  json done = thief.Call("file_object_completed", {{"id", id}});
  EXPECT_NE(done.value("code", 0), 0) << done.dump();
  EXPECT_EQ(UploadUrlFor(thief, secret)["upload_method"], "PUT");  // still to be sent

  // A public ACL on an upload, and a URL issued for 1,000 bytes filled with 2,000.
  const std::string mine = Bytes(1000, 72);
  const json own = UploadUrlFor(thief, mine);
  EXPECT_EQ(Request("PUT", UploadUrl(own), mine, {{"x-amz-acl", "public-read"}}).status, 403);
  EXPECT_EQ(Request("PUT", UploadUrl(own), mine + mine).status, 403);
  EXPECT_EQ(Request("PUT", UploadUrl(own), mine).status, 200);
}

// The first confirmed copy serves every later task with that content: its uploader's URL,
// still within its lifetime, cannot change it any more.
TEST_F(S3Store, TheKeptCopyIsOutOfReachOfItsUploadUrl) {
  User first = User::SignIn(server_, "s3first");
  User later = User::SignIn(server_, "s3later");
  const std::string content = Bytes(20000, 73);
  const std::string sign = Md5Hex(content);

  int64_t id = 0;
  const json other = UploadUrlFor(first, content, &id);
  ASSERT_EQ(UploadByInstructions(other, sign, content).status, 200);
  first.Ok("file_object_completed", {{"id", id}});
  // Other bytes of the same length through the same URL, after the confirmation.
  std::string forged = content;
  forged[0] ^= 1;
  (void)Request("PUT", UploadUrl(other), forged);

  ojson task = UploadTask(later, "731002", content);
  EXPECT_TRUE(Download(later, task["uuid"], sign) == content);
  // The upload URL lives only as long as its object needs.
  const std::string url = other["upload_url"];
  const size_t at = url.find("X-Amz-Expires=") + 14;
  EXPECT_LT(std::stoll(url.substr(at)), 1800) << url.substr(at, 8);
}

// A confirmation cut short after the store moved the copy to its kept name but before the
// record was written (its process killed, the database restarting): the client's retry, here
// or at another process, finds the kept copy and completes, and the file is the caller's.
TEST_F(S3Store, AConfirmationCutShortAfterTheMoveCompletesOnRetry) {
  User u = User::SignIn(server_, "s3cutshort");
  const std::string content = Bytes(20000, 74);
  const std::string sign = Md5Hex(content);
  int64_t id = 0;
  const json other = UploadUrlFor(u, content, &id);
  ASSERT_EQ(UploadByInstructions(other, sign, content).status, 200);

  // What the interrupted confirmation left: the copy kept and the upload already deleted, no
  // record.
  const std::string key = KeyOf(other);
  auto store = StoreOf(other);
  ASSERT_TRUE(store);
  auto kept = store->Keep(key, sign, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(kept.ok()) << kept.message();
  ASSERT_NE(*kept, key);
  ASSERT_TRUE(store->Remove(key).ok());

  u.Ok("file_object_completed", {{"id", id}});
  ojson task = UploadTask(u, "731003", content);
  EXPECT_TRUE(Download(u, task["uuid"], sign) == content);
}

// The store keeps a copy only of exactly the object the service expects: the copy is made only
// while the upload's ETag is the sign, and its length is checked where it landed. Nothing is
// kept of a missing upload, of other bytes, or of the object at another size than expected.
TEST_F(S3Store, OnlyTheExactObjectIsKept) {
  User u = User::SignIn(server_, "s3exact");
  const std::string content = Bytes(12000, 75);
  const std::string sign = Md5Hex(content);
  const int64_t size = static_cast<int64_t>(content.size());
  std::string forged = content;
  forged[100] ^= 1;
  auto store = StoreOf(UploadUrlFor(u, content));
  ASSERT_TRUE(store);
  const struct {
    const char* what;
    std::string put;  // what the upload's key holds ("": nothing)
    int64_t expected;
    bool kept;
  } cases[] = {
      {"nothing uploaded", "", size, false},
      {"other bytes of the same size", forged, size, false},
      {"the object, another size expected", content, size + 1, false},
      {"the object", content, size, true},
  };
  int n = 0;
  std::vector<std::string> left;
  for (const auto& c : cases) {
    const std::string key = sign + "/" + std::to_string(900000 + n++);
    if (!c.put.empty()) {
      ASSERT_EQ(Request("PUT", store->Url("PUT", key, std::time(nullptr), 60), c.put).status, 200) << c.what;
    }
    auto kept = store->Keep(key, sign, c.expected);
    ASSERT_TRUE(kept.ok()) << c.what << ": " << kept.message();
    EXPECT_EQ(*kept, c.kept ? store->KeptName(key) : "") << c.what;
    // Nothing stays under the kept name unless it is the object.
    auto there = store->Confirm(store->KeptName(key), sign, size);
    ASSERT_TRUE(there.ok()) << there.message();
    EXPECT_EQ(*there, c.kept) << c.what;
    EXPECT_EQ(Request("GET", store->Url("GET", store->KeptName(key), std::time(nullptr), 60)).status,
              c.kept ? 200 : 404)
        << c.what;
    left.push_back(store->KeptName(key));
    left.push_back(key);
  }
  // Removed in one request, those never written included.
  auto removed = store->RemoveAll(left);
  EXPECT_EQ(removed.fault, "");
  EXPECT_EQ(removed.names, left);
  for (const auto& name : left) {
    EXPECT_EQ(Request("GET", store->Url("GET", name, std::time(nullptr), 60)).status, 404) << name;
  }
}

// Other bytes of the object's size sent through its URL are refused at the confirmation; the
// object sent afterwards is kept, and the uploader's own copy is deleted after the answer.
TEST_F(S3Store, ATamperedUploadIsRefusedAndTheUploadersCopyGoesAfterTheAnswer) {
  User u = User::SignIn(server_, "s3tamper");
  const std::string content = Bytes(15000, 76);
  const std::string sign = Md5Hex(content);
  std::string forged = content;
  forged[7] ^= 1;
  int64_t id = 0;
  const json other = UploadUrlFor(u, content, &id);
  auto store = StoreOf(other);
  ASSERT_TRUE(store);
  ASSERT_EQ(Request("PUT", UploadUrl(other), forged).status, 200);
  json refused = u.Call("file_object_completed", {{"id", id}});
  EXPECT_EQ(refused.value("code", 0), 409) << refused.dump();
  auto keptNow = store->Confirm(store->KeptName(KeyOf(other)), sign, static_cast<int64_t>(forged.size()));
  ASSERT_TRUE(keptNow.ok());
  EXPECT_FALSE(*keptNow);

  ASSERT_EQ(UploadByInstructions(other, sign, content).status, 200);
  u.Ok("file_object_completed", {{"id", id}});
  // The upload's key empties soon after the answer.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = Request("GET", store->Url("GET", KeyOf(other), std::time(nullptr), 60)).status == 404;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
  ojson task = UploadTask(u, "731004", content);
  EXPECT_TRUE(Download(u, task["uuid"], sign) == content);
}

// Deletions of uploaders' copies that a stopped process left recorded are finished by the
// cleanup, except where the account has asked for the object again since (a new upload of it
// may be on its way to the same key).
TEST_F(S3Store, RemovalsAStoppedProcessLeftAreFinishedByTheCleanup) {
  ReferenceServer server;
  ASSERT_TRUE(
      server
          .Start(
              {.shardSizeMiB = 1, .uploadForm = "raw", .cleanupInterval = "1s", .extraArgs = {"--pending-grace", "3s"}})
          .ok());
  auto backends = BackendsFromEnvironment(server.dataDir());
  ASSERT_TRUE(backends.ok()) << backends.message();
  server::Db db;
  ASSERT_TRUE((backends->db.empty() ? db.Open(server.dataDir() + "/vantor.db") : db.OpenPostgres(backends->db)).ok());
  User u = User::SignIn(server, "s3left");
  const std::string someKey = KeyOf(UploadUrlFor(u, Bytes(100, 79)));
  const std::string uid = someKey.substr(someKey.find('/') + 1);
  auto store = StoreOf(UploadUrlFor(u, Bytes(100, 79)));
  ASSERT_TRUE(store);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const struct {
    std::string bytes;
    bool askedAgain;
  } left[] = {{Bytes(11000, 77), false}, {Bytes(12000, 78), true}};
  std::vector<ojson> tasks;
  for (const auto& l : left) {
    const std::string sign = Md5Hex(l.bytes);
    tasks.push_back(UploadTask(u, std::to_string(731005 + tasks.size()), l.bytes));
    // What a process stopped right after the answer leaves: the upload's copy, and its row.
    const std::string key = sign + "/" + uid;
    for (int i = 0; i < 100 && Request("GET", store->Url("GET", key, now, 60)).status != 404; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(Request("PUT", store->Url("PUT", key, now, 60), l.bytes).status, 200);
    auto row = db.Prepare("INSERT INTO store_removals(user_id, sign, since) VALUES(?, ?, ?)");
    ASSERT_TRUE(row.ok()) << row.message();
    row->Bind(static_cast<int64_t>(std::stoll(uid)), sign, now - 100);
    ASSERT_TRUE(row->Run().ok());
    if (l.askedAgain) {
      auto hold = db.Prepare("INSERT INTO pending_refs(user_id, sign, touched_at) VALUES(?, ?, ?)");
      ASSERT_TRUE(hold.ok());
      hold->Bind(static_cast<int64_t>(std::stoll(uid)), sign, now + 3600);
      ASSERT_TRUE(hold->Run().ok());
    }
  }
  auto rows = [&](const std::string& sign) {
    auto st = db.Prepare("SELECT COUNT(*) FROM store_removals WHERE sign = ?");
    EXPECT_TRUE(st.ok());
    if (!st) return int64_t{-1};
    st->Bind(sign);
    return st->Step() ? st->Int(0) : int64_t{-1};
  };
  bool done = false;
  for (int i = 0; i < 100 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = rows(Md5Hex(left[0].bytes)) == 0;
  }
  EXPECT_TRUE(done);
  const int64_t later = static_cast<int64_t>(std::time(nullptr));
  EXPECT_EQ(Request("GET", store->Url("GET", Md5Hex(left[0].bytes) + "/" + uid, later, 60)).status, 404);
  // Asked for again since: left to that upload.
  EXPECT_EQ(rows(Md5Hex(left[1].bytes)), 1);
  EXPECT_EQ(Request("GET", store->Url("GET", Md5Hex(left[1].bytes) + "/" + uid, later, 60)).status, 200);
  // The kept copy still serves its task.
  EXPECT_TRUE(Download(u, tasks[0]["uuid"], Md5Hex(left[0].bytes)) == left[0].bytes);
  db.Close();
}

}  // namespace
}  // namespace vt::test
