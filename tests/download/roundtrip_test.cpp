// Round trips through the reference service: a tree is uploaded with the upload pipeline and
// downloaded again, whole and file by file; the result must match byte for byte, mode for mode,
// link for link (and owner for owner when the test may change owners).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "api/service_client.h"
#include "base/log.h"
#include "base/constants.h"
#include "download/downloader.h"
#include "download/task_queries.h"
#include "tests/server/server_fixture.h"
#include "tests/support/test_support.h"
#include "upload/pipeline.h"
#include "upload/scan.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

void Write(const std::string& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What a tree holds, entry by entry: kind, permission bits, owner, content or link text.
struct Node {
  char kind = '?';
  unsigned perm = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string data;
  bool operator==(const Node&) const = default;
};

void PrintTo(const Node& n, std::ostream* os) {
  *os << n.kind << " " << std::oct << n.perm << std::dec << " " << n.uid << ":" << n.gid << " " << n.data.size()
      << " bytes" << (n.kind == 'l' ? " -> " + n.data : "");
}

std::map<std::string, Node> Snapshot(const std::string& root, bool withModes, bool withOwners) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    Node n;
    if (S_ISDIR(st.st_mode)) n.kind = 'd';
    else if (S_ISLNK(st.st_mode)) {
      n.kind = 'l';
      n.data = fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      n.kind = 'f';
      n.data = Slurp(it->path().string());
    }
    if (withModes && n.kind != 'l') n.perm = st.st_mode & 07777;
    if (withOwners) {
      n.uid = st.st_uid;
      n.gid = st.st_gid;
    }
    out[rel] = n;
  }
  return out;
}

UploadSystemUserInfo LocalMachine() {
  UploadSystemUserInfo m;
  m.sep = "/";
  m.osName = kOsName;
  m.arch = kArchName;
  m.uid = std::to_string(::getuid());
  m.gid = std::to_string(::getgid());
  return m;
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
    auto token = server.Register("roundtrip", "pw-123456");
    ASSERT_TRUE(token.ok()) << token.message();
    AppConfig c = config.Get();
    c.username = "roundtrip";
    c.token = *token;
    config.Replace(c);
    api::ServiceClientOptions opts;
    opts.wait = [](std::chrono::seconds) {};
    client = std::make_unique<api::ServiceClient>(
        config, [this] { return server.baseUrl(); }, [] { return std::string("roundtrip"); }, opts);
    DownloaderOptions dopts;
    dopts.cacheDir = cache.path();
    dopts.retryWait = [](int) { return true; };
    downloader = std::make_unique<Downloader>(*client, config, dopts);
    shell.EventsOn("StartDownloadTaskFile", [this](const json& args) {
      DownloadTaskFileRequest req;
      (void)FromJson(args[0], req);
      downloader->HandleDownload(shell, req, LocalMachine());
    });
    BuildTree();
  }
  void TearDown() override {
    if (downloader) downloader->JoinWorkers();
    shell.JoinListeners();
  }

  void BuildTree() {
    const std::string t = src.Sub("tree");
    const std::string shared = Pattern(1536 * 1024, 1);  // a shard and a half, twice
    const std::string half = Pattern(1 << 20, 2);
    fs::create_directories(t + "/a/b/c");
    fs::create_directories(t + "/empty-dir");
    fs::create_directories(t + "/sgid");
    Write(t + "/sgid/file", "in a set-group-id directory", 0640);
    Write(t + "/empty.txt", "", 0600);
    Write(t + "/multi.bin", Pattern(2 * 1048576 + 512 * 1024, 3), 0644);
    Write(t + "/dup1.bin", shared, 0644);
    Write(t + "/a/dup2.bin", shared, 0444);
    Write(t + "/halves.bin", half + half, 0644);
    Write(t + "/a/b/c/deep.txt", "deep inside", 0644);
    Write(t + "/exec.sh", "#!/bin/sh\necho hi\n", 0755);
    Write(t + "/setuid-file", "pretend program", 04755);
    fs::create_symlink("a/b/c/deep.txt", t + "/rel-link");
    fs::create_symlink("../multi.bin", t + "/a/up-link");
    fs::create_symlink("/etc/hostname", t + "/abs-link");
    fs::create_symlink("does/not/exist", t + "/dangling");
    ::chmod((t + "/a").c_str(), 0750);
    ::chmod((t + "/a/b/c").c_str(), 0700);
    ::chmod((t + "/empty-dir").c_str(), 0700);
    ::chmod((t + "/sgid").c_str(), 02775);
    if (::geteuid() == 0) {
      ::lchown((t + "/a/dup2.bin").c_str(), 1234, 2345);
      ::lchown((t + "/rel-link").c_str(), 1234, 2345);
      ::lchown((t + "/empty-dir").c_str(), 4321, 5432);
    }
  }

  std::string Upload() {
    GetFileTreeRequest r;
    r.paths = std::vector<std::string>{src.Sub("tree")};
    auto tree = upload::GetFileTree(r);
    EXPECT_TRUE(tree.ok());
    test::FakeShell upShell;
    upload::UploadEnv env;
    env.requester = client.get();
    env.events = &upShell;
    env.retryWait = [](int) {};
    upload::RunUploadJob(env, LocalMachine(), json::array({json(ToJson(*tree))}));
    for (const auto& e : upShell.EventsNamed("api-error")) ADD_FAILURE() << "upload: " << e.args.dump();
    auto done = upShell.EventsNamed("task-completed");
    return done.empty() ? "" : done[0].args[0].get<std::string>();
  }

  json CompletedEvent(size_t n) {
    EXPECT_TRUE(shell.WaitFor("download-completed", n, 60000));
    auto all = shell.EventsNamed("download-completed");
    return all.size() >= n ? all[n - 1].args[0] : json();
  }

  test::ReferenceServer server;
  test::TempDir src;
  test::TempDir dst;
  test::TempDir home;
  test::TempDir cache;
  ConfigStore config{home.Sub("config")};
  std::unique_ptr<api::ServiceClient> client;
  test::FakeShell shell;
  std::unique_ptr<Downloader> downloader;
};

TEST_F(RoundTrip, WholeTaskSingleFilesAndACrossSystemPlan) {
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  const bool root = ::geteuid() == 0;

  // The whole task: identical bytes, modes, links (and owners when allowed).
  StartDownloadTaskResponse r = downloader->StartDownloadTaskWithPath(shell, uuid, dst.Sub("whole"), false);
  ASSERT_TRUE(r.success) << r.message;
  json done = CompletedEvent(1);
  EXPECT_EQ(done["failedFiles"], 0) << done.dump();
  for (const auto& e : shell.EventsNamed("api-error")) ADD_FAILURE() << "download: " << e.args.dump();
  EXPECT_EQ(Snapshot(dst.Sub("whole/tree"), true, root), Snapshot(src.Sub("tree"), true, root));
  EXPECT_TRUE(fs::is_empty(cache.path())) << "cached copies of shared objects are gone";

  // The same again: every file is already there and left as it is.
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.Sub("whole"), false).success);
  EXPECT_EQ(CompletedEvent(2)["failedFiles"], 0);
  EXPECT_EQ(Snapshot(dst.Sub("whole/tree"), true, root), Snapshot(src.Sub("tree"), true, root));

  // Single files land directly in the save directory.
  TaskFilesFilter f;
  f.uuid = uuid;
  f.pagination = {1, 1000};
  auto entries = ViewTaskFiles(*client, f);
  ASSERT_TRUE(entries.ok()) << entries.message();
  TaskFilter tf;
  tf.uuid = uuid;
  tf.exactUuid = true;
  tf.pagination = {1, 1};
  auto task = GetTaskList(*client, tf);
  ASSERT_TRUE(task.ok());
  size_t n = 2;
  for (const auto& e : *entries->records) {
    if (e.name != "a/b/c/deep.txt" && e.name != "multi.bin" && e.name != "empty.txt") continue;
    DownloadTaskFileRequest one;
    one.task = task->records->front();
    one.files = std::vector<UploadTaskFile>{e};
    one.savePath = dst.Sub("single");
    (void)downloader->StartDownloadTaskFile(shell, one);
    EXPECT_EQ(CompletedEvent(++n)["failedFiles"], 0) << e.name;
  }
  EXPECT_EQ(Slurp(dst.Sub("single/deep.txt")), "deep inside");
  EXPECT_EQ(Slurp(dst.Sub("single/multi.bin")), Slurp(src.Sub("tree/multi.bin")));
  EXPECT_TRUE(fs::exists(dst.Sub("single/empty.txt")));
  struct stat st {};
  ASSERT_EQ(::stat(dst.Sub("single/empty.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same entries as a machine with backslashes and another system would have recorded them:
  // names are converted, nothing of modes or owners is restored.
  DownloadTaskFileRequest cross;
  cross.task = task->records->front();
  cross.task.other.sep = "\\";
  cross.task.other.osName = "windows";
  cross.task.path = "C:\\Users\\someone\\tree";
  std::vector<UploadTaskFile> converted = *entries->records;
  for (auto& e : converted) {
    for (auto& c : e.name)
      if (c == '/') c = '\\';
  }
  cross.files = converted;
  cross.savePath = dst.Sub("cross");
  (void)downloader->StartDownloadTaskFile(shell, cross);
  EXPECT_EQ(CompletedEvent(++n)["failedFiles"], 0);
  auto want = Snapshot(src.Sub("tree"), false, false);
  EXPECT_EQ(Snapshot(dst.Sub("cross/tree"), false, false), want);
  ASSERT_EQ(::stat(dst.Sub("cross/tree/setuid-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "no recorded mode is applied across systems";
}

TEST_F(RoundTrip, StorageFaultsOfTheService) {
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  TaskFilesFilter f;
  f.uuid = uuid;
  f.name = "multi.bin";
  f.pagination = {1, 100};
  auto found = ViewTaskFiles(*client, f);
  ASSERT_TRUE(found.ok());
  UploadTaskFile entry;
  for (const auto& e : *found->records)
    if (e.name == "multi.bin") entry = e;
  ASSERT_EQ(entry.name, "multi.bin");
  TaskFilter tf;
  tf.uuid = uuid;
  tf.exactUuid = true;
  tf.pagination = {1, 1};
  auto task = GetTaskList(*client, tf);
  ASSERT_TRUE(task.ok());
  DownloadTaskFileRequest one;
  one.task = task->records->front();
  one.files = std::vector<UploadTaskFile>{entry};
  const std::string want = Slurp(src.Sub("tree/multi.bin"));

  struct Case {
    const char* what;
    json faults;
    bool ok;
  };
  const Case cases[] = {
      {"a reset mid-body is retried", {{"reset_mid_body", 1}, {"reset_target", "download"}}, true},
      {"corrupted bytes fail the object check", {{"corrupt_download", 1}}, false},
      {"an error page fails the object check", {{"storage_status", 404}, {"count", 1}, {"target", "download"}}, false},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    log::Capture cap;
    ASSERT_TRUE(server.ResetFaults().ok());
    ASSERT_TRUE(server.SetFaults(c.faults).ok()) << c.what;
    one.savePath = dst.Sub(std::to_string(n));
    (void)downloader->StartDownloadTaskFile(shell, one);
    json done = CompletedEvent(++n);
    EXPECT_EQ(done["failedFiles"], c.ok ? 0 : 1) << c.what;
    if (c.ok) {
      EXPECT_TRUE(Slurp(one.savePath + "/multi.bin") == want) << c.what;
      EXPECT_TRUE(cap.HasSubstring("download Shard retry 1/5 signature: ")) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(one.savePath + "/multi.bin")) << c.what;
      auto errors = shell.EventsNamed("api-error");
      ASSERT_FALSE(errors.empty()) << c.what;
      const std::string text = errors.back().args[0].get<std::string>();
      EXPECT_EQ(text.rfind("下载分片文件 ", 0), 0u) << text;
      EXPECT_NE(text.find(" 校验失败"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vt
