// A folder compared with a task and repaired, against a local storage and a scripted service: each
// kind of difference reported once and repaired (a changed object fetched alone), hostile names
// refused, links never followed, and the report in the task's order.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "download/download_folders.h"
#include "download/downloader.h"
#include "download/verify.h"
#include "tests/download/download_fixture.h"
#include "tests/support/test_support.h"
#include "transfer/crc32c.h"
#include "transfer/digest_cache.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::DirEntry;
using test::FileEntry;
using test::LinkEntry;
using test::Pattern;
using test::Slurp;

// Builds a small uploaded task in temporary directories, lets the repair download it, damages the
// copy on disk and checks what verify and repair report. Most tests share the TaskFolder fixture,
// whose scripted service hands out objects held by a local storage, so hit counts show which
// objects a repair fetched. A test must call Repair once before it damages anything, because that
// first repair is what creates the folder. Verify only reads the disk and the entry list, while
// Repair also needs the service and returns the differences before and after its work. The last
// test stands apart and exercises the JSON record of download folders.
constexpr size_t kObject = 1 << 20;

// The temporary stream is closed at the end of the statement, so the bytes are on disk for the
// next call. An existing file is truncated in place and keeps its mode, so rewriting big.bin adds
// no mode difference to the content one.
void Spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Serves both as the uploader recorded in the task and as the machine that verifies. Because both
// sides then carry the same uid and gid, modes are compared unless a test passes something else.
UploadSystemUserInfo ThisMachine() {
  UploadSystemUserInfo u;
  u.sep = "/";
  u.osName = "linux";
  u.arch = "amd64";
  u.uid = std::to_string(::getuid());
  u.gid = std::to_string(::getgid());
  return u;
}

// A task of several entries (so with its folder "proj" under the save path) uploaded from this
// machine and account: modes are compared.
struct TaskFolder {
  test::TempDir save;
  test::TempDir cache;
  test::ObjectStorage storage;
  test::ScriptedService svc;
  // Kept in the fixture so that tests can derive a damaged copy from it and compare the repaired
  // file with it. The first three objects are full and the fourth holds the last 1000 bytes.
  std::string big = Pattern(3 * kObject + 1000, 7);  // four objects

  TaskFolder() {
    svc.storageBase = storage.base();
    svc.task.uuid = "123456";
    svc.task.path = "/home/u/proj";
    svc.task.other = ThisMachine();
    UploadTaskFile bin = FileEntry("big.bin", big, storage, svc, kObject, 0644);
    // Counted in units of 1 << 20 bytes, so 1 matches kObject. It has to agree with the size
    // passed to FileEntry, or the object boundaries would not fit the signs in the shard list.
    bin.shardSize = 1;
    // The order matters: differences are expected in it, and tests reach big.bin as entries[5].
    // There are seven entries, four of them files.
    svc.entries = {DirEntry("d"),
                   DirEntry("d/sub"),
                   FileEntry("d/a.txt", "alpha\n", storage, svc, kObject, 0644),
                   FileEntry("c.txt", "charlie charlie\n", storage, svc, kObject, 0755),
                   FileEntry("e.txt", "echo\n", storage, svc, kObject, 0644),
                   bin,
                   LinkEntry("l", "d/a.txt")};
  }
  std::string folder() const { return save.Sub("proj"); }
  std::string at(const std::string& rel) const { return folder() + "/" + rel; }

  Result<FolderVerification> Verify() { return VerifyFolder(svc.task, svc.entries, save.path(), ThisMachine()); }
  // Works on an empty save path too, where every entry is missing and is created. Extras stay
  // unless deleteExtra is set.
  Result<FolderRepair> Repair(bool deleteExtra = false) {
    RepairOptions o;
    o.deleteExtra = deleteExtra;
    o.cacheDir = cache.path();
    return RepairFolder(svc, svc.task, svc.entries, save.path(), ThisMachine(), o);
  }
};

// Flattens each difference to "kind path", so one comparison checks kinds, paths, order and count
// together.
std::vector<std::string> Kinds(const FolderVerification& v) {
  std::vector<std::string> out;
  for (const auto& d : v.differences) out.push_back(d.kind + " " + d.path);
  return out;
}

// Each case starts from a freshly repaired folder, makes one change, and expects exactly the
// listed differences from Verify and again from the repair's own first look. Afterwards the folder
// must match the task with no failures.
TEST(VerifyFolder, EachDifferenceIsReportedOnceAndRepaired) {
  struct Case {
    const char* what;
    std::function<void(TaskFolder&)> change;
    std::vector<std::string> expected;
    // Stays 0 when another file is fetched whole, as for a missing d/a.txt: the result's
    // objectsFetched is compared with this number too, so it counts only the objects used to patch
    // a file.
    int objectsFetched = 0;  // of big.bin
  };
  const std::vector<Case> cases = {
      {"missing file", [](TaskFolder& t) { fs::remove(t.at("d/a.txt")); }, {"missing d/a.txt"}},
      {"missing directory", [](TaskFolder& t) { fs::remove(t.at("d/sub")); }, {"missing d/sub"}},
      {"one object changed",
       [](TaskFolder& t) {
         std::string b = t.big;
         // Offset 2 * 1048576 + 10 lies in the third object. XOR with a nonzero value is certain
         // to change the byte and leaves the size alone, so the difference is "content" and one
         // object is enough to mend it.
         b[2 * kObject + 10] ^= 0x55;
         Spit(t.at("big.bin"), b);
       },
       {"content big.bin"},
       1},
      {"truncated", [](TaskFolder& t) { fs::resize_file(t.at("c.txt"), 3); }, {"size c.txt"}},
      {"extra file", [](TaskFolder& t) { Spit(t.at("d/x.tmp"), "x"); }, {"extra d/x.tmp"}},
      {"extra directory with content",
       [](TaskFolder& t) {
         // The whole tree gives a single "extra junk"; the directory and file below it are not
         // listed separately.
         fs::create_directories(t.at("junk/deeper"));
         Spit(t.at("junk/deeper/f"), "f");
       },
       {"extra junk"}},
      {"link target",
       [](TaskFolder& t) {
         // Removes the link itself, not d/a.txt behind it, which would otherwise show up as a
         // second difference.
         fs::remove(t.at("l"));
         fs::create_symlink("elsewhere", t.at("l"));
       },
       {"link_target l"}},
      {"mode", [](TaskFolder& t) { ::chmod(t.at("c.txt").c_str(), 0600); }, {"mode c.txt"}},
      {"directory where a file should be",
       [](TaskFolder& t) {
         fs::remove(t.at("e.txt"));
         fs::create_directory(t.at("e.txt"));
       },
       {"type e.txt"}},
      {"file where a link should be",
       [](TaskFolder& t) {
         fs::remove(t.at("l"));
         Spit(t.at("l"), "not a link");
       },
       {"type l"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskFolder t;
    auto first = t.Repair();
    ASSERT_TRUE(first.ok()) << first.message();
    ASSERT_TRUE(first->after.differences.empty()) << ::testing::PrintToString(Kinds(first->after));
    EXPECT_EQ(first->filesFetched, 4);

    c.change(t);
    auto v = t.Verify();
    ASSERT_TRUE(v.ok()) << v.message();
    EXPECT_EQ(Kinds(*v), c.expected);
    EXPECT_EQ(v->entries, 7);
    EXPECT_TRUE(v->modesCompared);

    // The first repair has already fetched every object of big.bin, so only the growth of the
    // counters from here on belongs to the second repair.
    std::map<std::string, int> hitsBefore;
    for (const auto& s : *t.svc.entries[5].shard) hitsBefore[s] = t.storage.Hits(s);
    auto r = t.Repair(/*deleteExtra=*/true);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(Kinds(r->before), c.expected);
    EXPECT_TRUE(r->after.differences.empty()) << ::testing::PrintToString(Kinds(r->after));
    EXPECT_TRUE(r->failures.empty()) << ::testing::PrintToString(r->failures);
    int fetched = 0;
    for (const auto& s : *t.svc.entries[5].shard) fetched += t.storage.Hits(s) - hitsBefore[s];
    EXPECT_EQ(fetched, c.objectsFetched);
    EXPECT_EQ(r->objectsFetched, c.objectsFetched);
    EXPECT_EQ(Slurp(t.at("big.bin")), t.big);
    EXPECT_TRUE(test::Leftovers(t.save.path()).empty());
  }
}

// What the digest cache must hold for a file, under the stamp the file has now, so that neither
// verify nor a later upload of it reads it.
void ExpectKeptSigns(DigestCache& cache, const std::string& path, const UploadTaskFile& e) {
  SCOPED_TRACE(path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  auto kept = cache.Find(FileStampOf(st));
  ASSERT_TRUE(kept.has_value()) << "no signs under the file's stamp";
  EXPECT_EQ(kept->fileSign, e.sign);
  EXPECT_EQ(kept->shardSigns, *e.shard);
  // A file without a shard size counts as one shard as long as the file itself.
  EXPECT_EQ(kept->shardBytes, e.shardSize > 0 ? e.shardSize << 20 : e.size);
  const std::string bytes = Slurp(path);
  std::vector<uint32_t> blocks;
  // The last block is cut to the bytes that remain, and an empty file yields no blocks.
  for (size_t o = 0; o < bytes.size(); o += kCheckBlock)
    blocks.push_back(Crc32c(bytes.data() + o, std::min<size_t>(kCheckBlock, bytes.size() - o)));
  EXPECT_EQ(kept->blockBytes, kCheckBlock);
  EXPECT_EQ(kept->blockCrcs, blocks);
}

// Follows one cache through a download, an outside rewrite and a patch, checking after each that
// the signs are found under the file's current stamp.
TEST(VerifyFolder, WhatADownloadOrARepairWroteIsVerifiedFromTheDigestCache) {
  TaskFolder t;
  test::TempDir data;
  DigestCache cache(data.Sub("digest_cache.db"));
  ConfigStore config(data.Sub("config"));
  test::FakeShell shell;
  {
    // The inner scope destroys the downloader before the cache is inspected. The cache is declared
    // outside it because the lambda hands out a pointer to it.
    DownloaderOptions o;
    o.cacheDir = t.cache.path();
    o.journalDir = "-";
    o.digests = [&cache] { return &cache; };
    Downloader dl(t.svc, config, o);
    DownloadTaskFileRequest req;
    req.task = t.svc.task;
    req.files = t.svc.entries;
    req.savePath = t.save.path();
    dl.HandleDownload(shell, {req}, ThisMachine());
  }
  for (const UploadTaskFile& e : t.svc.entries)
    if (e.file) ExpectKeptSigns(cache, t.at(e.name), e);
  VerifyOptions vo;
  vo.digests = &cache;
  auto v = VerifyFolder(t.svc.task, t.svc.entries, t.save.path(), ThisMachine(), vo);
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_TRUE(v->differences.empty()) << ::testing::PrintToString(Kinds(*v));

  // A file written by someone else is read once; its signs are kept for the next time.
  Spit(t.at("e.txt"), "echo\n");
  // The bytes are the same as before, so verify succeeds, but the rewrite gave the file a new
  // stamp. This call has to read the file and store its signs, which the lookup below then finds.
  ASSERT_TRUE(VerifyFolder(t.svc.task, t.svc.entries, t.save.path(), ThisMachine(), vo).ok());
  struct stat est {};
  ASSERT_EQ(::lstat(t.at("e.txt").c_str(), &est), 0);
  auto read = cache.Find(FileStampOf(est));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->fileSign, Md5Hex("echo\n"));

  // A patched file (a new one in its place) has its signs kept under its own stamp.
  std::string b = t.big;
  // Offset 1048576 + 5 falls in the second object, so the file is patched rather than fetched
  // whole.
  b[kObject + 5] ^= 0x11;
  Spit(t.at("big.bin"), b);
  RepairOptions ro;
  ro.cacheDir = t.cache.path();
  ro.digests = &cache;
  auto r = RepairFolder(t.svc, t.svc.task, t.svc.entries, t.save.path(), ThisMachine(), ro);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Kinds(r->before), std::vector<std::string>{"content big.bin"});
  EXPECT_EQ(r->filesPatched, 1);
  EXPECT_TRUE(r->after.differences.empty()) << ::testing::PrintToString(Kinds(r->after));
  ExpectKeptSigns(cache, t.at("big.bin"), t.svc.entries[5]);
}

// A directory with content in the place of a file cannot be replaced without losing what it holds.
// The repair leaves it, counts one failure and still returns a result, so callers have to look at
// failures and not only at ok().
TEST(VerifyFolder, RepairLeavesExtrasAndFullDirectoriesAloneUnlessAsked) {
  TaskFolder t;
  ASSERT_TRUE(t.Repair().ok());
  Spit(t.at("keep.me"), "mine");
  fs::remove(t.at("e.txt"));
  fs::create_directory(t.at("e.txt"));
  Spit(t.at("e.txt/notes"), "mine too");

  auto r = t.Repair(/*deleteExtra=*/false);
  ASSERT_TRUE(r.ok()) << r.message();
  // Differences in task entries come first and extras follow them.
  EXPECT_EQ(Kinds(r->after), (std::vector<std::string>{"type e.txt", "extra keep.me"}));
  EXPECT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(Slurp(t.at("keep.me")), "mine");
  EXPECT_EQ(Slurp(t.at("e.txt/notes")), "mine too");
}

// The entries below "d" count as missing although the link's target holds an a.txt, since a path
// through a link is not accepted as the task's own.
TEST(VerifyFolder, ALinkInTheFolderIsNeverFollowed) {
  TaskFolder t;
  ASSERT_TRUE(t.Repair().ok());
  test::TempDir outside;
  Spit(outside.Sub("a.txt"), "outside, not ours");
  // The directory "d" replaced by a link to a folder elsewhere that even holds a file of its name.
  fs::remove_all(t.at("d"));
  fs::create_directory_symlink(outside.path(), t.at("d"));

  auto v = t.Verify();
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(Kinds(*v), (std::vector<std::string>{"type d", "missing d/sub", "missing d/a.txt"}));
  // Run with deletion allowed, the setting under which following the link could do the most damage
  // outside.
  auto r = t.Repair(/*deleteExtra=*/true);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->after.differences.empty()) << ::testing::PrintToString(Kinds(r->after));
  EXPECT_EQ(Slurp(outside.Sub("a.txt")), "outside, not ours");
  // Exactly one entry means that nothing was created in the target either, such as the "sub"
  // directory the task asks for.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator{}), 1);
  EXPECT_FALSE(fs::is_symlink(t.at("d")));
}

// One bad name refuses the whole task, including its seven good entries. The names cover a step
// upwards, an absolute path, a climb hidden behind a real directory, a bare ".." and an empty
// name.
TEST(VerifyFolder, HostileNamesAreRefused) {
  for (const char* name : {"../escape.txt", "/etc/passwd-copy", "d/../../escape.txt", "..", ""}) {
    SCOPED_TRACE(name);
    TaskFolder t;
    t.svc.entries.push_back(FileEntry(name, "bad", t.storage, t.svc));
    auto v = t.Verify();
    EXPECT_FALSE(v.ok());
    auto r = t.Repair(true);
    EXPECT_FALSE(r.ok());
    // Nothing was written anywhere: not even the task's folder was made.
    EXPECT_FALSE(fs::exists(t.folder()));
    EXPECT_FALSE(fs::exists(fs::path(t.save.path()).parent_path() / "escape.txt"));
  }
}

TEST(VerifyFolder, AMissingFolderIsAnErrorAndTheFolderItselfMayBeNamed) {
  TaskFolder t;
  EXPECT_FALSE(t.Verify().ok());
  ASSERT_TRUE(t.Repair().ok());
  // The task's folder named directly, as well as the save path above it.
  auto v = VerifyFolder(t.svc.task, t.svc.entries, t.folder(), ThisMachine());
  ASSERT_TRUE(v.ok()) << v.message();
  // When given the task's folder itself, verify uses it as it is and does not look for another
  // "proj" inside it.
  EXPECT_EQ(v->folder, t.folder());
  EXPECT_TRUE(v->differences.empty());
}

TEST(VerifyFolder, ModesAreComparedOnlyForTheSameMachineAndAccount) {
  TaskFolder t;
  ASSERT_TRUE(t.Repair().ok());
  ::chmod(t.at("c.txt").c_str(), 0600);
  UploadSystemUserInfo other = ThisMachine();
  // A uid that differs by one is enough to switch the comparison off. The 0600 set above, reported
  // as "mode c.txt" in the first test, then goes unreported.
  other.uid = std::to_string(::getuid() + 1);
  auto v = VerifyFolder(t.svc.task, t.svc.entries, t.save.path(), other);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->modesCompared);
  EXPECT_TRUE(v->differences.empty());
}

TEST(VerifyFolder, ManyFilesAreReportedInTheTasksOrder) {
  test::TempDir save;
  PrepareUploadResponse task;
  task.uuid = "654321";
  task.path = "/home/u/many";
  std::vector<UploadTaskFile> entries;
  fs::create_directory(save.Sub("many"));
  for (int i = 0; i < 5000; ++i) {
    // Names not in the order a directory listing gives them.
    std::string name = "f" + std::to_string((i * 7919) % 5000);
    UploadTaskFile e;
    e.name = name;
    e.file = true;
    e.size = 4;
    e.sign = Md5Hex("task");
    entries.push_back(e);
    // Both texts have the four bytes the entry states, so size cannot tell them apart and the
    // content has to be read. Even i gets the wrong text.
    Spit(save.Sub("many/" + name), i % 2 ? "task" : "here");
  }
  auto v = VerifyFolder(task, entries, save.path(), ThisMachine());
  ASSERT_TRUE(v.ok()) << v.message();
  ASSERT_EQ(v->differences.size(), 2500u);
  for (size_t k = 0; k < v->differences.size(); ++k) {
    // Mismatches sit at the even indices, so difference k belongs to entry 2k. This fails if
    // results are listed in directory order or in the order the checks finish.
    EXPECT_EQ(v->differences[k].path, entries[2 * k].name);
    EXPECT_EQ(v->differences[k].kind, "content");
  }
  EXPECT_EQ(v->matching, 2500);
}

// A later folder for the same task replaces the earlier one, a relative folder is not stored, and
// an unknown task gives an empty string.
TEST(DownloadFolders, TheLastWholeDownloadIsRememberedAndARecordNotOursIsIgnored) {
  test::TempDir home;
  const std::string path = home.Sub("download_folders.json");
  EXPECT_EQ(RememberedDownloadFolder(path, "123456"), "");
  RememberDownloadFolder(path, "123456", "/data/in");
  RememberDownloadFolder(path, "123456", "/data/again");
  RememberDownloadFolder(path, "654321", "relative/not/kept");
  EXPECT_EQ(RememberedDownloadFolder(path, "123456"), "/data/again");
  EXPECT_EQ(RememberedDownloadFolder(path, "654321"), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Adds 20 more distinct tasks than the limit, so older records have to be dropped to keep the
  // file at kMaxRememberedFolders.
  for (int i = 0; i < static_cast<int>(kMaxRememberedFolders) + 20; ++i)
    RememberDownloadFolder(path, std::to_string(100000 + i), "/f");
  auto kept = nlohmann::json::parse(Slurp(path));
  EXPECT_EQ(kept.size(), kMaxRememberedFolders);

  for (const char* text :
       {"not json", "[1,2]", R"({"123456": "/plain/text"})", R"({"123456": {"folder": "x", "at": 1}})",
        R"({"123456": {"folder": "/a\u0000b", "at": 1}})"}) {
    SCOPED_TRACE(text);
    Spit(path, text);
    EXPECT_EQ(RememberedDownloadFolder(path, "123456"), "");
  }
}

}  // namespace
}  // namespace vt
