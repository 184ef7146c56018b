// Uploads that are never reported: once their holds are past the grace, the collection removes
// what they left (the bytes, or each account's copy in a remote store) and releases the holds,
// while whatever a task still uses stays.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

// Prepares one object for `u` and sends its bytes; the instructions used.
json SendUnreported(const User& u, const std::string& bytes, int64_t& objectId) {
  ojson obj = u.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex(bytes), static_cast<int64_t>(bytes.size())));
  objectId = obj.value("id", int64_t{0});
  json other = json::parse(obj["other"].dump());
  HttpResult r = UploadByInstructions(other, Md5Hex(bytes), bytes);
  EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
  return other;
}

TEST(UploadSweep, UnreportedUploadsAreCollectedAfterTheirGrace) {
  ReferenceServer server;
  ASSERT_TRUE(
      server
          .Start(
              {.shardSizeMiB = 1, .uploadForm = "raw", .cleanupInterval = "1s", .extraArgs = {"--pending-grace", "3s"}})
          .ok());
  User u = User::SignIn(server, "una");
  User v = User::SignIn(server, "vic");
  // Kept: a file completed in a live task.
  const std::string kept = Bytes(70000, 81);
  auto f = FileEntry("kept.bin", static_cast<int64_t>(kept.size()));
  ojson t = u.Ok("prepare_upload", TaskPayload({f}, "/p", "950001"));
  UploadFile(u, t, f, kept);
  // Never reported: an object prepared and never sent, and the same bytes sent by two accounts
  // (one reports the object, neither a file). The unsent one is held first, so that the sweep
  // that takes the later holds has taken it too (with a store far away, the sends take a while).
  const std::string lost = Bytes(80000, 82), never = Bytes(90000, 83);
  int64_t lostByU = 0, lostByV = 0;
  const int64_t neverId =
      u.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex(never), static_cast<int64_t>(never.size())))
          .value("id", int64_t{0});
  const json copyU = SendUnreported(u, lost, lostByU);
  const json copyV = SendUnreported(v, lost, lostByV);
  v.Ok("file_object_completed", {{"id", lostByV}});
  ASSERT_TRUE(CopyExists(server, copyU, Md5Hex(lost)));

  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gone = !CopyExists(server, copyU, Md5Hex(lost)) && !CopyExists(server, copyV, Md5Hex(lost));
  }
  EXPECT_TRUE(gone) << "unreported copies are still stored";
  // The holds are gone with them: reporting now is refused, and the content is asked for again.
  EXPECT_NE(u.Code("file_object_completed", {{"id", lostByU}}), 0);
  EXPECT_NE(v.Code("file_object_completed", {{"id", lostByV}}), 0);
  EXPECT_EQ(u.Code("file_object_completed", {{"id", neverId}}), 404);
  EXPECT_EQ(
      v.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex(lost), static_cast<int64_t>(lost.size())))["status"],
      "processing");
  // The task's object stays, with its bytes.
  ojson o = u.Ok("download_file_object", ShardPayload(Md5Hex(kept), 0));
  HttpResult r = DownloadByInstructions(json::parse(o["other"].dump()));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.body == kept);
  EXPECT_EQ(server.LogText().find("vantor-server: collect"), std::string::npos) << server.LogText();
}

// The report of an object sent a while ago renews the sender's hold: the grace runs from the
// report, not from the object's preparation.
TEST(UploadSweep, AReportRenewsTheHoldOfAnObjectSentAWhileAgo) {
  ReferenceServer server;
  ASSERT_TRUE(
      server
          .Start(
              {.shardSizeMiB = 1, .uploadForm = "raw", .cleanupInterval = "1s", .extraArgs = {"--pending-grace", "8s"}})
          .ok());
  User u = User::SignIn(server, "rena");
  const auto sentAt = std::chrono::steady_clock::now();
  const std::string bytes = Bytes(60000, 84);
  int64_t id = 0;
  SendUnreported(u, bytes, id);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  u.Ok("file_object_completed", {{"id", id}});
  // Past the grace counted from the preparation, within the one counted from the report.
  std::this_thread::sleep_until(sentAt + std::chrono::seconds(11));
  // Collected with its hold, the object would be unknown now (its record goes with the bytes).
  EXPECT_EQ(u.Code("file_object_completed", {{"id", id}}), 0) << "the renewed hold was collected";
}

}  // namespace
}  // namespace vt::test
