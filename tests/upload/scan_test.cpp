// The file tree scan: walk order, skip rules, limits, links, special files, odd names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/support/test_support.h"
#include "transfer/go_format.h"
#include "upload/file_mode.h"
#include "upload/path_match.h"
#include "upload/scan.h"
#include "utils/md5.h"
#include "utils/owner.h"

namespace vt::upload {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests the file-tree scan and the helpers around it: size formatting, pattern matching, the skip
// rule, file modes and ownership. The helpers are mostly checked through tables of cases. The scan
// tests build a real tree in a temporary directory, pass a request from Req to GetFileTree, and
// compare entry names, totals and the JSON form. Where entries are dropped, captured log lines
// show why, so a Capture must exist before the scan it observes. One test runs the scan in a
// forked child without root rights, because root can list directories whatever their permission
// bits say.
void WriteFile(const std::string& path, const std::string& content = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The default leaves excludePaths absent rather than empty, so tests that pass no patterns also
// cover a request without the list.
GetFileTreeRequest Req(std::vector<std::string> paths, bool skipHidden = false,
                       std::optional<std::vector<std::string>> excl = std::nullopt) {
  GetFileTreeRequest r;
  r.paths = std::move(paths);
  r.skipHiddenFiles = skipHidden;
  r.excludePaths = std::move(excl);
  return r;
}

// An absent list and an empty one both give an empty vector, so tests that care about absence
// check has_value() themselves.
std::vector<std::string> Names(const std::optional<std::vector<UploadTaskFile>>& v) {
  std::vector<std::string> out;
  if (v)
    for (const auto& e : *v) out.push_back(e.name);
  return out;
}

TEST(FormatFileSize, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "-"},
               {1, "1B"},
               {-5, "-5B"},
               {1023, "1023B"},
               {1024, "1.00KB"},
               {1536, "1.50KB"},
               {1048576, "1.00MB"},
               {536870912000, "500.00GB"},
               {644245094400, "600.00GB"},
               {1099511627776, "1.00TB"}};
  for (const auto& c : cases) EXPECT_EQ(formatFileSize(c.n), c.want) << c.n;
  // The shorter form of sentences: no trailing zeros, nothing below zero.
  const Case shortCases[] = {
      {0, "0 B"}, {-5, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {1288490189, "1.2 GB"}, {1LL << 50, "1024 TB"}};
  for (const auto& c : shortCases) EXPECT_EQ(ShortFileSize(c.n), c.want) << c.n;
}

TEST(PathMatch, UnixPatternRules) {
  enum { N, M, B };
  struct Case {
    const char* pattern;
    const char* name;
    int want;
  } cases[] = {
      {"abc", "abc", M},
      {"*", "abc", M},
      {"*c", "abc", M},
      {"a*", "a", M},
      {"a*", "abc", M},
      {"a*", "ab/c", N},
      {"a*/b", "abc/b", M},
      {"a*/b", "a/c/b", N},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", M},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", N},
      {"a*b?c*x", "abxbbxdbxebxczzx", M},
      {"a*b?c*x", "abxbbxdbxebxczzy", N},
      {"ab[c]", "abc", M},
      {"ab[b-d]", "abc", M},
      {"ab[e-g]", "abc", N},
      {"ab[^c]", "abc", N},
      {"ab[^e-g]", "abc", M},
      {"a\\*b", "a*b", M},
      {"a\\*b", "ab", N},
      {"a?b", "a☺b", M},
      {"a[^a]b", "a☺b", M},
      {"a???b", "a☺b", N},
      {"[a-ζ]*", "α", M},
      {"*[a-ζ]", "A", N},
      {"a?b", "a/b", N},
      {"a*b", "a/b", N},
      {"[\\]a]", "]", M},
      {"[\\-]", "-", M},
      {"[x\\-]", "z", N},
      {"*x", "xxx", M},
      {"*.tmp", "a/b.tmp", N},
      {"*.tmp", "b.tmp", M},
      // Malformed patterns match nothing, even where a prefix would.
      {"[]a]", "]", B},
      {"[-]", "-", B},
      {"[x-]", "x", B},
      {"\\", "a", B},
      {"[a-b-c]", "a", B},
      {"[", "a", B},
      {"[^bc", "a", B},
      {"a[", "a", B},
      {"a[", "ab", B},
      {"a/b[", "x", B},
      {"*x[", "ax", B},
  };
  for (const auto& c : cases) {
    MatchResult r = PathMatch(c.pattern, c.name);
    // BadPattern is kept apart from NoMatch. The pattern "a/b[" already differs from "x" at its
    // first character, yet the result must be BadPattern, so the rest of a pattern is still
    // checked after a mismatch.
    MatchResult want = c.want == M ? MatchResult::Match : c.want == N ? MatchResult::NoMatch : MatchResult::BadPattern;
    EXPECT_EQ(r, want) << c.pattern << " vs " << c.name;
  }
}

// A pattern can hit in three ways: against the whole relative path, against the last element, or
// as a plain substring. Blank patterns must be dropped first, because an empty string is a
// substring of every path and would skip the whole tree. The malformed "[a" can only work as a
// substring, and "abc" does not contain it, so that file stays.
TEST(ShouldSkipFile, HiddenPatternsAndSubstrings) {
  struct Case {
    const char* full;
    const char* rel;
    bool hidden;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {"/d/.env", ".env", true, {}, true},
      {"/d/.env", ".env", false, {}, false},
      {"/d/a/b.tmp", "a/b.tmp", false, {"*.tmp"}, true},    // last element
      {"/d/a/b.txt", "a/b.txt", false, {"a/*.txt"}, true},  // whole relative path
      {"/d/a/b.txt", "a/b.txt", false, {"*.txt/"}, false},
      {"/d/node_modules_old/x.js", "node_modules_old/x.js", false, {"node_modules"}, true},  // substring
      {"/d/a/b.txt", "a/b.txt", false, {"   ", ""}, false},  // blank patterns are ignored
      {"/d/a/b.txt", "a/b.txt", false, {" b.txt "}, true},   // patterns are trimmed
      {"/d/a[x.txt", "a[x.txt", false, {"a[x"}, true},       // malformed, but still a substring
      {"/d/abc", "abc", false, {"[a"}, false},
      {"/d", ".", false, {"."}, true},  // a chosen directory itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldSkipFile(c.full, c.rel, c.hidden, c.patterns), c.want) << c.full << " " << c.rel;
  }
}

TEST(GetFileTree, OrderNamesKindsAndRecords) {
  test::TempDir dir;
  std::string d = dir.Sub("d");
  WriteFile(d + "/b.txt", "hello");
  WriteFile(d + "/a/c.txt", "hi");
  // Each level is sorted by byte value and a directory is entered where its name falls. 'B' (0x42)
  // comes before 'a' (0x61), so the order is B.txt, a/c.txt, b.txt.
  WriteFile(d + "/B.txt", "upper");  // byte order puts upper case first
  // The link points at a directory that has a file in it. No "linkdir/c.txt" may turn up in
  // uploadFiles, which shows that the walk does not follow links.
  fs::create_directory_symlink("a", d + "/linkdir");
  fs::create_symlink("b.txt", d + "/linkfile");
  fs::create_directory(d + "/empty");

  auto tree = GetFileTree(Req({d}));
  ASSERT_TRUE(tree.ok()) << tree.message();
  EXPECT_EQ(Names(tree->dirs), (std::vector<std::string>{"a", "empty"}));
  EXPECT_EQ(Names(tree->uploadFiles), (std::vector<std::string>{"B.txt", "a/c.txt", "b.txt"}));
  EXPECT_EQ(Names(tree->links), (std::vector<std::string>{"linkdir", "linkfile"}));
  EXPECT_EQ(tree->totalCount, 3);
  EXPECT_EQ(tree->totalDirs, 2);
  EXPECT_EQ(tree->totalLinks, 2);

  const UploadTaskFile& a = (*tree->dirs)[0];
  EXPECT_TRUE(a.dir);
  EXPECT_EQ(a.status, "completed");
  // A directory has no content to hash, so its sign is the MD5 of its relative name, and its
  // status is already final after the scan.
  EXPECT_EQ(a.sign, Md5Hex("a"));
  EXPECT_EQ(a.fullPath, d + "/a");
  EXPECT_EQ(static_cast<uint32_t>(a.mode) & mode::kDir, mode::kDir);
  const UploadTaskFile& c = (*tree->uploadFiles)[1];
  EXPECT_TRUE(c.file);
  EXPECT_EQ(c.status, "processing");
  EXPECT_EQ(c.sign, "");
  EXPECT_EQ(c.size, 2);
  EXPECT_EQ(c.uid, static_cast<uint32_t>(::getuid()));
  const UploadTaskFile& ld = (*tree->links)[0];
  EXPECT_TRUE(ld.link);
  EXPECT_EQ(ld.size, 1);  // the link itself: its target text is one byte long
  EXPECT_EQ((*ld.other)["target"], "a");
  EXPECT_EQ(static_cast<uint32_t>(ld.mode) & mode::kTypeMask, mode::kSymlink);

  // Rows mirror the file entries.
  ASSERT_EQ(tree->files.size(), 3u);
  EXPECT_EQ(tree->files[1].relativePath, "a/c.txt");
  EXPECT_EQ(tree->files[1].fullPath, d + "/a/c.txt");
  // The text depends on when the test runs, so only its length can be fixed.
  EXPECT_EQ(tree->files[1].modTime.size(), 19u);
  // Directory sizes differ between file systems, so they are taken from the entries instead of
  // being written down here.
  int64_t dirSizes = (*tree->dirs)[0].size + (*tree->dirs)[1].size;
  // The files give 5 + 2 + 5 = 12 bytes, and each link adds the length of its target text: 1 for
  // "a" and 5 for "b.txt". The chosen directory's own size is not part of the sum.
  EXPECT_EQ(tree->totalSize, 5 + 2 + 5 + dirSizes + 1 + 5);

  // The chosen directory's own name appears nowhere.
  for (const auto& e : *tree->uploadFiles) EXPECT_EQ(e.name.find("d/"), std::string::npos);
}

TEST(GetFileTree, SeveralChosenPathsNameEveryEntryUnderItsOwnPath) {
  test::TempDir dir;
  WriteFile(dir.Sub("a/docs/README"), "a");
  WriteFile(dir.Sub("b/docs/README"), "b");
  WriteFile(dir.Sub("x/docs/r"), "x");
  WriteFile(dir.Sub("y/docs/r"), "y");
  WriteFile(dir.Sub("big.bin"), "0123456789");
  struct Case {
    const char* what;
    std::vector<std::string> chosen;
    std::vector<std::string> files, dirs;
  };
  const Case cases[] = {
      {"equal names in two folders", {"a", "b/"}, {"a/docs/README", "b/docs/README"}, {"a", "a/docs", "b", "b/docs"}},
      {"a folder and a file", {"a", "big.bin"}, {"a/docs/README", "big.bin"}, {"a", "a/docs"}},
      {"two folders of one name", {"x/docs", "y/docs"}, {"docs/r", "docs (1)/r"}, {"docs", "docs (1)"}},
      {"a blank beside one folder keeps one path's names", {"a", "  "}, {"docs/README"}, {"docs"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& p : c.chosen) paths.push_back(IsBlank(p) ? p : dir.Sub(p));
    auto tree = GetFileTree(Req(paths));
    ASSERT_TRUE(tree.ok()) << c.what;
    EXPECT_EQ(Names(tree->uploadFiles), c.files) << c.what;
    EXPECT_EQ(Names(tree->dirs), c.dirs) << c.what;
    ASSERT_EQ(tree->files.size(), c.files.size()) << c.what;
    for (size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(tree->files[i].relativePath, c.files[i]) << c.what;
    for (const auto& d : *tree->dirs) EXPECT_EQ(d.sign, Md5Hex(d.name)) << c.what;
  }
}

TEST(GetFileTree, ChosenPathsFilesLinksAndBlanks) {
  test::TempDir dir;
  WriteFile(dir.Sub("target/inner.txt"), "zz");
  WriteFile(dir.Sub("file.bin"), "12345");
  fs::create_directory_symlink(dir.Sub("target"), dir.Sub("dirlink"));
  fs::create_symlink(dir.Sub("file.bin"), dir.Sub("filelink"));

  log::Capture cap;
  auto tree = GetFileTree(Req({"  ", "", dir.Sub("missing"), " " + dir.Sub("dirlink") + " ", dir.Sub("filelink")}));
  ASSERT_TRUE(tree.ok());
  // A chosen link to a directory is one link entry (named by the link, as one of several chosen
  // paths) and nothing beneath it.
  ASSERT_EQ(Names(tree->links), std::vector<std::string>{"dirlink"});
  EXPECT_EQ((*(*tree->links)[0].other)["target"], dir.Sub("target"));
  EXPECT_FALSE(tree->dirs.has_value());
  // A chosen link to a file is a file entry with the target's size, named by the link.
  ASSERT_EQ(Names(tree->uploadFiles), std::vector<std::string>{"filelink"});
  EXPECT_EQ((*tree->uploadFiles)[0].size, 5);
  EXPECT_EQ((*tree->uploadFiles)[0].mode & static_cast<int64_t>(mode::kTypeMask), 0);
  EXPECT_EQ(tree->files[0].relativePath, "filelink");
  EXPECT_TRUE(cap.Has(log::Level::Error, "路径不存在或无法访问: " + dir.Sub("missing") + ", 错误: stat " +
                                             dir.Sub("missing") + ": no such file or directory"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "扫描路径: " + dir.Sub("dirlink")));
  EXPECT_TRUE(cap.Has(log::Level::Info, "文件大小: 5B"));
  EXPECT_TRUE(cap.Has(log::Level::Info,
                      "文件树扫描完成: 1 个文件, 0 个目录, 总大小: " + std::to_string(tree->totalSize) + " 字节"));
  EXPECT_EQ(json(ToJson(*tree))["paths"].size(), 5u) << "paths are kept as sent";

  auto empty = GetFileTree(Req({" ", ""}));
  ASSERT_TRUE(empty.ok());
  json j = json(ToJson(*empty));
  EXPECT_EQ(j["files"], json::array());
  EXPECT_TRUE(j["uploadFiles"].is_null());
  EXPECT_TRUE(j["dirs"].is_null());
  EXPECT_TRUE(j["links"].is_null());
  EXPECT_EQ(j["totalSize"], 0);
}

TEST(GetFileTree, SkipRules) {
  test::TempDir dir;
  std::string d = dir.Sub("d");
  WriteFile(d + "/.env");
  WriteFile(d + "/.git/config");
  WriteFile(d + "/keep.txt");
  WriteFile(d + "/a/b.tmp");
  WriteFile(d + "/a/b.txt");
  WriteFile(d + "/node_modules/x.js");
  WriteFile(d + "/node_modules_old/y.js");
  WriteFile(dir.Sub(".config/inside.txt"));
  WriteFile(d + "/a/.cache.tmp");  // excluded by a pattern as well: not the hidden rule's doing

  log::Capture cap;
  HiddenLeftOut hidden;
  auto tree =
      GetFileTree(Req({d, dir.Sub(".config")}, true, std::vector<std::string>{"*.tmp", "node_modules", "  "}), hidden);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(Names(tree->uploadFiles), (std::vector<std::string>{"d/a/b.txt", "d/keep.txt"}));
  EXPECT_EQ(Names(tree->dirs), (std::vector<std::string>{"d", "d/a"}));
  // The hidden folder counts once, not with what is inside; a chosen hidden path by its path.
  EXPECT_EQ(hidden.dirs, 2);
  EXPECT_EQ(hidden.files, 1);
  EXPECT_EQ(hidden.names, (std::vector<std::string>{"d/.env", "d/.git", dir.Sub(".config")}));
  EXPECT_TRUE(cap.Has(log::Level::Info, "开始扫描文件树，文件树数据: {Paths:[" + d + " " + dir.Sub(".config") +
                                            "] SkipHiddenFiles:true ExcludePaths:[*.tmp node_modules   ]}"));

  // "." leaves out every chosen directory and every chosen file whose path has a dot.
  WriteFile(dir.Sub("plain"));
  auto dot = GetFileTree(Req({d, dir.Sub("plain"), d + "/keep.txt"}, false, std::vector<std::string>{"."}));
  ASSERT_TRUE(dot.ok());
  if (dir.path().find('.') == std::string::npos) {
    EXPECT_EQ(Names(dot->uploadFiles), std::vector<std::string>{"plain"});
    EXPECT_TRUE(cap.Has(log::Level::Error, "跳过文件: " + d + "/keep.txt"));
  }
  EXPECT_FALSE(dot->dirs.has_value());
}

TEST(GetFileTree, FileCountLimit) {
  test::TempDir dir;
  std::string d = dir.Sub("d");
  for (int s = 0; s < 20; ++s) fs::create_directories(d + "/sub" + std::to_string(s));
  for (int i = 0; i < 5000; ++i) {
    // The parent directories exist already, so a bare open is enough. i % 20 puts 250 files in
    // each directory, so the limit can only be reached by counting across directories.
    int fd = ::open((d + "/sub" + std::to_string(i % 20) + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The limit is inclusive: exactly 5000 files pass, and the 20 directories do not count towards
  // it.
  auto ok = GetFileTree(Req({d}));
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->totalCount, 5000);
  EXPECT_EQ(ok->totalDirs, 20);

  WriteFile(d + "/one-more", "");
  auto over = GetFileTree(Req({d}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "文件数量超过 5000,当前文件数量 5001");
}

TEST(GetFileTree, TotalSizeLimitWithSparseFiles) {
  test::TempDir dir;
  // ftruncate sets the length without writing data, so files of hundreds of gigabytes take almost
  // no disk space on a file system that supports holes.
  auto sparse = [&](const std::string& name, off_t size) {
    std::string p = dir.Sub(name);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0) << "sparse files are needed for this test";
    ::close(fd);
    return p;
  };
  // 500 * 1024 * 1024 * 1024 bytes, and a total of exactly this size is still accepted.
  const off_t limit = 536870912000;
  auto exact = GetFileTree(Req({sparse("exact", limit)}));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->totalSize, limit);

  auto over = GetFileTree(Req({sparse("over", limit + 1)}));
  ASSERT_FALSE(over.ok());
  // One byte too many disappears in the rounding to two decimals, so both figures in the message
  // read the same.
  EXPECT_EQ(over.message(), "文件总大小超过 500.00GB,当前文件总大小 500.00GB");

  // The LL suffix makes the product 64 bits wide; 322122547200 does not fit in an int.
  const off_t g300 = 300LL * 1024 * 1024 * 1024;
  // Each file alone is under the limit, so the refusal shows that sizes add up across chosen
  // paths.
  auto two = GetFileTree(Req({sparse("a300", g300), sparse("b300", g300)}));
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.message(), "文件总大小超过 500.00GB,当前文件总大小 600.00GB");

  // Inside a chosen directory the limit is tested after the walk.
  fs::create_directory(dir.Sub("big"));
  fs::rename(dir.Sub("a300"), dir.Sub("big/a300"));
  fs::rename(dir.Sub("b300"), dir.Sub("big/b300"));
  auto walked = GetFileTree(Req({dir.Sub("big")}));
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.message(), "文件总大小超过 500.00GB,当前文件总大小 600.00GB");
}

TEST(GetFileTree, OtherTypesAreLoggedAndLeftOut) {
  test::TempDir dir;
  std::string d = dir.Sub("d");
  fs::create_directories(d);
  // The mode 0640 has no bits that a usual umask of 022 would clear, so the logged permissions
  // come out as given. A scan that opened the pipe for reading would hang here, as there is no
  // writer.
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0640), 0);
  WriteFile(d + "/file");
  log::Capture cap;
  auto tree = GetFileTree(Req({d}));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(Names(tree->uploadFiles), std::vector<std::string>{"file"});
  EXPECT_TRUE(cap.Has(log::Level::Debug,
                      "不会上传的其他类型文件: " + d + "/pipe, isDir: false, model: prw-r-----, type: p---------"));
}

TEST(GetFileTree, NamesThatAreNotUtf8AreLeftOutAndTheScanGoesOn) {
  test::TempDir dir;
  std::string d = dir.Sub("d");
  WriteFile(d + "/good.txt");
  WriteFile(d + "/bad\xff.txt");
  // The literal is split because 'd' is a hex digit and would otherwise be read as part of the
  // \xfe escape. inner.txt has a valid name of its own but is lost with its parent directory.
  WriteFile(d + "/bad\xfe" + "dir/inner.txt");
  // The link's own name is valid; the bad byte in its target is enough to leave the entry out.
  fs::create_symlink("target\xff", d + "/link");
  log::Capture cap;
  auto tree = GetFileTree(Req({d}));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(Names(tree->uploadFiles), std::vector<std::string>{"good.txt"});
  EXPECT_FALSE(tree->dirs.has_value());
  EXPECT_FALSE(tree->links.has_value());
  EXPECT_TRUE(cap.Has(log::Level::Warn, "文件名不是有效的UTF-8编码，已跳过: " + d + "/bad\\xff.txt"));
  EXPECT_TRUE(cap.HasSubstring("软链接目标不是有效的UTF-8编码，已跳过: " + d + "/link -> target\\xff"));
  // dump() throws on invalid UTF-8, so a single bad name let through would make the whole result
  // impossible to serialise.
  EXPECT_NO_THROW(json(ToJson(*tree)).dump());
}

// Runs the scan as an unprivileged user when the tests run as root, so that permissions apply.
std::string ScanAsUnprivileged(const GetFileTreeRequest& req) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  // The rights are given up in a child because a full setuid cannot be taken back, and the parent
  // still has tests to run. The result returns through the pipe as JSON text.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to change first, since after setuid the process may no longer change it. A
    // child that fails here leaves before writing, so the caller gets an empty string. _exit skips
    // the exit handlers and buffered output inherited from the test runner.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto tree = GetFileTree(req);
    std::string out = tree.ok() ? json(ToJson(*tree)).dump() : "error";
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends at end of file, which comes only once every write end is closed, including the
  // parent's own just above. Reading before waitpid also matters: a child whose output fills the
  // pipe would block while the parent waited for it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(GetFileTree, UnlistableDirectoryIsLeftOutWithEverythingBeneath) {
  test::TempDir dir;
  std::string d = dir.Sub("d");
  WriteFile(d + "/open/ok.txt");
  WriteFile(d + "/closed/hidden.txt");
  // The other user needs search permission on each directory leading to the files, so the
  // temporary directory and its children are opened up step by step.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(d, fs::perms::all);
  fs::permissions(d + "/open", fs::perms::all);
  fs::permissions(d + "/open/ok.txt", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(d + "/closed", fs::perms::none);
  std::string out = ScanAsUnprivileged(Req({d}));
  // Access is restored before the assertions, because a failed ASSERT returns at once and the
  // closed directory could then not be emptied during cleanup.
  fs::permissions(d + "/closed", fs::perms::owner_all);
  ASSERT_FALSE(out.empty());
  ASSERT_NE(out, "error");
  json j = json::parse(out);
  ASSERT_EQ(j["uploadFiles"].size(), 1u);
  EXPECT_EQ(j["uploadFiles"][0]["name"], "open/ok.txt");
  // "closed" can still be examined through its parent and only listing it fails, yet it has to be
  // absent as a directory too.
  ASSERT_EQ(j["dirs"].size(), 1u);
  EXPECT_EQ(j["dirs"][0]["name"], "open");
}

TEST(FileMode, FromStatAndSymbolicForm) {
  test::TempDir dir;
  // lstat describes the path itself, so the symlink case below sees the link and not the file "f".
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return ModeFromStat(st);
  };
  WriteFile(dir.Sub("f"));
  ::chmod(dir.Sub("f").c_str(), 04755);
  // The set-user-ID bit moves from its octal place in st_mode to a flag of its own, and the low
  // nine bits keep the permissions.
  EXPECT_EQ(modeOf(dir.Sub("f")), mode::kSetuid | 0755u);
  // Flag letters come before the nine permission characters, one for each flag, so the length
  // varies: "dt" plus nine makes eleven. With no flag set a single dash takes their place, as in
  // "-rw-r--r--".
  EXPECT_EQ(ModeString(modeOf(dir.Sub("f"))), "urwxr-xr-x");
  ::chmod(dir.Sub("f").c_str(), 02644);
  EXPECT_EQ(modeOf(dir.Sub("f")), mode::kSetgid | 0644u);
  fs::create_directory(dir.Sub("t"));
  ::chmod(dir.Sub("t").c_str(), 01777);
  EXPECT_EQ(modeOf(dir.Sub("t")), mode::kDir | mode::kSticky | 0777u);
  EXPECT_EQ(ModeString(modeOf(dir.Sub("t"))), "dtrwxrwxrwx");
  fs::create_symlink("f", dir.Sub("l"));
  EXPECT_EQ(modeOf(dir.Sub("l")), mode::kSymlink | 0777u);
  EXPECT_EQ(ModeString(modeOf(dir.Sub("l"))), "Lrwxrwxrwx");
  // A character device carries two type flags, so a test for kDevice alone would not tell it from
  // a block device.
  EXPECT_EQ(modeOf("/dev/null") & mode::kTypeMask, mode::kDevice | mode::kCharDevice);
  EXPECT_EQ(ModeString(mode::kDevice | mode::kCharDevice | 0666), "Dcrw-rw-rw-");
  EXPECT_EQ(ModeString(0644), "-rw-r--r--");
  EXPECT_EQ(ModeString(mode::kNamedPipe), "p---------");
  EXPECT_EQ(ModeString(mode::kSocket | mode::kIrregular | 0700), "S?rwx------");
}

TEST(GetFileUIDGID, TheEntryItselfNotItsTarget) {
  test::TempDir dir;
  WriteFile(dir.Sub("f"));
  fs::create_symlink("f", dir.Sub("l"));
  auto own = GetFileUIDGID(dir.Sub("f"));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->uid, static_cast<uint32_t>(::getuid()));
  EXPECT_EQ(own->gid, static_cast<uint32_t>(::getgid()));
  // Only root may give a file to arbitrary ids, so this part is passed over for other users.
  if (::geteuid() == 0) {
    // lchown changes the link and leaves its target with root, so the two lookups must give
    // different owners.
    ASSERT_EQ(::lchown(dir.Sub("l").c_str(), 4321, 8765), 0);
    auto link = GetFileUIDGID(dir.Sub("l"));
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link->uid, 4321u);
    EXPECT_EQ(link->gid, 8765u);
    EXPECT_EQ(GetFileUIDGID(dir.Sub("f"))->uid, 0u);
  }
  auto missing = GetFileUIDGID(dir.Sub("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "lstat " + dir.Sub("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace vt::upload
