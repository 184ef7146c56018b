// The client's own download code against two service processes over one PostgreSQL database
// and one object store (S3 when VT_TEST_S3_ENDPOINT is set): every service call goes to the
// other process than the one before, and every file comes back whole. Runs when VT_TEST_PG_URL
// is set (scripts/services/backends-test.sh).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/service_client.h"
#include "base/constants.h"
#include "config/app_config.h"
#include "download/downloader.h"
#include "tests/server/test_util.h"
#include "tests/support/test_support.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SharedBackendsDownload, TheClientDownloadsThroughBothProcessesInTurn) {
  const char* pg = std::getenv("VT_TEST_PG_URL");
  if (!pg || !*pg) GTEST_SKIP() << "VT_TEST_PG_URL is not set";
  TempDir work, home, cache, journals, dst;
  auto backends = BackendsFromEnvironment(work.Sub("data"));
  ASSERT_TRUE(backends.ok()) << backends.message();
  ReferenceServerOptions opts{.shardSizeMiB = 1, .uploadForm = "raw", .dataDir = work.Sub("data")};
  opts.db = backends->db;
  opts.objectStore = backends->objectStore;
  ReferenceServer a, b;
  ASSERT_TRUE(a.Start(opts).ok());
  ASSERT_TRUE(b.Start(opts).ok());

  // Uploaded file by file through both processes; a reader of another account downloads it.
  User owner = User::SignIn(a, "jade");
  User ownerB(b, owner.name(), owner.token());
  std::vector<std::pair<std::string, std::string>> files = {
      {"small.txt", "a few bytes"}, {"mid.bin", Bytes(70000, 51)}, {"big.bin", Bytes((3 << 20) + 12345, 52)}};
  std::vector<UploadTaskFile> entries;
  for (const auto& [name, bytes] : files) entries.push_back(FileEntry(name, static_cast<int64_t>(bytes.size())));
  ojson task = owner.Ok("prepare_upload", TaskPayload(entries, "/home/u/data", "962001"));
  ASSERT_FALSE(task.empty());
  for (size_t i = 0; i < files.size(); ++i) UploadFile(i % 2 ? ownerB : owner, task, entries[i], files[i].second);
  ownerB.Ok("task_completed", {{"id", task["id"]}});
  User reader = User::SignIn(b, "kai");

  ConfigStore config{home.Sub("config")};
  AppConfig c = config.Get();
  c.username = reader.name();
  c.token = reader.token();
  config.Replace(c);
  std::atomic<uint64_t> calls{0};
  api::ServiceClientOptions copts;
  copts.wait = [](std::chrono::milliseconds) { return true; };
  // The client asks for the address twice a request (for its log line, then for the attempt):
  // the processes take turns by request.
  api::ServiceClient client(
      config, [&] { return (calls++ / 2 % 2 ? b : a).baseUrl(); }, [&] { return reader.name(); }, copts);
  DownloaderOptions dopts;
  dopts.cacheDir = cache.path();
  dopts.journalDir = journals.path();
  dopts.retryWait = [](std::chrono::milliseconds) { return true; };
  Downloader downloader(client, config, dopts);
  FakeShell shell;
  UploadSystemUserInfo machine;
  machine.sep = "/";
  machine.osName = kOsName;
  machine.arch = kArchName;
  machine.uid = std::to_string(::getuid());
  machine.gid = std::to_string(::getgid());
  shell.EventsOn("StartDownloadTaskFile", [&](const json& args) {
    DownloadTaskFileRequest req;
    (void)FromJson(args[0], req);
    downloader.HandleDownload(shell, {req}, machine);
  });

  StartDownloadTaskResponse started = downloader.StartDownloadTaskWithPath(shell, task["uuid"], dst.path(), false);
  ASSERT_TRUE(started.success) << started.message;
  ASSERT_TRUE(shell.WaitFor("download-completed", 1, 120000));
  const json done = shell.EventsNamed("download-completed")[0].args[0];
  downloader.JoinWorkers();
  shell.JoinListeners();
  EXPECT_EQ(done.value("failedFiles", -1), 0) << done.dump();

  std::map<std::string, std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(dst.path())) {
    if (e.is_regular_file()) got[e.path().filename().string()] = Slurp(e.path());
  }
  ASSERT_EQ(got.size(), files.size());
  for (const auto& [name, bytes] : files) EXPECT_TRUE(got[name] == bytes) << name;
  // Both processes answered the reader's object calls.
  for (const ReferenceServer* s : {&a, &b}) {
    EXPECT_GT(Count(s->LogText(), "action=download_file_object user=\"" + reader.name() + "\""), 0u) << s->LogText();
  }
  a.Stop();
  b.Stop();
}

}  // namespace
}  // namespace vt::test
