// The whole upload against the reference service: real envelope, real storage, faults.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/service_client.h"
#include "base/log.h"
#include "tests/server/server_fixture.h"
#include "tests/support/retry_policy.h"
#include "tests/support/test_support.h"
#include "upload/pipeline.h"
#include "upload/scan.h"
#include "utils/md5.h"

namespace vt::upload {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs complete upload jobs through a real service client against a reference server and judges
// them by the events a fake shell receives and by the entries the server reports. The fixture
// starts the server, registers a user, stores the token in the configuration and lays out a small
// tree. Upload then scans that tree, runs the job and returns its task code. Each test uploads
// twice, so the second run depends on what the first left on the server.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class ServiceUpload : public ::testing::Test {
 protected:
  test::FiveRetries retries;
  void SetUp() override {
    ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
    auto token = server.Register("uploader", "pw-123456");
    ASSERT_TRUE(token.ok()) << token.message();
    AppConfig c = config.Get();
    c.username = "uploader";
    c.token = *token;
    config.Replace(c);
    api::ServiceClientOptions opts;
    opts.wait = [](std::chrono::milliseconds) { return true; };
    client = std::make_unique<api::ServiceClient>(
        config, [this] { return server.baseUrl(); }, [] { return std::string("uploader"); }, opts);
    WriteFile(dir.Sub("d/big.bin"), Pattern(2 * 1048576 + 512 * 1024));
    WriteFile(dir.Sub("d/empty"), "");
    WriteFile(dir.Sub("d/sub/note.txt"), "hello service");
    fs::create_symlink("sub/note.txt", dir.Sub("d/link"));
  }

  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // Each byte depends only on its index, so equal lengths give equal files, a shorter file is a
    // prefix of a longer one, and the shards of big.bin differ from each other.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
  }

  // Runs one job over the fixture tree; returns the task code.
  std::string Upload(test::FakeShell& shell) {
    GetFileTreeRequest r;
    r.paths = std::vector<std::string>{dir.Sub("d")};
    auto tree = GetFileTree(r);
    EXPECT_TRUE(tree.ok());
    UploadEnv env;
    env.requester = client.get();
    env.events = &shell;
    env.retryWait = [](std::chrono::milliseconds) { return true; };
    UploadSystemUserInfo sys;
    sys.osName = "linux";
    sys.sep = "/";
    RunUploadJob(env, sys, json::array({json(ToJson(*tree))}));
    auto done = shell.EventsNamed("task-completed");
    return done.empty() ? "" : done[0].args[0].get<std::string>();
  }

  json Entries(const std::string& uuid) {
    auto reply = server.Call(
        "task_detail", {{"uuid", uuid}, {"name", ""}, {"file_type", ""}, {"status", ""}, {"page", 1}, {"limit", 100}},
        "uploader", config.Get().token);
    EXPECT_TRUE(reply.ok());
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so a
    // failed reply has to be left behind here.
    if (!reply.ok()) return json();
    EXPECT_EQ((*reply)["code"], 0) << reply->dump();
    // The data field is a string that itself holds JSON, hence the second parse. With exceptions
    // off, bad text gives a discarded value.
    return json::parse((*reply)["data"].get<std::string>(), nullptr, false);
  }

  // Shard progress events carry two arguments, the file and the shard. An event with one argument
  // reports a file settled as a whole.
  static size_t SingleArgEvents(test::FakeShell& shell) {
    size_t n = 0;
    for (const auto& e : shell.EventsNamed("reader-with-progress")) n += e.args.size() == 1 ? 1 : 0;
    return n;
  }

  test::ReferenceServer server;
  test::TempDir dir;
  test::TempDir home;
  ConfigStore config{home.Sub("config")};
  // Declared last and so destroyed first, because its address callback reads server.
  std::unique_ptr<api::ServiceClient> client;
};

TEST_F(ServiceUpload, UploadThenInstantUploadOfTheSameContent) {
  test::FakeShell first;
  std::string uuid = Upload(first);
  ASSERT_FALSE(uuid.empty());
  for (const auto& e : first.EventsNamed("api-error")) ADD_FAILURE() << e.args.dump();
  json entries = Entries(uuid);
  EXPECT_NE(entries.dump().find("big.bin"), std::string::npos);
  EXPECT_NE(entries.dump().find("sub/note.txt"), std::string::npos);
  EXPECT_NE(entries.dump().find("\"link\""), std::string::npos);
  // Every file reached 100 percent.
  std::map<std::string, int64_t> percent;
  for (const auto& e : first.EventsNamed("reader-with-progress")) percent[e.args[0]["name"]] = e.args[0]["percent"];
  EXPECT_EQ(percent["big.bin"], 100);
  EXPECT_EQ(percent["sub/note.txt"], 100);
  // The big file's shards went several at once yet reached the service in order, so it was checked
  // by the digest kept as they arrived; objects are registered on receipt here, so none was
  // reported on its own. (A request's log line follows its answer: waited for a little.) An S3
  // store takes the bytes itself: the service neither sees them arrive nor registers them then.
  if (std::getenv("VT_TEST_S3_ENDPOINT") == nullptr) {
    std::string log;
    for (int i = 0; i < 200 && log.find("digest=running") == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = server.LogText();
    }
    EXPECT_NE(log.find("digest=running"), std::string::npos);
    EXPECT_EQ(log.find("action=file_object_completed"), std::string::npos);
  }

  // The same content again: the service holds every file, nothing goes to storage.
  test::FakeShell second;
  std::string again = Upload(second);
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, uuid);
  EXPECT_TRUE(second.EventsNamed("api-error").empty());
  EXPECT_GE(SingleArgEvents(second), 2u) << "whole files recognised by their sign";
  for (const auto& e : second.EventsNamed("reader-with-progress")) {
    EXPECT_EQ(e.args.size(), 1u) << "no shard was sent: " << e.args[0]["name"];
  }
}

TEST_F(ServiceUpload, StorageRefusalFailsOneEntryAndResetsAreRetried) {
  ASSERT_TRUE(server.SetFaults({{"storage_status", 403}, {"count", 1}, {"target", "upload"}}).ok());
  test::FakeShell shell;
  EXPECT_TRUE(Upload(shell).empty()) << "a task with a failed entry offers no code";
  auto errors = shell.EventsNamed("api-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].args[0].get<std::string>().rfind("上传文件失败: ", 0), 0u);
  // The job went on to the end and left the task unfinished on the service.
  auto ended = shell.EventsNamed("upload-unfinished");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].args[0]["failed"], 1);
  const std::string code = ended[0].args[0]["task_uuid"];
  auto listed = server.Call(
      "list_task", {{"path", ""}, {"uuid", code}, {"status", ""}, {"exact_uuid", true}, {"page", 1}, {"limit", 1}},
      "uploader", config.Get().token);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(json::parse((*listed)["data"].get<std::string>())["records"][0]["status"], "unfinished");

  ASSERT_TRUE(server.ResetFaults().ok());
  WriteFile(dir.Sub("d/sub/note.txt"), "changed content, sent again");
  WriteFile(dir.Sub("d/big.bin"), Pattern(2 * 1048576 + 7));
  // A request sent over a kept connection that dies before any reply is sent once more by
  // libcurl itself, on a fresh connection; only a reset there reaches the retry rule. Up to four
  // shards go out at once, each maybe over a kept connection: two resets could each meet another
  // shard's first attempt and never reach the rule (the rare failure under load). Until a retry is
  // made, only those first attempts can take a reset silently, so the fifth reset at the latest
  // reaches the rule.
  ASSERT_TRUE(server.SetFaults({{"reset_mid_body", 5}, {"reset_target", "upload"}}).ok());
  test::FakeShell retried;
  log::Capture cap;
  ASSERT_FALSE(Upload(retried).empty());
  EXPECT_TRUE(cap.HasSubstring("upload FileObjects retry 1/5 signature: ")) << "the reset was retried";
  for (const auto& e : retried.EventsNamed("api-error")) ADD_FAILURE() << e.args.dump();
}

}  // namespace
}  // namespace vt::upload
