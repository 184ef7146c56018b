// The look before an upload against the reference service: what the caller sent itself counts as
// held, content another account sent does not (and the action tells nothing about it), a changed
// file is to be sent, and a service without the action leaves the answer unknown.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/service_client.h"
#include "tests/server/server_fixture.h"
#include "tests/server/signed_in_client.h"
#include "tests/support/test_support.h"
#include "upload/dry_run.h"
#include "upload/pipeline.h"
#include "upload/scan.h"
#include "utils/md5.h"

namespace vt::upload {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replaces a file that already exists. The temporary stream is closed at the end of the statement,
// so the bytes are in place before a scan can follow.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Two accounts signed in to one service, each with its own config, and one folder of three files
// that either can preview or upload. Because both scan the same folder, a difference between their
// answers comes from the account and not from the content.
class DryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // With shards of 1 MiB, big.bin (2101248 bytes) takes three: two full ones and a last one of
    // 4096 bytes. A failed assertion in here keeps the test body from running.
    ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
    auto a = test::SignedInClient(server, aliceConfig, "alice");
    ASSERT_TRUE(a.ok()) << a.message();
    alice = std::move(*a);
    auto b = test::SignedInClient(server, bobConfig, "bob");
    ASSERT_TRUE(b.ok()) << b.message();
    bob = std::move(*b);
    WriteFile(dir.Sub("d/big.bin"), test::Pattern(2 * 1048576 + 4096, 3));
    WriteFile(dir.Sub("d/note.txt"), "hello service");
    WriteFile(dir.Sub("d/empty"), "");
  }

  // Reads the folder anew on each call, so a file rewritten between two previews is seen with its
  // new state.
  FileTree Scan() {
    GetFileTreeRequest r;
    r.paths = std::vector<std::string>{dir.Sub("d")};
    auto tree = GetFileTree(r);
    EXPECT_TRUE(tree.ok());
    return tree.ok() ? *tree : FileTree{};
  }

  // Runs a whole upload job before returning. The retry wait returns at once, so a retry costs no
  // time. The final assertion matters to the callers: without a completed task the service might
  // hold nothing for this account, and the previews after it would prove little.
  void UploadAs(api::ServiceClient& client) {
    test::FakeShell shell;
    UploadEnv env;
    env.requester = &client;
    env.events = &shell;
    env.retryWait = [](std::chrono::milliseconds) { return true; };
    UploadSystemUserInfo sys;
    sys.osName = "linux";
    sys.sep = "/";
    RunUploadJob(env, sys, json::array({json(ToJson(Scan()))}));
    ASSERT_EQ(shell.EventsNamed("task-completed").size(), 1u);
  }

  // Returns the service's raw reply, so that a refusal can be read from its "code". A failed call
  // returns null, which matches none of the codes the tests expect.
  json Ask(const std::string& user, const std::string& token, const json& files) {
    auto reply = server.Call("reusable_files", {{"files", files}}, user, token);
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? *reply : json();
  }

  // Members are destroyed in reverse order, so the clients go before the config stores and the
  // server they were made with.
  test::ReferenceServer server;
  test::TempDir home;
  test::TempDir dir;
  ConfigStore aliceConfig{home.Sub("alice.json")};
  ConfigStore bobConfig{home.Sub("bob.json")};
  std::unique_ptr<api::ServiceClient> alice;
  std::unique_ptr<api::ServiceClient> bob;
};

TEST_F(DryRun, OnlyWhatTheCallerSentItselfCountsAsHeld) {
  // The sizes of big.bin, note.txt (13 bytes) and the empty file: 2101261 bytes together.
  const int64_t total = 2 * 1048576 + 4096 + 13;
  auto before = PreviewUpload(*alice, Scan());
  ASSERT_TRUE(before.ok()) << before.message();
  EXPECT_TRUE(before->known);
  EXPECT_EQ(before->files, 3);
  EXPECT_EQ(before->totalSize, total);
  EXPECT_EQ(before->sendSize, total);

  UploadAs(*alice);
  auto mine = PreviewUpload(*alice, Scan());
  ASSERT_TRUE(mine.ok()) << mine.message();
  EXPECT_TRUE(mine->known);
  EXPECT_EQ(mine->heldFiles, 2);  // the empty file has nothing to hold
  EXPECT_EQ(mine->heldSize, total);
  EXPECT_EQ(mine->sendSize, 0);
  // The text shows 2101261 bytes as 2 MB, too coarse to reveal a missing small file; the exact
  // sizes above cover that.
  EXPECT_EQ(mine->text, "即将上传 3 个文件，总大小 2 MB，其中 0 B 需要上传");

  // Bob has none of it, though the service stores every byte of it.
  auto his = PreviewUpload(*bob, Scan());
  ASSERT_TRUE(his.ok()) << his.message();
  EXPECT_TRUE(his->known);
  EXPECT_EQ(his->heldFiles, 0);
  EXPECT_EQ(his->sendSize, total);
  EXPECT_EQ(his->text, "即将上传 3 个文件，总大小 2 MB，其中 2 MB 需要上传");

  // A changed file is to be sent again.
  WriteFile(dir.Sub("d/note.txt"), "hello servicf");
  // The new text is 13 bytes long like the old one, so size alone cannot show the change. big.bin
  // is still held, which leaves one held file and 13 bytes to send.
  auto changed = PreviewUpload(*alice, Scan());
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->heldFiles, 1);
  EXPECT_EQ(changed->sendSize, 13);
}

TEST_F(DryRun, TheActionAnswersOnlyForTheCallersOwnContentAndChecksItsInput) {
  UploadAs(*alice);
  const std::string sign = Md5Hex("hello service");
  // One pair as uploaded, the same sign with a size one byte off, and a sign that was never sent.
  // Only the first may be reusable, since sign and size must both match.
  const json asked = json::array(
      {{{"sign", sign}, {"size", 13}}, {{"sign", sign}, {"size", 14}}, {{"sign", Md5Hex("never sent")}, {"size", 10}}});
  auto byAlice = Ask("alice", aliceConfig.Get().token, asked);
  ASSERT_EQ(byAlice["code"], 0) << byAlice.dump();
  // The reply's "data" is itself JSON text and has to be parsed a second time.
  json a = json::parse(byAlice["data"].get<std::string>());
  ASSERT_EQ(a["files"].size(), 3u);
  EXPECT_EQ(a["files"][0]["reusable"], true);
  EXPECT_EQ(a["files"][1]["reusable"], false);
  EXPECT_EQ(a["files"][2]["reusable"], false);

  // Another account learns nothing: the same answer as for content nobody sent.
  auto byBob = Ask("bob", bobConfig.Get().token, asked);
  ASSERT_EQ(byBob["code"], 0) << byBob.dump();
  json b = json::parse(byBob["data"].get<std::string>());
  for (const auto& f : b["files"]) EXPECT_EQ(f["reusable"], false) << b.dump();

  // In turn: not a list, a sign that is no digest, a negative size, and an entry that is not an
  // object.
  for (const json& bad : {json("x"), json::array({{{"sign", "../x"}, {"size", 1}}}),
                          json::array({{{"sign", sign}, {"size", -1}}}), json::array({1})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(Ask("bob", bobConfig.Get().token, bad)["code"], 400);
  }
  json tooMany = json::array();
  // The same pair was accepted from this account above, so the refusal can only come from the
  // number of entries.
  for (int i = 0; i < 6001; ++i) tooMany.push_back({{"sign", sign}, {"size", 13}});
  EXPECT_EQ(Ask("bob", bobConfig.Get().token, tooMany)["code"], 400);
}

TEST_F(DryRun, ItsDigestPassIsKeptForTheUploadThatFollows) {
  DigestCache cache(home.Sub("digests.db"));
  auto p = PreviewUpload(*alice, Scan(), &cache);
  ASSERT_TRUE(p.ok()) << p.message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("d/big.bin").c_str(), &st), 0);
  // Nothing was uploaded, so an entry found here was stored by the preview. The lookup goes by the
  // file's stamp, and so works only while the file stays untouched after the scan.
  auto kept = cache.Find(FileStampOf(st));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->fileSign, Md5Hex(test::Pattern(2 * 1048576 + 4096, 3)));
  EXPECT_FALSE(kept->shardSigns.empty());
}

// A service that knows nothing of the action.
class OlderService : public api::Requester {
 public:
  Result<std::string> SendRequest(const std::string& action, const std::string&) override {
    return Error("未知操作: " + action);
  }
};

TEST_F(DryRun, AServiceWithoutTheActionLeavesItUnknown) {
  OlderService older;
  // The failed request does not fail the preview: it still succeeds, marks the answer as unknown
  // and counts all three files as to be sent.
  auto p = PreviewUpload(older, Scan());
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_FALSE(p->known);
  EXPECT_EQ(p->sendFiles, 3);
  EXPECT_NE(p->text.find("需要上传的大小未知"), std::string::npos) << p->text;
}

}  // namespace
}  // namespace vt::upload
