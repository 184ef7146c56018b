// Round trips through the reference service: a tree is uploaded with the upload pipeline and
// downloaded again, whole and file by file; the result must match byte for byte, mode for mode,
// link for link (and owner for owner when the test may change owners).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "api/service_client.h"
#include "base/constants.h"
#include "base/log.h"
#include "download/conflicts.h"
#include "download/downloader.h"
#include "download/task_queries.h"
#include "tests/server/server_fixture.h"
#include "tests/server/signed_in_client.h"
#include "tests/support/local_machine.h"
#include "tests/support/retry_policy.h"
#include "tests/support/test_support.h"
#include "upload/pipeline.h"
#include "upload/scan.h"
#include "utils/timefmt.h"

namespace vt {
namespace {

using test::LocalMachine;
using test::Pattern;
using test::Slurp;
using test::WriteFile;

namespace fs = std::filesystem;
using nlohmann::json;

// What a tree holds, entry by entry: kind, permission bits, owner, content or link text.
struct Node {
  // Stays '?' for anything that is neither a folder, a link nor a regular file, so such an entry
  // still shows up in a comparison.
  char kind = '?';
  unsigned perm = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string data;
  // Lets EXPECT_EQ compare whole maps of nodes in one step.
  bool operator==(const Node&) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it in failure messages.
// Content is given by its size only, since some files here hold megabytes; a link also shows its
// target.
void PrintTo(const Node& n, std::ostream* os) {
  *os << n.kind << " " << std::oct << n.perm << std::dec << " " << n.uid << ":" << n.gid << " " << n.data.size()
      << " bytes" << (n.kind == 'l' ? " -> " + n.data : "");
}

// Keys are paths relative to the root, so trees in different places can be compared, and the map's
// sorting removes the directory order. The root itself is not an entry. Modes or owners that are
// not asked for stay 0 on both sides and so never differ.
std::map<std::string, Node> Snapshot(const std::string& root, bool withModes, bool withOwners) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // Filled by lstat, which describes a link itself; stat would follow it and fail on the
    // dangling one.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    Node n;
    if (S_ISDIR(st.st_mode))
      n.kind = 'd';
    else if (S_ISLNK(st.st_mode)) {
      n.kind = 'l';
      n.data = fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      n.kind = 'f';
      n.data = Slurp(it->path().string());
    }
    // The mask 07777 keeps the set-user-id, set-group-id and sticky bits as well as the nine
    // permission bits. Links are left at 0, as their own permission bits carry no meaning on
    // Linux.
    if (withModes && n.kind != 'l') n.perm = st.st_mode & 07777;
    if (withOwners) {
      n.uid = st.st_uid;
      n.gid = st.st_gid;
    }
    out[rel] = n;
  }
  return out;
}

// Each test gets its own server, a signed-in client and a source tree. A test uploads through the
// client, starts a download, and the listener registered in SetUp hands the request to
// HandleDownload; the test then waits for the completion event on the shared shell.
class RoundTrip : public ::testing::Test {
 protected:
  test::FiveRetries retries;
  // The umask is fixed first, so that the modes of files and folders created by the tests do not
  // depend on the environment that started them.
  void SetUp() override {
    ::umask(022);
    // With shards of 1 MiB small files already span several objects: multi.bin, at 2.5 MiB, is cut
    // into three.
    ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
    auto signedIn = test::SignedInClient(server, config, "roundtrip");
    ASSERT_TRUE(signedIn.ok()) << signedIn.message();
    client = std::move(*signedIn);
    DownloaderOptions dopts;
    dopts.cacheDir = cache.path();
    // Returns at once, so retries cost the tests no waiting time.
    dopts.retryWait = [](std::chrono::milliseconds) { return true; };
    downloader = std::make_unique<Downloader>(*client, config, dopts);
    shell.EventsOn("StartDownloadTaskFile", [this](const json& args) {
      DownloadTaskFileRequest req;
      (void)FromJson(args[0], req);
      // The second event argument carries the conflict choice as text. If it is absent or no
      // string, an empty text is parsed instead, and a text that yields no policy falls back to
      // Default.
      auto policy = ParseConflictPolicy(args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "");
      downloader->HandleDownload(shell, {req, policy.value_or(ConflictPolicy::Default)}, LocalMachine());
    });
    BuildTree();
  }
  void TearDown() override {
    // The downloader is null when SetUp stopped at a failed assertion. Workers and listeners are
    // joined here, while the client, the shell and the temporary folders they use still exist.
    if (downloader) downloader->JoinWorkers();
    shell.JoinListeners();
  }

  // The odd nanoseconds make a time that was cut to whole seconds or microseconds on its way fail
  // the comparison.
  static constexpr int64_t kFileMtimeNs = 1000000000LL * 1000000000 + 123456789;  // 2001-09-09
  static constexpr int64_t kDirMtimeNs = 1200000000LL * 1000000000;               // 2008-01-10
  static void SetMtime(const std::string& path, int64_t ns) {
    // The first element is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time, split into seconds and nanoseconds.
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  static int64_t MtimeNs(const std::string& path) {
    struct stat st {};
    // A missing path gives -1, which equals neither of the two expected times, so the comparison
    // fails instead of using an unfilled struct.
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }

  void BuildTree() {
    const std::string t = src.Sub("tree");
    // Two files hold this same content, one of them read-only and in another folder, so the
    // download meets objects that are shared between files.
    const std::string shared = Pattern(1536 * 1024, 1);  // a shard and a half, twice
    const std::string half = Pattern(1 << 20, 2);
    fs::create_directories(t + "/a/b/c");
    fs::create_directories(t + "/empty-dir");
    fs::create_directories(t + "/sgid");
    WriteFile(t + "/sgid/file", "in a set-group-id directory", 0640);
    WriteFile(t + "/empty.txt", "", 0600);
    WriteFile(t + "/multi.bin", Pattern(2 * 1048576 + 512 * 1024, 3), 0644);
    WriteFile(t + "/dup1.bin", shared, 0644);
    WriteFile(t + "/a/dup2.bin", shared, 0444);
    // The same 1 MiB block twice: both shards of this one file are the same object.
    WriteFile(t + "/halves.bin", half + half, 0644);
    WriteFile(t + "/a/b/c/deep.txt", "deep inside", 0644);
    WriteFile(t + "/exec.sh", "#!/bin/sh\necho hi\n", 0755);
    WriteFile(t + "/setuid-file", "pretend program", 04755);
    WriteFile(t + "/setgid-file", "another pretend program", 02755);
    // The links cover a target below, one reached through the parent folder, an absolute one
    // outside the tree and one that does not exist. All have to come back with their text
    // unchanged.
    fs::create_symlink("a/b/c/deep.txt", t + "/rel-link");
    fs::create_symlink("../multi.bin", t + "/a/up-link");
    fs::create_symlink("/etc/hostname", t + "/abs-link");
    fs::create_symlink("does/not/exist", t + "/dangling");
    ::chmod((t + "/a").c_str(), 0750);
    ::chmod((t + "/a/b/c").c_str(), 0700);
    ::chmod((t + "/empty-dir").c_str(), 0700);
    ::chmod((t + "/sgid").c_str(), 02775);
    // Modification times from long ago, the directory's after its contents are in it.
    SetMtime(t + "/a/b/c/deep.txt", kFileMtimeNs);
    SetMtime(t + "/a/b/c", kDirMtimeNs);
    // Changing owners takes root. lchown is used because on rel-link a plain chown would change
    // the file behind the link instead.
    if (::geteuid() == 0) {
      ::lchown((t + "/a/dup2.bin").c_str(), 1234, 2345);
      ::lchown((t + "/rel-link").c_str(), 1234, 2345);
      ::lchown((t + "/empty-dir").c_str(), 4321, 5432);
    }
  }

  std::string Upload(const std::string& what = "tree") { return UploadPaths({src.Sub(what)}); }
  // Scans the paths, passes the tree as JSON to the upload job and returns the task's uuid from
  // the completion event. The result is "" if no task was completed, so callers assert that it is
  // not empty before going on.
  std::string UploadPaths(const std::vector<std::string>& paths) {
    GetFileTreeRequest r;
    r.paths = paths;
    auto tree = upload::GetFileTree(r);
    EXPECT_TRUE(tree.ok());
    // The upload has a shell of its own, which keeps its errors out of the events that the tests
    // read from the download shell.
    test::FakeShell upShell;
    upload::UploadEnv env;
    env.requester = client.get();
    env.events = &upShell;
    env.retryWait = [](std::chrono::milliseconds) { return true; };
    upload::RunUploadJob(env, LocalMachine(), json::array({json(ToJson(*tree))}));
    for (const auto& e : upShell.EventsNamed("api-error")) ADD_FAILURE() << "upload: " << e.args.dump();
    auto done = upShell.EventsNamed("task-completed");
    return done.empty() ? "" : done[0].args[0].get<std::string>();
  }

  // Events pile up on the shell over the whole test, so n is the running number of the download,
  // counted from 1, and not a number of new events. After 60 seconds without it the result is a
  // null value and the test is marked as failed.
  json CompletedEvent(size_t n) {
    EXPECT_TRUE(shell.WaitFor("download-completed", n, 60000));
    auto all = shell.EventsNamed("download-completed");
    return all.size() >= n ? all[n - 1].args[0] : json();
  }

  // Members are destroyed in reverse order, so the downloader goes before the client and the
  // configuration it was built with, and the server goes last. Keep the downloader below them.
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
  // Owners come back only on the local opt-in; this test gives it (and unsets it at its end).
  ::setenv(kRestoreOwnersEnv, "1", 1);
  // A destructor does this because a failed ASSERT returns from the test early; a plain call at
  // the end would then be skipped and the setting would leak into later tests.
  struct Unset {
    ~Unset() { ::unsetenv(kRestoreOwnersEnv); }
  } unset;

  // The whole task: identical bytes, modes, links (and owners when allowed). The task claims the
  // downloader's uid, yet set-user-id never lands, nor set-group-id on a file; a directory keeps
  // its set-group-id.
  StartDownloadTaskResponse r = downloader->StartDownloadTaskWithPath(shell, uuid, dst.Sub("whole"), false);
  ASSERT_TRUE(r.success) << r.message;
  json done = CompletedEvent(1);
  EXPECT_EQ(done["failedFiles"], 0) << done.dump();
  for (const auto& e : shell.EventsNamed("api-error")) ADD_FAILURE() << "download: " << e.args.dump();
  // The expectation is read from the source tree itself; only the entries whose mode is meant to
  // differ are adjusted below. Owners are compared only under root, the one case in which
  // BuildTree sets foreign ones.
  auto want = Snapshot(src.Sub("tree"), true, root);
  EXPECT_EQ(want["setuid-file"].perm, 04755u);
  // Modification times travel with the entries, as rsync keeps them.
  EXPECT_EQ(MtimeNs(dst.Sub("whole/tree/a/b/c/deep.txt")), kFileMtimeNs);
  EXPECT_EQ(MtimeNs(dst.Sub("whole/tree/a/b/c")), kDirMtimeNs);
  EXPECT_EQ(want["setgid-file"].perm, 02755u);
  EXPECT_EQ(want["sgid"].perm, 02775u);
  // On files both special bits go: 04755 and 02755 each become 0755. The folder keeps its
  // set-group-id bit but loses write permission for the group, so 02775 becomes 02755.
  want["setuid-file"].perm = 0755;
  want["setgid-file"].perm = 0755;
  want["sgid"].perm = 02755;  // never group- or other-writable
  EXPECT_EQ(Snapshot(dst.Sub("whole/tree"), true, root), want);
  EXPECT_TRUE(fs::is_empty(cache.path())) << "cached copies of shared objects are gone";
  int64_t dirsAndFiles = 0;
  // Links are not counted, because no mode is restored for them.
  for (const auto& [rel, node] : want) dirsAndFiles += node.kind != 'l' ? 1 : 0;
  // Only setuid-file and setgid-file count here. The folder that lost its group write permission
  // does not.
  EXPECT_EQ(done["special_bits_dropped"], 2) << done.dump();
  EXPECT_EQ(done["modes_restored"], dirsAndFiles) << done.dump();
  EXPECT_EQ(done["modes_left_out"], 0) << done.dump();
  EXPECT_EQ(done["owners_restored"], static_cast<int64_t>(want.size())) << "links included: " << done.dump();
  EXPECT_EQ(done["kept_both"], 0);
  EXPECT_EQ(done["skipped_existing"], 0);

  // The same again: every file is already there and left as it is; the directories were there
  // before, so they keep their modes.
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, dst.Sub("whole"), false).success);
  done = CompletedEvent(2);
  EXPECT_EQ(done["failedFiles"], 0);
  EXPECT_EQ(done["modes_restored"], 0) << done.dump();
  int64_t dirs = 0;
  for (const auto& [rel, node] : want) dirs += node.kind == 'd' ? 1 : 0;
  EXPECT_EQ(done["existing_dirs_kept"], dirs) << done.dump();
  EXPECT_EQ(done["modes_left_out"], 0) << "keeping a folder that was there is no failure: " << done.dump();
  // The full comparison also shows that the second run left no numbered copies beside the files it
  // found.
  EXPECT_EQ(Snapshot(dst.Sub("whole/tree"), true, root), want);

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
  // Two downloads have completed so far, and each one below raises the number before waiting for
  // its event. The files are therefore fetched one after the other.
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
  // The entry is named a/b/c/deep.txt, but on its own it is saved without its folders.
  EXPECT_EQ(Slurp(dst.Sub("single/deep.txt")), "deep inside");
  EXPECT_EQ(Slurp(dst.Sub("single/multi.bin")), Slurp(src.Sub("tree/multi.bin")));
  EXPECT_TRUE(fs::exists(dst.Sub("single/empty.txt")));
  struct stat st {};
  // A file without content still has to be created and given its recorded mode.
  ASSERT_EQ(::stat(dst.Sub("single/empty.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same entries as a machine with backslashes and another system would have recorded them:
  // names are converted, nothing of modes or owners is restored.
  DownloadTaskFileRequest cross;
  cross.task = task->records->front();
  // Only the description of the uploader's machine, the task path and the entry names are changed;
  // the objects are the ones uploaded above.
  cross.task.other->sep = "\\";
  cross.task.other->osName = "windows";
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
  // Kinds, contents and link targets have to match although every name went through the
  // conversion. Modes and owners are left out of both snapshots because they are not restored
  // here.
  EXPECT_EQ(Snapshot(dst.Sub("cross/tree"), false, false), Snapshot(src.Sub("tree"), false, false));
  ASSERT_EQ(::stat(dst.Sub("cross/tree/setuid-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "no recorded mode is applied across systems";
}

// Chosen paths come back as they were chosen: each under its own name, none inside another, nothing
// of one written over the other's.
TEST_F(RoundTrip, LayoutsOfChosenPaths) {
  const std::string s = src.Sub("layouts");
  // a and b hold files of equal names but different content, so anything written over its
  // counterpart shows up when the folders are compared.
  WriteFile(s + "/a/docs/README", "a's readme", 0644);
  WriteFile(s + "/a/x.txt", "a's x", 0644);
  WriteFile(s + "/b/docs/README", "b's readme", 0644);
  WriteFile(s + "/b/x.txt", "b's x", 0600);
  WriteFile(s + "/proj/sub/c.txt", "in proj", 0644);
  WriteFile(s + "/大文件-2GB.bin", Pattern(1536 * 1024, 7), 0644);
  WriteFile(s + "/one.txt", "alone", 0644);
  WriteFile(s + "/solo/f", "f", 0644);
  WriteFile(s + "/solo/g/h", "h", 0644);
  WriteFile(s + "/x/docs/r1", "first docs", 0644);
  WriteFile(s + "/y/docs/r2", "second docs", 0644);
  WriteFile(s + "/deep/a/b/c.txt", "the only file, three folders down", 0644);
  // An empty folder beside the only file checks that a folder comes back even when no file leads
  // to it.
  fs::create_directories(s + "/deep/empty");
  struct Case {
    const char* what;
    std::vector<std::string> chosen;                          // under `s`
    std::vector<std::pair<std::string, std::string>> expect;  // saved name -> chosen path it equals
  };
  // In the case of two folders both named docs, the second is saved as "docs (1)". That is part of
  // the layout, so the renamed_duplicates count is still expected to be 0.
  const Case cases[] = {
      {"two folders holding equal names", {"a", "b"}, {{"a", "a"}, {"b", "b"}}},
      {"a folder and a file", {"proj", "大文件-2GB.bin"}, {{"proj", "proj"}, {"大文件-2GB.bin", "大文件-2GB.bin"}}},
      {"one file", {"one.txt"}, {{"one.txt", "one.txt"}}},
      {"one folder", {"solo"}, {{"solo", "solo"}}},
      {"nested folders of one name", {"x/docs", "y/docs"}, {{"docs", "x/docs"}, {"docs (1)", "y/docs"}}},
      {"one file deep in a folder", {"deep"}, {{"deep", "deep"}}},
  };
  size_t downloads = 0;
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& p : c.chosen) paths.push_back(s + "/" + p);
    const std::string uuid = UploadPaths(paths);
    ASSERT_FALSE(uuid.empty()) << c.what;
    // Every case saves into a folder of its own, so the listing at the end of the loop sees
    // nothing from earlier cases.
    const std::string save = dst.Sub(std::string("layout-") + std::to_string(downloads));
    ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, save, false).success) << c.what;
    json done = CompletedEvent(++downloads);
    EXPECT_EQ(done["failedFiles"], 0) << c.what << ": " << done.dump();
    EXPECT_EQ(done["renamed_duplicates"], 0) << c.what;
    std::set<std::string> top;
    for (const auto& [saved, from] : c.expect) {
      top.insert(saved);
      const std::string got = save + "/" + saved;
      // The source decides how to compare: a folder entry by entry with its modes, a single file
      // by content only.
      if (fs::is_directory(s + "/" + from)) {
        ASSERT_TRUE(fs::is_directory(got)) << c.what << ": " << saved;
        EXPECT_EQ(Snapshot(got, true, false), Snapshot(s + "/" + from, true, false)) << c.what << ": " << saved;
      } else {
        EXPECT_EQ(Slurp(got), Slurp(s + "/" + from)) << c.what << ": " << saved;
      }
    }
    std::set<std::string> present;
    for (const auto& e : fs::directory_iterator(save)) present.insert(e.path().filename().string());
    EXPECT_EQ(present, top) << c.what << ": nothing else under the save folder";
  }
  for (const auto& e : shell.EventsNamed("api-error")) ADD_FAILURE() << "download: " << e.args.dump();
}

// A file that failed inside a read-only folder can still be written by the retry: the folder's
// mode waits until everything in it is there.
TEST_F(RoundTrip, AReadOnlyFolderGetsItsModeOnlyOnceItsFailedFileIsRetried) {
  const std::string t = src.Sub("locked-tree");
  WriteFile(t + "/locked/only.txt", Pattern(3000, 9), 0644);
  ::chmod((t + "/locked").c_str(), 0555);
  // The folder is read-only just for the upload, so that 0555 is the mode that gets recorded. It
  // is made writable again right after, so that the temporary folder can be removed.
  const std::string uuid = Upload("locked-tree");
  ::chmod((t + "/locked").c_str(), 0755);
  ASSERT_FALSE(uuid.empty());
  ASSERT_TRUE(server.SetFaults({{"corrupt_download", 1}}).ok());  // the one file's object fails its check
  const std::string save = dst.Sub("ro-retry");
  ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, save, false).success);
  json first = CompletedEvent(1);
  ASSERT_TRUE(server.ResetFaults().ok());
  struct stat st {};
  ASSERT_EQ(::stat((save + "/locked-tree/locked").c_str(), &st), 0);
  ASSERT_EQ(first["failedFiles"], 1) << first.dump();
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "left writable for the retry";
  // Only the uuid is passed: the save folder and the file that failed come from what the
  // downloader kept of the first run.
  StartDownloadTaskResponse again = downloader->RetryFailedDownload(shell, uuid);
  ASSERT_TRUE(again.success) << again.message;
  json second = CompletedEvent(2);
  EXPECT_EQ(second["failedFiles"], 0) << second.dump();
  EXPECT_EQ(Slurp(save + "/locked-tree/locked/only.txt"), Slurp(t + "/locked/only.txt"));
  ASSERT_EQ(::stat((save + "/locked-tree/locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u) << "its recorded mode once the file is there";
  ::chmod((save + "/locked-tree/locked").c_str(), 0755);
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
  // The loop below picks the record with exactly this name, and the assertion after it stops the
  // test if the reply held none.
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
  // With one file in the request, failedFiles can only be 0 or 1.
  one.files = std::vector<UploadTaskFile>{entry};
  const std::string want = Slurp(src.Sub("tree/multi.bin"));

  struct Case {
    const char* what;
    json faults;
    bool ok;
    std::string failure;  // what the error starts with
  };
  const std::string checkFailed = "下载分片文件 ";
  // The first two cases are passing troubles that a retry overcomes; two answers of 503 stay below
  // the limit of five retries. Wrong content and a full store are final, and the file is reported
  // as failed.
  const Case cases[] = {
      {"a reset mid-body is retried", {{"reset_mid_body", 1}, {"reset_target", "download"}}, true, ""},
      {"a store in trouble (503) is retried",
       {{"storage_status", 503}, {"count", 2}, {"target", "download"}},
       true,
       ""},
      {"corrupted bytes fail the object check", {{"corrupt_download", 1}}, false, checkFailed},
      {"an error page fails the object check",
       {{"storage_status", 404}, {"count", 1}, {"target", "download"}},
       false,
       checkFailed},
      {"a full store fails at once",
       {{"storage_status", 507}, {"count", 1}, {"target", "download"}},
       false,
       "存储空间不足"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    log::Capture cap;
    // Faults are cleared before new ones are set, so that one left unused by a case cannot strike
    // in the next.
    ASSERT_TRUE(server.ResetFaults().ok());
    ASSERT_TRUE(server.SetFaults(c.faults).ok()) << c.what;
    // Each case has its own folder, named by n before it is raised. In a shared folder the file
    // from the first case would already be there and nothing would have to be fetched.
    one.savePath = dst.Sub(std::to_string(n));
    (void)downloader->StartDownloadTaskFile(shell, one);
    json done = CompletedEvent(++n);
    EXPECT_EQ(done["failedFiles"], c.ok ? 0 : 1) << c.what;
    if (c.ok) {
      // The comparison happens inside EXPECT_TRUE so that a failure does not print megabytes of
      // binary content.
      EXPECT_TRUE(Slurp(one.savePath + "/multi.bin") == want) << c.what;
      EXPECT_TRUE(cap.HasSubstring("download Shard retry 1/5 signature: ")) << c.what;
      // The file is several objects: its bytes are reported before it is done.
      int64_t midway = -1;
      // Later events overwrite earlier ones, so the last reported number is checked: it has to lie
      // strictly between 0 and the file's 2621440 bytes.
      for (const auto& e : shell.EventsNamed("download-with-progress")) {
        const json& r = e.args[0];
        if (r["fileName"] == "multi.bin" && r.contains("receivedBytes")) midway = r["receivedBytes"].get<int64_t>();
      }
      EXPECT_GT(midway, 0) << c.what;
      EXPECT_LT(midway, static_cast<int64_t>(want.size())) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(one.savePath + "/multi.bin")) << c.what;
      auto errors = shell.EventsNamed("api-error");
      ASSERT_FALSE(errors.empty()) << c.what;
      const std::string text = errors.back().args[0].get<std::string>();
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(text.rfind(c.failure, 0), 0u) << text;
      if (c.failure == checkFailed) {
        EXPECT_NE(text.find(" 校验失败"), std::string::npos) << text;
      } else {
        EXPECT_FALSE(cap.HasSubstring("download Shard retry")) << c.what << ": not retried";
      }
      // The error names its download, so that the page marks that one alone.
      ASSERT_EQ(errors.back().args.size(), 2u) << c.what;
      EXPECT_EQ(errors.back().args[1]["taskUuid"], uuid) << c.what;
    }
  }
}

TEST_F(RoundTrip, ExistingFilesAreNeverSilentlyLost) {
  const std::string uuid = Upload();
  ASSERT_FALSE(uuid.empty());
  const std::string base = dst.Sub("c");
  const std::string theirs = Slurp(src.Sub("tree/exec.sh"));
  const std::string exec = base + "/tree/exec.sh";
  const std::string link = base + "/tree/rel-link";
  WriteFile(exec, "my own script", 0700);
  WriteFile(link, "precious", 0600);                              // a file where the task has a link
  WriteFile(base + "/tree/a/b/c/deep.txt", "deep inside", 0644);  // identical: no conflict

  auto found = FindDownloadConflicts(*client, uuid, base, "", LocalMachine());
  ASSERT_TRUE(found.ok()) << found.message();
  json report = ToJson(*found);
  // Only what is already in the folder can conflict: of the three files written above, the
  // identical one is not reported.
  EXPECT_EQ(report["count"], 2) << report.dump();
  std::set<std::string> paths;
  for (const auto& c : report["conflicts"]) paths.insert(c["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"tree/exec.sh", "tree/rel-link"})) << report.dump();
  // Both versions' size and time, the task's time as the uploader recorded it.
  for (const auto& c : report["conflicts"]) {
    if (c["path"] != "tree/exec.sh") continue;
    EXPECT_EQ(c["existing_size"], 13);
    EXPECT_EQ(c["new_size"], static_cast<int64_t>(theirs.size()));
    struct stat st {};
    ASSERT_EQ(::stat(src.Sub("tree/exec.sh").c_str(), &st), 0);
    // The time is compared as local time text with whole seconds, so the source file's nanoseconds
    // are left out.
    EXPECT_EQ(c["new_time"], LocalYmdHms(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec))) << c.dump();
    // The existing file was written a moment ago, so only the length of a date and time such as
    // 2001-09-09 01:46:40 is checked, which is 19 characters.
    EXPECT_EQ(c["existing_time"].get<std::string>().size(), 19u) << c.dump();
  }
  auto one = FindDownloadConflicts(*client, uuid, base, "exec.sh", LocalMachine());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->count, 0) << "one file lands at the top of the folder, where nothing is";

  // Each run meets the same two conflicts, exec.sh and rel-link. KeepBoth and Skip settle both,
  // hence a count of 2 and no failure. Default and Overwrite replace the script but do not put the
  // link in place of a file, hence one failure each.
  struct Step {
    ConflictPolicy policy;
    std::string execWant;  // exec.sh afterwards
    const char* numbered;  // "exec (1).sh" afterwards ("" = absent)
    const char* key;       // the count that tells
    int64_t failed;
  } steps[] = {
      {ConflictPolicy::KeepBoth, "my own script", "exec (1).sh", "kept_both", 0},
      {ConflictPolicy::Skip, "my own script", "", "skipped_existing", 0},
      {ConflictPolicy::Default, theirs, "", nullptr, 1},
      {ConflictPolicy::Overwrite, theirs, "", nullptr, 1},
  };
  size_t n = 0;
  for (const auto& st : steps) {
    // Undoes what the previous step left: the numbered copies and a replaced script. The file at
    // rel-link needs no reset, because no step may change it.
    fs::remove(base + "/tree/exec (1).sh");
    fs::remove(base + "/tree/rel-link (1)");
    WriteFile(exec, "my own script", 0700);
    ASSERT_TRUE(downloader->StartDownloadTaskWithPath(shell, uuid, base, false, st.policy).success);
    json done = CompletedEvent(++n);
    const std::string what = ConflictPolicyText(st.policy);
    EXPECT_EQ(Slurp(exec), st.execWant) << what;
    // When no numbered copy is expected, both sides are "" and the check passes; its absence is
    // tested on the next line.
    EXPECT_EQ(*st.numbered ? Slurp(base + "/tree/" + st.numbered) : "", *st.numbered ? theirs : "") << what;
    EXPECT_EQ(fs::exists(base + "/tree/exec (1).sh"), *st.numbered != 0) << what;
    if (st.key) {
      EXPECT_EQ(done[st.key], 2) << what << done.dump();
    }
    EXPECT_EQ(done["failedFiles"], st.failed) << what << done.dump();
    if (st.policy == ConflictPolicy::KeepBoth) {
      EXPECT_EQ(fs::read_symlink(base + "/tree/rel-link (1)").string(), "a/b/c/deep.txt") << "kept beside";
    }
    // The link never takes the file's name, whatever the choice.
    EXPECT_FALSE(fs::is_symlink(link)) << what;
    EXPECT_EQ(Slurp(link), "precious") << what;
  }
  bool refused = false;
  // Looks through the errors of all steps, since they stay on the shell, for the exact text that
  // names this path.
  for (const auto& e : shell.EventsNamed("api-error"))
    refused |= e.args[0].get<std::string>() == "createAllLink 拒绝以软链接替换已有文件 " + link;
  EXPECT_TRUE(refused);
}

// A read-only directory with files in it, downloaded by a user who is not root (the test drops to
// nobody when it runs as root): its mode comes after its contents.
TEST_F(RoundTrip, ReadOnlyDirectoryRoundTripsForANonRootDownloader) {
  const std::string t = src.Sub("ro");
  WriteFile(t + "/locked/a.txt", "first", 0644);
  WriteFile(t + "/locked/sub/b.txt", "second", 0600);
  ::chmod((t + "/locked/sub").c_str(), 0500);
  ::chmod((t + "/locked").c_str(), 0555);
  // The modes 0500 and 0555 hold only during the upload, which records them. The folders are
  // opened again afterwards for the clean-up.
  const std::string uuid = Upload("ro");
  ::chmod((t + "/locked/sub").c_str(), 0700);
  ::chmod((t + "/locked").c_str(), 0755);
  ASSERT_FALSE(uuid.empty());

  TaskFilter tf;
  tf.uuid = uuid;
  tf.exactUuid = true;
  tf.pagination = {1, 1};
  // The task and its entries are fetched before the fork, so the child starts with a complete
  // request.
  auto task = GetTaskList(*client, tf);
  auto files = FetchAllTaskFiles(*client, uuid);
  ASSERT_TRUE(task.ok() && files.ok());
  DownloadTaskFileRequest req;
  req.task = task->records->front();
  req.files = *files;
  req.savePath = dst.Sub("nobody");
  // The child may run as another user, so it gets its own cache folder; this and the destination
  // are opened to everyone below.
  test::TempDir childCache;
  ::chmod(dst.path().c_str(), 0777);
  ::chmod(childCache.path().c_str(), 0777);

  // Runs the download (in a child dropped to nobody when root) and returns its completion event.
  auto run = [&]() -> json {
    // The child has its own copy of memory, so its events come back as JSON text through this
    // pipe.
    int fds[2];
    if (::pipe(fds) != 0) return json();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The order matters: once setuid has given up root, changing the groups would be refused. If
      // any step fails the child exits without writing, so the test cannot pass with root's rights
      // by mistake.
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(2);
      // The task claims the downloader's own uid and gid.
      req.task.other->uid = std::to_string(::getuid());
      // These ids are set after the switch of user, so they are the child's. The change stays in
      // the child's copy of the request.
      req.task.other->gid = std::to_string(::getgid());
      DownloaderOptions o;
      o.cacheDir = childCache.path();
      o.retryWait = [](std::chrono::milliseconds) { return true; };
      Downloader d(*client, config, o);
      test::FakeShell sh;
      d.HandleDownload(sh, {req}, LocalMachine());
      json out = json::object();
      // HandleDownload is called directly here instead of through the listener, and the events are
      // read as soon as it returns.
      for (const auto& e : sh.EventsNamed("download-completed")) out["done"] = e.args[0];
      for (const auto& e : sh.EventsNamed("api-error")) out["errors"].push_back(e.args[0]);
      std::string text = out.dump();
      // The child leaves through _exit right after this, so the destructors and exit handlers
      // copied from the parent do not run in it; they would remove temporary folders the parent
      // still needs.
      [[maybe_unused]] auto w = ::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so read reports the end once the child is gone. Reading
    // comes before waitpid because a child with more text than the pipe holds would otherwise
    // block while the parent waits for it.
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Parsing without exceptions turns empty or broken text into a discarded value, which holds no
    // "done" entry, so a child that failed ends at the assertion below.
    return json::parse(text, nullptr, false);
  };
  json out = run();
  ASSERT_TRUE(out.contains("done")) << out.dump();
  EXPECT_EQ(out["done"]["failedFiles"], 0) << out.dump();
  EXPECT_FALSE(out.contains("errors")) << out.dump();
  const std::string got = dst.Sub("nobody/ro");
  EXPECT_EQ(Slurp(got + "/locked/a.txt"), "first");
  EXPECT_EQ(Slurp(got + "/locked/sub/b.txt"), "second");
  struct stat st {};
  ASSERT_EQ(::stat((got + "/locked").c_str(), &st), 0);
  // The folder lacks write permission yet holds its files, which a user without root's rights can
  // only get by setting the mode last.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(::stat((got + "/locked/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u) << "downloaded as nobody";
  }
  // Left writable again so that the temporary folders can be removed by a user who is not root.
  ::chmod((got + "/locked").c_str(), 0755);
  ::chmod((got + "/locked/sub").c_str(), 0755);
}

}  // namespace
}  // namespace vt
