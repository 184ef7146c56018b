// The client-free road through the whole service: register, prepare a task, send objects by
// both storage forms, complete, list, look inside, download, delete.
#include <gtest/gtest.h>

#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

TEST(ServerSmoke, RegisterUploadListDownloadDelete) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.shardSizeMiB = 1, .uploadForm = "alternate"}).ok());
  User alice = User::SignIn(server, "alice");

  // 2.5 MiB in shards of 1 MiB: three objects, sent raw, multipart, raw.
  const std::string content = Bytes((5u << 20) / 2, 1);
  auto file = FileEntry("docs/report.bin", static_cast<int64_t>(content.size()));
  auto dir = DirEntry("docs");
  auto link = LinkEntry("latest", "docs/report.bin");
  ojson task = alice.Ok("prepare_upload", TaskPayload({file, dir, link}, "/home/u/data", "246810"));
  ASSERT_FALSE(task.empty());
  // The code is the service's own draw, whatever the client proposed.
  const std::string code = task["uuid"];
  EXPECT_TRUE(code.size() == 6 && code >= "100000") << code;
  EXPECT_EQ(task["status"], "processing");
  EXPECT_EQ(task["file_count"], 1);

  UploadedFile up = UploadFile(alice, task, file, content);
  EXPECT_EQ(up.prepared["status"], "processing");
  EXPECT_EQ(up.prepared["shard_size"], 1);
  ASSERT_EQ(up.shards.size(), 3u);
  EXPECT_EQ(up.forms, (std::vector<std::string>{"raw", "multipart", "raw"}));
  EXPECT_EQ(StoredObjects(server.dataDir()).size(), 3u);
  alice.Ok("task_completed", {{"id", task["id"]}});

  ojson list = alice.Ok("list_task", TaskFilter());
  ASSERT_EQ(list["count"], 1);
  EXPECT_EQ(list["records"][0]["uuid"], code);
  EXPECT_EQ(list["records"][0]["status"], "completed");

  ojson detail = alice.Ok("task_detail", FilesFilter(code));
  ASSERT_EQ(detail["count"], 3);
  const auto& f = detail["records"][0];
  EXPECT_EQ(f["name"], "docs/report.bin");
  EXPECT_EQ(f["status"], "completed");
  EXPECT_EQ(f["sign"], Md5Hex(content));
  EXPECT_EQ(f["shard"], ojson(up.shards));
  EXPECT_EQ(detail["records"][1]["dir"], true);
  EXPECT_EQ(detail["records"][2]["other"]["target"], "docs/report.bin");

  // Download every object and put the file back together.
  std::string rebuilt;
  for (const auto& sign : up.shards) {
    ojson obj = alice.Ok("download_file_object", {{"sign", sign}, {"storage_id", f["storage_id"]}});
    HttpResult r = DownloadByInstructions(json::parse(obj["other"].dump()));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(static_cast<int64_t>(r.body.size()), obj["size"].get<int64_t>());
    rebuilt += r.body;
  }
  EXPECT_EQ(rebuilt, content);

  alice.Ok("delete_task", {{"id", task["id"]}});
  EXPECT_EQ(alice.Ok("list_task", TaskFilter())["count"], 0);
  EXPECT_TRUE(StoredObjects(server.dataDir()).empty());

  // The request log has one line per request and never a token or password.
  const std::string log = server.LogText();
  EXPECT_NE(log.find("action=prepare_upload "), std::string::npos);
  EXPECT_EQ(log.find(alice.token()), std::string::npos);
  EXPECT_EQ(log.find("pw-alice"), std::string::npos);
  EXPECT_EQ(log.find("vt-signature"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace vt::test
