// Entry materialisation and the verified object download against a local storage and a scripted
// service: reports, failures, the identical-file shortcut, temporary files, shared objects,
// retries, and paths that must never be followed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "download/materialize.h"
#include "download/object_fetch.h"
#include "download/safe_fs.h"
#include "tests/download/download_fixture.h"
#include "tests/support/retry_policy.h"
#include "tests/support/test_support.h"
#include "transfer/progress.h"

namespace vt {
namespace {

// Entries as a plan lists them, each at its own place.
std::vector<PlannedEntry> Planned(const std::vector<UploadTaskFile>& entries) {
  // The place is the index in the given vector, so for {a, b} entry a gets 0 and b gets 1.
  std::vector<PlannedEntry> out;
  for (size_t i = 0; i < entries.size(); ++i) out.push_back({entries[i], i});
  return out;
}

using test::Pattern;
using test::Slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using test::DirEntry;
using test::FileEntry;
using test::LinkEntry;

// Replaces what the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and a test may read the file on its very next line.
void Spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Uses lstat, so a symbolic link answers for itself and not for its target. The mask 07777 keeps
// set-user-id, set-group-id and sticky beside the nine permission bits. A path that can't be
// examined gives 0xFFFFFFFF, which no masked mode can equal, so the comparison in the test fails
// plainly.
unsigned Perm(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// Names in a directory that are not `keep` (left-over temporary files show up here).
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator has no fixed order; sorting lets the tests compare the result with a
  // literal list, which then also proves that nothing else is in the directory.
  std::sort(out.begin(), out.end());
  return out;
}

// One download's surroundings: save and cache directories, storage, service, events.
struct Harness {
  // Stays in force for as long as the harness lives. The transport test depends on the count: its
  // log lines read "/5" and its last case waits five times.
  test::FiveRetries retries;
  test::TempDir save;
  test::TempDir cache;
  test::ObjectStorage storage;
  test::ScriptedService svc;
  test::FakeShell shell;
  StopSignal stop;
  // Owns the descriptor of the save directory; ctx.rootFd borrows it. It is declared after `save`,
  // so it is closed before the directory is taken down.
  safefs::UniqueFd root;
  // The waits the retry code asked for, in whole seconds and in order. A wait under one second
  // would be recorded as 0.
  std::vector<int> waits;
  std::mutex waitsMu;
  // Holds plain pointers to the members above, and its retryWait captures `this`, so a harness
  // must stay where it was built. It is declared last and thus destroyed first.
  DownloadContext ctx;

  Harness() {
    // The scripted service hands out addresses at this base. A test that wants another server to
    // answer the GETs changes it after building the harness.
    svc.storageBase = storage.base();
    root = safefs::OpenRoot(save.path()).value();
    ctx.requester = &svc;
    ctx.events = &shell;
    ctx.taskUuid = "100200";
    ctx.saveDir = save.path();
    ctx.rootFd = root.get();
    ctx.cacheDir = cache.path();
    ctx.stop = &stop;
    // Stands in for the real pause: it notes the length and returns true at once, so a back-off of
    // 1+2+4+8+16 seconds costs a test no time. The lock is there because several workers may be
    // retrying together.
    ctx.retryWait = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(waitsMu);
      waits.push_back(static_cast<int>(d.count() / 1000));
      return true;
    };
  }
  std::string Path(const std::string& rel) const { return save.Sub(rel); }
  // The payload of each progress event so far, in the order the shell recorded them. Phases with
  // several workers can interleave entries, so tests look reports up by name or count them.
  std::vector<json> Reports() const {
    std::vector<json> out;
    for (const auto& e : shell.EventsNamed("download-with-progress")) out.push_back(e.args[0]);
    return out;
  }
  // Finds the closing report by its "percent" key, which a starting report lacks. With no such
  // report the result is a JSON null; indexing that gives another null, so a test comparing a
  // field fails instead of throwing.
  json DoneReportOf(const std::string& name) const {
    for (const auto& r : Reports())
      if (r["fileName"] == name && r.contains("percent")) return r;
    return nullptr;
  }
};

TEST(SafeFs, EntryNamesThatCouldLeaveTheSaveDirectoryAreRefused) {
  // Empty and "." components vanish, as in "./a//b/" giving a, b. Only a component that is exactly
  // ".." is special: "...", "..a" and "b.." are ordinary names and must come through unchanged.
  const std::pair<std::string, std::vector<std::string>> good[] = {{"a", {"a"}},
                                                                   {"a/b/c", {"a", "b", "c"}},
                                                                   {"./a//b/", {"a", "b"}},
                                                                   {"a/.../b", {"a", "...", "b"}},
                                                                   {"..a/b..", {"..a", "b.."}}};
  for (const auto& [name, parts] : good) {
    auto got = safefs::SplitEntryName(name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, parts) << name;
  }
  std::string deep, longest;
  for (int i = 0; i < 10000; ++i) deep += "d/";  // a hostile task's 10,000 levels
  // 256 components are the deepest name accepted; the bad list adds "one-more" to this same string
  // to make 257. The two cases together pin the limit from both sides.
  for (int i = 0; i < 256; ++i) longest += "d/";
  EXPECT_TRUE(safefs::SplitEntryName(longest).ok()) << "256 levels";
  // The explicit length 3 keeps the zero byte inside "a\0b"; without it the string would end at
  // "a", which is a good name. Names that reduce to nothing, such as "./" and "//", are refused
  // like the empty one. The last two cases cover length: 4097 bytes in all, and one component of
  // 256 bytes.
  const std::string bad[] = {"",
                             "/etc/x",
                             "..",
                             "../x",
                             "a/../../x",
                             "a/..",
                             std::string("a\0b", 3),
                             ".",
                             "./",
                             "//",
                             deep,
                             longest + "one-more",
                             std::string(4097, 'n'),
                             "a/" + std::string(256, 'c')};
  for (const auto& name : bad) EXPECT_FALSE(safefs::SplitEntryName(name).ok()) << name;

  // A plain name is a single component, so a slash inside it is refused even where the same text
  // would pass as an entry name, as "a/b" would.
  EXPECT_TRUE(safefs::IsPlainName("photos"));
  for (const char* n : {"", ".", "..", "a/b"}) EXPECT_FALSE(safefs::IsPlainName(n)) << n;
}

// Runs each test body twice, once for either way of opening directories, so both must give the
// same results and the same kinds of error. The switch outlives a test, which is why TearDown puts
// it back to true: otherwise later tests would run on whichever way came last.
class SafeFsWalk : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { safefs::SetUseOpenat2(GetParam()); }
  void TearDown() override { safefs::SetUseOpenat2(true); }
};

// Sets up one link leading out of the root, one leading to a directory inside it, and a plain
// file, then asks for paths through each of them.
TEST_P(SafeFsWalk, DirectoriesAreOpenedAndMadeWithoutFollowingLinks) {
  test::TempDir root, outside;
  fs::create_symlink(outside.path(), root.Sub("l"));
  fs::create_symlink("sub", root.Sub("rel"));
  fs::create_directory(root.Sub("sub"));
  Spit(root.Sub("file"), "x");
  auto r = safefs::OpenRoot(root.path());
  ASSERT_TRUE(r.ok());
  // Borrowed from `r`, which has to stay alive for the rest of the test.
  int fd = r->get();

  // With the last argument true, missing directories are made on the way, here all three levels.
  auto made = safefs::OpenDirBeneath(fd, {"x", "y", "z"}, true);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_TRUE(fs::is_directory(root.Sub("x/y/z")));

  // "rel" points at a directory inside the root and is still refused: the rule is that no link is
  // followed, not merely that the root isn't left. Creation is switched on so that a followed link
  // would leave a trace, a "d" in `outside` or in "sub"; the checks below look for both.
  for (const std::vector<std::string>& parts :
       std::vector<std::vector<std::string>>{{"l"}, {"l", "d"}, {"rel"}, {"rel", "d"}}) {
    auto got = safefs::OpenDirBeneath(fd, parts, true);
    EXPECT_FALSE(got.ok()) << parts.size();
    EXPECT_TRUE(safefs::ThroughLink(got.error()));
  }
  // A plain file in the middle of a path fails as well, but must not be taken for a link, since
  // callers can tell the two apart through ThroughLink.
  auto notDir = safefs::OpenDirBeneath(fd, {"file", "d"}, true);
  EXPECT_FALSE(notDir.ok());
  EXPECT_FALSE(safefs::ThroughLink(notDir.error()));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(root.Sub("sub/d")));

  // Without creation a missing directory is an error that carries ENOENT, so a caller can tell
  // "not there" from a refusal.
  auto missing = safefs::OpenDirBeneath(fd, {"nope"}, false);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().errnum, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, SafeFsWalk, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST(Materialize, DirectoryPhaseReportsEveryEntryTwiceAndRestoresModes) {
  Harness h;
  ::umask(022);
  DirRegistry registry;
  DownloadTally tally;
  // The registry and the tally go through both phases in the same context. Finishing has to tell
  // "pre", which stood there before, from the directories this run made.
  h.ctx.dirs = &registry;
  h.ctx.tally = &tally;
  h.ctx.needChangeMode = true;
  // An empty plan fails nothing and sends no event at all, so the ten reports counted at the end
  // come from the real run alone.
  EXPECT_EQ(createAllDir({}, h.ctx).failed, 0);
  EXPECT_TRUE(h.shell.Events().empty());

  fs::create_directory(h.Path("pre"));
  ::chmod(h.Path("pre").c_str(), 0711);
  // The high bit lies outside the permission bits and must not reach the disk. "a/b" is left out
  // of the list on purpose: it gets made only as the parent of "a/b/c".
  std::vector<UploadTaskFile> dirs = {DirEntry("a", 0x800001E8 /* 0750 */), DirEntry("a/b/c", 0x80000000 | 0700),
                                      DirEntry("g", 0x80000000 | mode::kSetgid | 0770),
                                      DirEntry("s", 0x80000000 | mode::kSetuid | mode::kSticky | 0777),
                                      DirEntry("pre", 0x80000000 | 0777)};
  PhaseOutcome out = createAllDir(Planned(dirs), h.ctx);
  EXPECT_EQ(out.failed, 0);
  // Owner-only until their contents are there.
  for (const char* d : {"a", "a/b", "a/b/c", "g", "s"}) EXPECT_EQ(Perm(h.Path(d)), 0700u) << d;
  // Modes come in a second phase because a directory planned without owner write permission could
  // otherwise not be filled. The results follow from clearing 022: 0770 becomes 0750 and keeps
  // set-group-id, giving 02750; 0777 becomes 0755, keeps sticky and loses set-user-id, giving
  // 01755.
  finishAllDir(Planned(dirs), h.ctx);
  EXPECT_EQ(Perm(h.Path("a")), 0750u);
  EXPECT_EQ(Perm(h.Path("a/b")), 0755u) << "made on the way: the usual mode of a new directory";
  EXPECT_EQ(Perm(h.Path("a/b/c")), 0700u);
  EXPECT_EQ(Perm(h.Path("g")), 02750u) << "never group- or other-writable";
  EXPECT_EQ(Perm(h.Path("s")), 01755u) << "never set-user-id; sticky stays";
  EXPECT_EQ(Perm(h.Path("pre")), 0711u) << "a directory that was there keeps its mode";
  // Four is the number of listed directories that were made: a, a/b/c, g and s. The one dropped
  // special bit is the set-user-id of "s", and the one kept directory is "pre".
  EXPECT_EQ(tally.modesRestored.load(), 4);
  EXPECT_EQ(tally.specialBitsDropped.load(), 1);
  EXPECT_EQ(tally.existingDirsKept.load(), 1);
  EXPECT_EQ(tally.modesLeftOut.load(), 0);

  auto reports = h.Reports();
  // Five entries with two reports each, one when work on the entry starts and one when it is done.
  // "a/b" has none, being no entry of the plan.
  ASSERT_EQ(reports.size(), 10u);
  int starts = 0;
  bool sawFull = false;
  for (const auto& r : reports) {
    EXPECT_EQ(r["taskUuid"], "100200");
    EXPECT_EQ(r["fileType"], "directory");
    EXPECT_EQ(r["fileSize"], 0);
    EXPECT_EQ(r["total"], 5);
    if (r["status"] == "creating_dir") {
      ++starts;
      EXPECT_EQ(r["progress"], 0);
      EXPECT_FALSE(r.contains("percent"));
    } else {
      EXPECT_EQ(r["status"], "completed");
      EXPECT_EQ(r["progress"], 100);
      // The report that counts all five as completed must say 100 percent. It is searched for
      // rather than expected at the end of the list, so the order of the events doesn't matter.
      if (r["completed"] == 5) {
        sawFull = true;
        EXPECT_DOUBLE_EQ(r["percent"].get<double>(), 100.0);
      }
    }
  }
  EXPECT_EQ(starts, 5);
  EXPECT_TRUE(sawFull);
}

TEST(Materialize, LinkPhaseCreatesTargetsVerbatimAndNeverReplacesData) {
  Harness h;
  Spit(h.Path("was-file"), "old");
  fs::create_directories(h.Path("full/inner"));
  // A target is text to be stored, whether it is relative, absolute or leads nowhere; none of
  // these need exist. "sub/deeper" also shows that a missing parent is made, since nothing lists
  // "sub".
  std::vector<UploadTaskFile> links = {LinkEntry("rel", "../not/there/yet"), LinkEntry("abs", "/tmp/outside-target"),
                                       LinkEntry("was-file", "rel"), LinkEntry("full", "x"),
                                       LinkEntry("sub/deeper", "a")};
  UploadTaskFile noTarget = LinkEntry("nt", "");
  // Takes the target away altogether, which is a different case from an empty one.
  noTarget.other.reset();
  links.push_back(noTarget);

  // The two things a link may replace: an empty directory, which holds no data, and another link.
  // The file and the filled directory above may not be replaced.
  fs::create_directory(h.Path("was-empty-dir"));
  fs::create_symlink("old-target", h.Path("was-link"));
  links.push_back(LinkEntry("was-empty-dir", "rel"));
  links.push_back(LinkEntry("was-link", "new-target"));

  PhaseOutcome out = createAllLink(Planned(links), h.ctx);
  EXPECT_EQ(fs::read_symlink(h.Path("rel")).string(), "../not/there/yet");
  EXPECT_EQ(fs::read_symlink(h.Path("abs")).string(), "/tmp/outside-target");
  EXPECT_EQ(fs::read_symlink(h.Path("sub/deeper")).string(), "a");
  EXPECT_EQ(fs::read_symlink(h.Path("was-empty-dir")).string(), "rel");
  EXPECT_EQ(fs::read_symlink(h.Path("was-link")).string(), "new-target");
  // A file and a non-empty directory keep their place: the entry fails instead.
  EXPECT_EQ(Slurp(h.Path("was-file")), "old");
  EXPECT_TRUE(fs::is_directory(h.Path("full/inner")));
  // The three failures are "was-file", "full" and "nt". A failing entry doesn't stop the phase, as
  // the links listed after them are still made.
  EXPECT_EQ(out.failed, 3);
  ASSERT_TRUE(out.first.has_value());
  const std::string want[] = {"createAllLink 拒绝以软链接替换已有文件 " + h.Path("was-file"),
                              "createAllLink 拒绝以软链接替换非空目录 " + h.Path("full"),
                              "createAllLink 创建软链接失败 " + h.Path("nt")};
  // Which failure counts as the first depends on how the entries were scheduled, so any of the
  // three messages is accepted.
  EXPECT_TRUE(out.first->message == want[0] || out.first->message == want[1] || out.first->message == want[2])
      << out.first->message;
  EXPECT_EQ(h.DoneReportOf("was-file")["error"], want[0]);
  json fullDone = h.DoneReportOf("full");
  EXPECT_EQ(fullDone["status"], "error");
  EXPECT_EQ(fullDone["error"], want[1]);
  EXPECT_EQ(fullDone["fileType"], "link");
  EXPECT_EQ(h.DoneReportOf("rel")["status"], "completed");
  EXPECT_EQ(h.DoneReportOf("nt")["status"], "error");
}

TEST(Materialize, FilesAreFetchedVerifiedAndRenamedIntoPlace) {
  Harness h;
  // Has to come before the download, so that the trackers made during it land on this display and
  // can be examined below.
  auto display = ReplaceProgressWriter();
  h.ctx.needChangeMode = true;
  // Names in mixed case go out as ordinary headers, but a Host given by the service must not
  // replace the one that belongs to the storage's address.
  h.svc.downloadHeader = {{"x-amz-date", "20240101"}, {"content-MD5", "abc"}, {"Host", "evil.example"}};
  h.svc.downloadQuery = {{"b", "2"}, {"a", "x y"}};
  const std::string big = Pattern(300000, 1);
  // 300000 bytes in pieces of 100000 make three objects, and "hello" makes one; that is where the
  // counts of four below come from.
  std::vector<UploadTaskFile> files = {FileEntry("big.bin", big, h.storage, h.svc, 100000, 0640),
                                       FileEntry("d/small.txt", "hello", h.storage, h.svc, 1 << 20, 0600)};
  PhaseOutcome out = createAllFile(Planned(files), h.ctx);
  // The text after << is evaluated only when the assertion fails, so reading out.first there is
  // fine although it is empty on success.
  ASSERT_FALSE(out.first.has_value()) << out.first->message;
  EXPECT_EQ(Slurp(h.Path("big.bin")), big);
  EXPECT_EQ(Slurp(h.Path("d/small.txt")), "hello");
  EXPECT_EQ(Perm(h.Path("big.bin")), 0640u);
  EXPECT_EQ(Perm(h.Path("d/small.txt")), 0600u);
  EXPECT_EQ(Names(h.save.path()), (std::vector<std::string>{"big.bin", "d"}));

  // One service call and one GET per object, with the storage's headers and query.
  std::set<json> asked;
  for (const auto& c : h.svc.CallsOf("download_file_object")) asked.insert(c.data);
  std::set<json> want;
  for (const auto& f : files)
    for (const auto& s : *f.shard) want.insert(json{{"sign", s}, {"storage_id", 7}});
  EXPECT_EQ(asked, want);
  EXPECT_EQ(h.svc.CallsOf("download_file_object").size(), 4u);
  auto reqs = h.storage.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.at("X-Amz-Date"), "20240101");
    EXPECT_EQ(r.headers.at("Content-Md5"), "abc");
    EXPECT_NE(r.headers.at("Host"), "evil.example");
    EXPECT_EQ(r.headers.count("Authorization"), 0u);
    // The query is sent sorted by key and form-encoded: b=2 and a="x y" become a=x+y&b=2.
    EXPECT_NE(r.target.find("?a=x+y&b=2"), std::string::npos) << r.target;
  }
  // One tracker per object on the display in force: the object's sign, the whole file's size.
  auto trackers = display->Trackers();
  ASSERT_EQ(trackers.size(), 4u);
  for (const auto& t : trackers) {
    EXPECT_TRUE(t->IsDone()) << t->Message();
    // A tracker's message is the object's sign, so looking it up in the first file's list tells
    // which file it belongs to, and with that which total to expect: 300000 or 5.
    bool ofBig = std::find(files[0].shard->begin(), files[0].shard->end(), t->Message()) != files[0].shard->end();
    EXPECT_EQ(t->Total(), ofBig ? 300000 : 5) << t->Message();
  }
  json done = h.DoneReportOf("big.bin");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["fileSize"], 300000);
  // Reports about files carry no fileType, unlike those about directories and links.
  EXPECT_FALSE(done.contains("fileType"));
}

// The sync and rename of a file run beside the worker's next file; the file is reported done only
// once it has its name, and the phase ends only once every file has one.
TEST(Materialize, AFileIsReportedDoneOnlyOnceItHasItsName) {
  Harness h;
  // Looks at the disk from inside the event itself. A rename done just after the report would be
  // missed by any check made when the phase is over, but shows up here as a name in `missing`.
  struct CheckingSink : EventSink {
    std::string dir;
    std::mutex mu;
    std::vector<std::string> done, missing;
    void Emit(const std::string& name, const nlohmann::ordered_json& args) override {
      if (name != "download-with-progress" || args[0].value("status", "") != "completed") return;
      const std::string file = args[0].value("fileName", "");
      // Reports can come from different threads, so both lists are changed under the lock.
      std::lock_guard<std::mutex> lock(mu);
      done.push_back(file);
      if (!fs::exists(dir + "/" + file)) missing.push_back(file);
    }
  } sink;
  sink.dir = h.save.path();
  h.ctx.events = &sink;
  h.ctx.workers = 2;
  std::vector<UploadTaskFile> files;
  // Each file has its own length and its own pattern, so bytes or names mixed up between files
  // that are in progress together would show in the comparison below.
  for (int i = 0; i < 12; ++i)
    files.push_back(FileEntry(fmt::format("f{}", i), Pattern(3000 + i, i), h.storage, h.svc));
  PhaseOutcome out = createAllFile(Planned(files), h.ctx);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(out.done, 12);
  EXPECT_EQ(sink.done.size(), 12u);
  EXPECT_TRUE(sink.missing.empty()) << sink.missing.front();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Slurp(h.Path(fmt::format("f{}", i))), Pattern(3000 + i, i)) << i;
  EXPECT_EQ(Names(h.save.path()).size(), 12u) << "no temporary file is left behind";
}

TEST(Materialize, ExistingFilesEmptyFilesAndWhatStandsInTheWay) {
  Harness h;
  // Must exist before the downloads, as the shortcut for an identical file can be recognised by
  // its debug line.
  log::Capture cap;
  const std::string content = "same content";
  UploadTaskFile same = FileEntry("same", content, h.storage, h.svc);
  UploadTaskFile differs = FileEntry("differs", "new bytes!", h.storage, h.svc);
  UploadTaskFile emptyOk = FileEntry("empty", "", h.storage, h.svc);
  UploadTaskFile emptyBad = emptyOk;
  emptyBad.name = "empty-bad";
  // The digest of no bytes isn't all zeros, so this empty file fails its check even though there
  // is nothing to fetch.
  emptyBad.sign = std::string(32, '0');
  emptyBad.shard = std::vector<std::string>{std::string(32, 'a')};  // ignored: size 0 means no objects
  UploadTaskFile overEmptyDir = FileEntry("was-empty-dir", "x", h.storage, h.svc);
  UploadTaskFile overFullDir = FileEntry("was-full-dir", "y", h.storage, h.svc);

  // Mode 0604 differs from what an entry would normally ask for; finding it unchanged shows that
  // the shortcut skips the mode too, although needChangeMode is on.
  Spit(h.Path("same"), content);
  ::chmod(h.Path("same").c_str(), 0604);
  Spit(h.Path("differs"), "old bytes!");  // same size, other digest
  fs::create_directory(h.Path("was-empty-dir"));
  fs::create_directories(h.Path("was-full-dir/x"));

  h.ctx.needChangeMode = true;
  // The entries share one context and run one after another, so a failure must not harm those
  // after it: "was-empty-dir" has to succeed right after "empty-bad" failed.
  for (const auto& e : {same, differs, emptyOk, emptyBad, overEmptyDir, overFullDir}) {
    Status st = downloadFile(e, h.ctx);
    if (e.name == "empty-bad") {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message(), "下载文件校验失败 " + h.Path("empty-bad") + " sign " + std::string(32, '0') + " size 0");
    } else if (e.name == "was-full-dir") {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message(), "删除文件失败 " + h.Path("was-full-dir"));
    } else {
      EXPECT_TRUE(st.ok()) << e.name << ": " << st.message();
    }
  }
  EXPECT_TRUE(cap.Has(log::Level::Debug, "downloadFile 文件已存在 " + h.Path("same")));
  EXPECT_EQ(Perm(h.Path("same")), 0604u) << "an identical file is left untouched";
  EXPECT_EQ(Slurp(h.Path("differs")), "new bytes!");
  EXPECT_EQ(Slurp(h.Path("empty")), "");
  EXPECT_FALSE(fs::exists(h.Path("empty-bad"))) << "a failed file never appears under its name";
  EXPECT_EQ(Slurp(h.Path("was-empty-dir")), "x");
  for (const auto& c : h.svc.CallsOf("download_file_object")) {
    EXPECT_NE(c.data["sign"], Md5Hex(content));
    EXPECT_NE(c.data["sign"], std::string(32, 'a'));
  }
  // The two calls are for "differs" and "was-empty-dir". "same" is already there, the empty files
  // have no objects, and "was-full-dir" is refused before the service is asked, so nothing is
  // fetched that couldn't be put in place.
  EXPECT_EQ(h.svc.CallsOf("download_file_object").size(), 2u);
  EXPECT_EQ(Names(h.save.path()),
            (std::vector<std::string>{"differs", "empty", "same", "was-empty-dir", "was-full-dir"}));
}

TEST(Materialize, WrongBytesNeverBecomeTheFile) {
  Harness h;
  const std::string content = Pattern(5000, 2);
  UploadTaskFile corrupt = FileEntry("corrupt", content, h.storage, h.svc, 2000);
  UploadTaskFile missing = FileEntry("missing", "not stored", h.storage, h.svc);
  // Third object of "corrupt" is served with one byte changed; "missing" gets a 404 page.
  std::string third = (*corrupt.shard)[2];
  std::string bad = content.substr(4000);
  bad[0] ^= 1;
  h.storage.PutAs(third, bad);
  h.storage.PutAs((*missing.shard)[0], "");
  // Returning false lets the storage answer as usual; only the object of "missing" gets the error
  // page. The page must be treated as wrong content and never be saved as the file.
  h.storage.SetHook([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/o/" + (*missing.shard)[0]) return false;
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    return true;
  });
  Spit(h.Path("corrupt"), "previous version");

  Status a = downloadFile(corrupt, h.ctx);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.message(), "下载分片文件 " + third + " 校验失败");
  EXPECT_EQ(Slurp(h.Path("corrupt")), "previous version") << "the old file stays as it was";
  Status b = downloadFile(missing, h.ctx);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.message(), "下载分片文件 " + (*missing.shard)[0] + " 校验失败");
  EXPECT_EQ(Names(h.save.path()), (std::vector<std::string>{"corrupt"})) << "no temporary file is left behind";

  // An endless body is cut off at what is left of the file.
  UploadTaskFile flood = FileEntry("flood", "tiny", h.storage, h.svc);
  // Takes the place of the hook above and answers each GET with 1 MiB, although the file has only
  // the 4 bytes of "tiny". The download has to end in a failed check.
  h.storage.SetHook([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'z'), "application/octet-stream");
    return true;
  });
  Status c = downloadFile(flood, h.ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.message(), "下载分片文件 " + (*flood.shard)[0] + " 校验失败");
}

// A file of several objects takes them several at once, each written at its place whatever order
// they arrive in; the file is still checked whole, and a wrong object still names itself.
// A worker asks about its next file's object while it fetches the current one: with one worker
// and every GET held, file i+1 is asked about before file i's GET is answered. Each file still
// gets its own object.
TEST(Materialize, TheNextFilesObjectIsAskedAboutDuringTheCurrentGet) {
  Harness h;
  ObjectsAskedAhead ahead;
  h.ctx.askedAhead = &ahead;
  h.ctx.workers = 1;
  std::vector<UploadTaskFile> files;
  for (int i = 0; i < 4; ++i) files.push_back(FileEntry(fmt::format("f{}", i), Pattern(1000 + i, i), h.storage, h.svc));
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<int> answeredWhenAsked;
  // Takes over the service's answer and notes how many GETs had been answered at that moment. It
  // may be called from a thread other than the one fetching, hence the lock.
  h.svc.objectOther = [&](const std::string& sign) {
    std::lock_guard<std::mutex> lock(mu);
    answeredWhenAsked.push_back(answered.load());
    return json{{"download_url", h.storage.base() + "/o/" + sign},
                {"download_header", json::object()},
                {"download_query", json::object()}};
  };
  // Holds each GET for 150 ms and counts it only then. A call that reads 0 was therefore made
  // before the first GET got its answer.
  h.storage.SetHook([&](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ++answered;
    return false;
  });
  PhaseOutcome out = createAllFile(Planned(files), h.ctx);
  EXPECT_EQ(out.failed, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Slurp(h.Path(fmt::format("f{}", i))), Pattern(1000 + i, i)) << i;
  // Two files ahead: each file's call has two GETs' time to come back in.
  EXPECT_EQ(answeredWhenAsked, (std::vector<int>{0, 0, 0, 1}));
}

TEST(Materialize, ObjectsArrivingAtOnceInAnyOrderStillMakeAVerifiedFile) {
  Harness h;
  const std::string content = Pattern(6 * 4096 + 100, 7);
  // Six full pieces of 4096 bytes and one of 100 make seven objects.
  UploadTaskFile f = FileEntry("many.bin", content, h.storage, h.svc, 4096);
  ASSERT_EQ(f.shard->size(), 7u);
  std::atomic<int> inFlight{0}, most{0};
  std::set<std::string> slow = {(*f.shard)[0], (*f.shard)[1]};  // the first objects come last
  h.storage.SetHook([&](const httplib::Request& req, httplib::Response&) {
    int now = ++inFlight;
    // Raises `most` to `now` unless it is already that high. A failed exchange loads the current
    // value into `seen`, so the loop ends as soon as another thread has stored a number at least
    // as large.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // substr(3) cuts "/o/" off the path and leaves the sign. The two slow objects take 300 ms
    // against 20 ms, so later pieces are written before the start of the file has arrived.
    const bool late = slow.count(req.path.substr(3)) > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(late ? 300 : 20));
    --inFlight;
    return false;
  });
  Status st = downloadFile(f, h.ctx);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(Slurp(h.Path("many.bin")) == content);
  // At least two shows that objects really overlapped; four is the most that one file may have in
  // flight.
  EXPECT_GE(most.load(), 2);
  EXPECT_LE(most.load(), 4);
  for (const auto& sign : *f.shard) EXPECT_EQ(h.storage.Hits(sign), 1) << sign;

  // The fifth object wrong and arriving first of all: the file names it, and nothing is left.
  const std::string fifth = (*f.shard)[4];
  // The fifth object starts at 4 * 4096 = 16384. It keeps its length, so the digest has to find
  // the fault, and delaying the four before it makes the bad one finish first.
  std::string bad = content.substr(4 * 4096, 4096);
  bad[7] ^= 1;
  h.storage.PutAs(fifth, bad);
  slow = {(*f.shard)[0], (*f.shard)[1], (*f.shard)[2], (*f.shard)[3]};
  // A new name, as "many.bin" now holds the right bytes and would be taken as already there
  // without fetching anything.
  f.name = "many-wrong.bin";
  Status wrong = downloadFile(f, h.ctx);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.message(), "下载分片文件 " + fifth + " 校验失败");
  EXPECT_EQ(Names(h.save.path()), std::vector<std::string>{"many.bin"}) << "no temporary file is left behind";
}

// A download whose service answers only after a round trip fetches a file's objects several at
// once from its first object on, and asks about them several at once too.
TEST(Materialize, OnAFarLinkObjectsAndTheirCallsGoSeveralAtOnceFromTheFirst) {
  Harness h;
  ObjectsAskedAhead ahead;
  // Starts with no opinion of the link. The 60 ms the service takes to answer below are what must
  // make it judge the link as far.
  LinkJudge link;
  h.ctx.askedAhead = &ahead;
  h.ctx.link = &link;
  const std::string content = Pattern(7 * 4096, 3);
  UploadTaskFile f = FileEntry("far.bin", content, h.storage, h.svc, 4096);
  ASSERT_EQ(f.shard->size(), 7u);
  std::atomic<int> callsNow{0}, callsMost{0}, getsNow{0}, getsMost{0};
  // Counts one more in progress and keeps the highest number seen. The callers lower the first
  // counter again themselves when their pause is over.
  auto most = [](std::atomic<int>& now, std::atomic<int>& seen) {
    int n = ++now;
    for (int m = seen.load(); n > m && !seen.compare_exchange_weak(m, n);) {
    }
  };
  h.svc.objectOther = [&](const std::string& sign) {
    most(callsNow, callsMost);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    --callsNow;
    return json{{"download_url", h.storage.base() + "/o/" + sign},
                {"download_header", json::object()},
                {"download_query", json::object()}};
  };
  std::atomic<bool> firstInFlight{false}, besideFirst{false};
  h.storage.SetHook([&](const httplib::Request& req, httplib::Response&) {
    const bool first = req.path == "/o/" + f.shard->front();
    if (first) firstInFlight = true;
    // Set only if another GET begins while that of the first object is still being held. The peak
    // count alone couldn't show this, because later objects may overlap after the first has come
    // in by itself.
    if (!first && firstInFlight) besideFirst = true;
    most(getsNow, getsMost);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --getsNow;
    if (first) firstInFlight = false;
    return false;
  });
  Status st = downloadFile(f, h.ctx);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(Slurp(h.Path("far.bin")) == content);
  EXPECT_TRUE(link.Far());
  EXPECT_GE(callsMost.load(), 2);
  EXPECT_GE(getsMost.load(), 2);
  EXPECT_LE(getsMost.load(), 4);
  // Asking ahead and asking in parallel must not ask about one object twice: seven objects, seven
  // calls.
  EXPECT_EQ(h.svc.CallsOf("download_file_object").size(), 7u) << "each object asked about once";
  EXPECT_TRUE(besideFirst.load()) << "the first object did not come alone";
}

// Objects at once are digested as they arrive. An object whose first attempt wrote wrong bytes
// before it broke off is fetched again, and the digest keeps only the bytes of the last attempt.
TEST(Materialize, AnObjectRepeatedMidwayAtOnceStillMakesAVerifiedFile) {
  Harness h;
  LinkJudge link;
  // Tells the judge of a slow answer beforehand, so that this download fetches in parallel from
  // its first object without the service having to be slow.
  link.Answered(std::chrono::milliseconds(50));  // a far link: at once from the first object
  h.ctx.link = &link;
  const std::string content = Pattern(4 * 262144, 5);
  UploadTaskFile f = FileEntry("repeated.bin", content, h.storage, h.svc, 262144);
  ASSERT_EQ(f.shard->size(), 4u);
  const std::string first = f.shard->front();
  std::atomic<int> hits{0};
  h.storage.SetHook([&](const httplib::Request& req, httplib::Response& res) {
    // The counter moves only for requests for the first object, since the path is tested before
    // it. The first such request gets the broken answer; the repeat and the other objects are
    // served normally.
    if (req.path != "/o/" + first || hits++ > 0) return false;
    // Half the object, wrong, then a pause (the digest reads it) and a cut connection.
    res.set_content_provider(262144, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      const std::string wrong(131072, 'x');
      sink.write(wrong.data(), wrong.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    });
    return true;
  });
  Status st = downloadFile(f, h.ctx);
  ASSERT_TRUE(st.ok()) << st.message();
  // One broken attempt and one good one.
  EXPECT_EQ(hits.load(), 2);
  EXPECT_TRUE(Slurp(h.Path("repeated.bin")) == content);
}

TEST(Materialize, HostileObjectInstructionsAreRefused) {
  Harness h;
  UploadTaskFile f = FileEntry("f", "content", h.storage, h.svc);
  const std::string sign = (*f.shard)[0];
  // Each case is an answer of the service and the error it must lead to. A header value that isn't
  // a string counts as missing information, just like an absent address, while a line break inside
  // a value is an error of its own, as it would add a second header to the request.
  const std::pair<json, std::string> cases[] = {
      {json{{"download_url", "file:///etc/passwd"},
            {"download_header", json::object()},
            {"download_query", json::object()}},
       "下载分片文件 " + sign + " 的下载地址不是 http/https 地址"},
      {json{{"download_url", "ftp://127.0.0.1/x"},
            {"download_header", json::object()},
            {"download_query", json::object()}},
       "下载分片文件 " + sign + " 的下载地址不是 http/https 地址"},
      {json{{"download_header", json::object()}, {"download_query", json::object()}},
       "下载分片文件 " + sign + " 缺少下载信息"},
      {json{{"download_url", h.storage.base() + "/o/" + sign},
            {"download_header", json{{"X-A", 1}}},
            {"download_query", json::object()}},
       "下载分片文件 " + sign + " 缺少下载信息"},
      {json{{"download_url", h.storage.base() + "/o/" + sign},
            {"download_header", json{{"X-A", "v\r\nInjected: 1"}}},
            {"download_query", json::object()}},
       "下载分片文件 " + sign + " 的请求头无效"},
      // A redirect to another scheme is not followed.
      {json{{"download_url", h.storage.base() + "/redirect-to-file"},
            {"download_header", json::object()},
            {"download_query", json::object()}},
       "下载分片失败 " + sign},
  };
  for (const auto& [other, want] : cases) {
    h.svc.objectOther = [&](const std::string&) { return other; };
    Status st = downloadFile(f, h.ctx);
    ASSERT_FALSE(st.ok()) << other.dump();
    EXPECT_EQ(st.message(), want) << other.dump();
  }
  // No case got as far as fetching the object, not even the redirect, whose request goes to
  // another path.
  EXPECT_EQ(h.storage.Hits(sign), 0);

  // A sign that is no digest never reaches the service or names a cached copy.
  UploadTaskFile odd = f;
  odd.shard = std::vector<std::string>{"../../etc/passwd"};
  // Listing the sign as shared would send it down the path of cached copies, where the sign is the
  // file's name; "../../etc/passwd" would then lead out of the cache directory. It has to fail
  // before that.
  h.ctx.sharedShards["../../etc/passwd"] = 2;
  Status st = downloadFile(odd, h.ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "下载分片文件 ../../etc/passwd 校验失败");
}

TEST(Materialize, TransportFailuresFollowTheRetryRule) {
  const std::string body = Pattern(200000, 3);
  const std::string sign = Md5Hex(body);
  // Answers with the whole body and announces that the connection closes, so the client won't try
  // to use it again.
  auto respond = [&](int fd) {
    test::RawServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body);
  };
  struct Case {
    const char* what;
    // `n` tells a case how many connections came before: 0 means the first attempt, anything above
    // it a repeat.
    std::function<void(int fd, int n)> serve;
    bool ok;
    std::string error;
    // The expected pauses in seconds, one for each repeat. An empty list means that the failure is
    // final at once.
    std::vector<int> waits;
  };
  const Case cases[] = {
      {"reset mid-body, then served",
       [&](int fd, int n) {
         // Sends 70000 of the 200000 bytes and pauses before the reset, because a reset can
         // discard data the client hasn't read yet. The pause makes it a break in the middle of
         // the body, so the repeat has a partly written object to replace.
         test::RawServer::ReadHead(fd);
         if (n > 0) return respond(fd);
         test::RawServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body.substr(0, 70000));
         ::usleep(100000);
         test::RawServer::Reset(fd);
       },
       true,
       "",
       {1}},
      {"closed without an answer (a storage that died under the request), then served",
       [&](int fd, int n) {
         test::RawServer::ReadHead(fd);
         if (n > 0) respond(fd);
       },
       true,
       "",
       {1}},
      {"an answer that is not HTTP (not retryable)",
       [&](int fd, int) {
         test::RawServer::ReadHead(fd);
         test::RawServer::WriteAll(fd, "NOT HTTP AT ALL\r\n\r\n");
       },
       false,
       "下载分片失败 " + sign,
       {}},
      {"reset every time",
       [&](int fd, int) {
         test::RawServer::ReadHead(fd);
         test::RawServer::Reset(fd);
       },
       false,
       "无法连接存储服务，下载分片失败 " + sign + " (已重试 5 次)",
       {1, 2, 4, 8, 16}},
  };
  for (const auto& c : cases) {
    // A new harness for each case, so that its list of waits starts empty and no file from the
    // case before is taken as already there.
    Harness h;
    log::Capture cap;
    test::RawServer raw(c.serve);
    UploadTaskFile f = FileEntry("f", body, h.storage, h.svc);
    // The entry is built against the ordinary storage, but from here on the service hands out the
    // address of the raw server, which gets the GETs.
    h.svc.storageBase = raw.base();
    Status st = downloadFile(f, h.ctx);
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << (st.ok() ? "" : st.message());
    if (!c.ok) {
      EXPECT_EQ(st.message(), c.error) << c.what;
    } else {
      EXPECT_EQ(Slurp(h.Path("f")), body) << c.what;
    }
    EXPECT_EQ(h.waits, c.waits) << c.what;
    // Each pause is logged with its number and length, so the second repeat reads "2/5" and
    // "waiting 2s".
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_TRUE(cap.Has(log::Level::Info, "download Shard retry " + std::to_string(i + 1) + "/5 signature: " + sign +
                                                " (waiting " + std::to_string(c.waits[i]) + "s)"))
          << c.what;
    }
  }
}

TEST(Materialize, LargeFilesAreCheckedBesideTheTransfer) {
  // Large enough for the whole-file check to run beside the transfer; one object is cut off
  // mid-body once, so it is written twice from its start.
  const std::string content = Pattern(18 << 20, 5);
  const size_t shard = 4 << 20;
  std::map<std::string, std::string> objects;
  std::vector<std::string> signs;
  for (size_t off = 0; off < content.size(); off += shard) {
    std::string piece = content.substr(off, shard);
    signs.push_back(Md5Hex(piece));
    objects[signs.back()] = piece;
  }
  std::atomic<bool> cut{false};
  test::RawServer raw([&](int fd, int) {
    std::string head = test::RawServer::ReadHead(fd);
    // The sign is the 32 characters after "/o/" in the request line.
    std::string sign = head.substr(head.find("/o/") + 3, 32);
    const std::string& body = objects[sign];
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The exchange returns the old value, so of the requests for the third object only the first
    // is cut off. The flag stays set, and the second download below runs undisturbed.
    if (sign == signs[2] && !cut.exchange(true)) {
      test::RawServer::WriteAll(fd, answer + body.substr(0, body.size() / 2));
      ::usleep(50000);
      test::RawServer::Reset(fd);
      return;
    }
    test::RawServer::WriteAll(fd, answer + body);
  });
  Harness h;
  h.svc.storageBase = raw.base();
  // Built by hand, since the objects come from the raw server and not from the harness's storage.
  // The service still has to know their sizes, which is why they are set separately.
  UploadTaskFile f;
  f.name = "large.bin";
  f.file = true;
  f.size = static_cast<int64_t>(content.size());
  f.sign = Md5Hex(content);
  f.shard = signs;
  for (const auto& [sign, bytes] : objects) h.svc.SetObjectSize(sign, static_cast<int64_t>(bytes.size()));
  Status st = downloadFile(f, h.ctx);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(cut.load());
  // Only the object that was cut off is repeated, and only once.
  EXPECT_EQ(h.waits, std::vector<int>{1});
  EXPECT_TRUE(Slurp(h.Path("large.bin")) == content);

  // Every object right, the file's own sign wrong: the whole-file check still says no.
  f.name = "large-wrong.bin";
  f.sign = Md5Hex("something else");
  Status bad = downloadFile(f, h.ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "下载文件校验失败 " + h.Path("large-wrong.bin") + " sign " + f.sign + " size " +
                               std::to_string(content.size()));
  EXPECT_EQ(Names(h.save.path()), std::vector<std::string>{"large.bin"});
}

TEST(Materialize, SharedObjectsAreFetchedOnceThroughVerifiedCachedCopies) {
  Harness h;
  h.ctx.workers = 1;  // the second file starts after the first saved its copy
  const std::string piece = Pattern(4096, 4);
  UploadTaskFile a = FileEntry("a", piece + piece, h.storage, h.svc, 4096);
  UploadTaskFile b = FileEntry("b", piece, h.storage, h.svc, 4096);
  const std::string sign = (*b.shard)[0];
  // The object is used three times: twice in "a" and once in "b". A count above one is what makes
  // it worth keeping a copy.
  h.ctx.sharedShards[sign] = 3;
  PhaseOutcome out = createAllFile(Planned({a, b}), h.ctx);
  ASSERT_FALSE(out.first.has_value()) << out.first->message;
  EXPECT_EQ(h.storage.Hits(sign), 1);
  // One GET against three calls: a copy saves the transfer but not the question to the service.
  EXPECT_EQ(h.svc.CallsOf("download_file_object").size(), 3u) << "the service is asked for every use";
  EXPECT_EQ(Slurp(h.Path("a")), piece + piece);
  EXPECT_EQ(Slurp(h.Path("b")), piece);
  EXPECT_EQ(Names(h.cache.path()), std::vector<std::string>{sign}) << "only the finished copy, no temporary";
  EXPECT_EQ(Slurp(h.cache.Sub(sign)), piece);

  // A damaged copy of the right size is not trusted: the object is fetched again.
  std::string damaged = piece;
  damaged[10] ^= 0x55;
  Spit(h.cache.Sub(sign), damaged);
  fs::remove(h.Path("b"));
  ASSERT_TRUE(downloadFile(b, h.ctx).ok());
  EXPECT_EQ(Slurp(h.Path("b")), piece);
  EXPECT_EQ(h.storage.Hits(sign), 2);
}

TEST(Materialize, RestoresOwnersOnTheEntriesThemselves) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Harness h;
  h.ctx.needChangeMode = true;
  h.ctx.needChangeOwner = true;
  test::TempDir outside;
  Spit(outside.Sub("target"), "t");
  // Remembered so that the end of the test can show that a change meant for the link didn't pass
  // through to its target.
  const unsigned targetPerm = Perm(outside.Sub("target"));
  UploadTaskFile d = DirEntry("d", 0x80000000 | mode::kSetgid | 0750);
  d.uid = 1234;
  d.gid = 2345;
  UploadTaskFile l = LinkEntry("d/l", outside.Sub("target"));
  l.uid = 1234;
  l.gid = 2345;
  UploadTaskFile f = FileEntry("d/f", "setuid", h.storage, h.svc, 1 << 20, mode::kSetuid | 0755);
  f.uid = 1234;
  f.gid = 2345;
  DirRegistry registry;
  h.ctx.dirs = &registry;
  // The order matters: "d" must exist before the link and the file go into it, and it gets its
  // final mode and owner only when both are in place.
  createAllDir(Planned({d}), h.ctx);
  createAllLink(Planned({l}), h.ctx);
  ASSERT_FALSE(createAllFile(Planned({f}), h.ctx).first.has_value());
  finishAllDir(Planned({d}), h.ctx);
  struct stat st {};
  for (const char* rel : {"d", "d/l", "d/f"}) {
    // lstat looks at the link itself, so "d/l" is checked for its own owner and not for that of
    // the target.
    ASSERT_EQ(::lstat(h.Path(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, 1234u) << rel;
    EXPECT_EQ(st.st_gid, 2345u) << rel;
  }
  EXPECT_EQ(Perm(h.Path("d")), 02750u);
  EXPECT_EQ(Perm(h.Path("d/f")), 0755u) << "a task never gets a set-user-id program onto the disk, even for root";
  // Here stat is used on the target directly. It was made by root, so an owner of 0 means that
  // changing the link's owner didn't follow the link.
  ASSERT_EQ(::stat(outside.Sub("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the link's target keeps its owner";
  EXPECT_EQ(Perm(outside.Sub("target")), targetPerm);
}

}  // namespace
}  // namespace vt
