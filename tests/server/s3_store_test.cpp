// Attacks on the S3 store through the URLs the service hands out, against a real store: runs
// when VT_TEST_S3_ENDPOINT names one (scripts/services/backends-test.sh starts a Ceph RGW with
// an upload-only user and exports it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

  // What the interrupted confirmation left: the copy moved, no record.
  const std::string url = UploadUrl(other);
  const size_t keyStart = endpoint_.size() + 1 + Bucket(other).size() + 1;
  const std::string key = url.substr(keyStart, url.find('?') - keyStart);
  auto where = server::ParseS3Location("s3://" + Bucket(other) + "?endpoint=" + endpoint_);
  auto creds = server::S3ObjectStore::CredentialsFromEnvironment();
  ASSERT_TRUE(where.ok() && creds.ok());
  server::S3ObjectStore store(*where, *creds);
  auto kept = store.Keep(key, sign, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(kept.ok()) << kept.message();
  ASSERT_NE(*kept, key);

  u.Ok("file_object_completed", {{"id", id}});
  ojson task = UploadTask(u, "731003", content);
  EXPECT_TRUE(Download(u, task["uuid"], sign) == content);
}

}  // namespace
}  // namespace vt::test
