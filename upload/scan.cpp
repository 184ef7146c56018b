#include "upload/scan.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "transfer/go_format.h"
#include "transfer/task_layout.h"
#include "upload/file_mode.h"
#include "upload/path_match.h"
#include "upload/source_file.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/owner.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace vt::upload {

// Works on the text alone and never looks at the disk, so links are not resolved. A ".." removes
// the element before it; with none left it is dropped under a root but kept in a relative path:
// "/a/../../b" gives "/b", "a/../../b" gives "../b".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& el : Split(path, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(el);
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  size_t pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Each pattern is tried on the relative path, then on the last element, then as plain text
// anywhere in the relative path. So "log" also excludes "catalog/x", and a malformed pattern such
// as "[" is no error: it still excludes paths containing "[".
bool shouldSkipFile(const std::string& fullPath, const std::string& relPath, bool skipHidden,
                    const std::vector<std::string>& patterns) {
  std::string base = BaseName(fullPath);
  if (skipHidden && !base.empty() && base[0] == '.') return true;
  for (const std::string& raw : patterns) {
    std::string pattern = TrimSpace(raw);
    if (pattern.empty()) continue;
    if (PathMatch(pattern, relPath) == MatchResult::Match) return true;
    if (PathMatch(pattern, base) == MatchResult::Match) return true;
    if (relPath.find(pattern) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // C0, C1 and anything above F4 can never start a valid sequence. The lead byte gives the
    // length and the top bits; each following byte adds six more: C3 A9 becomes 0x03 << 6 | 0x29 =
    // 0xE9.
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects characters written longer than needed, surrogates and values past U+10FFFF. E0 80
    // 80, for instance, has well-formed bytes but decodes to 0, below the 0x800 a three-byte form
    // must reach.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// The path with bytes that are not valid UTF-8 written as \xNN, for log lines.
std::string Printable(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Take the longest valid sequence starting here (1 to 4 bytes).
    size_t take = 0;
    // An incomplete character is never valid, so the first length that passes covers exactly one
    // character.
    for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      if (ValidUtf8(s.substr(i, len))) {
        take = len;
        break;
      }
    }
    if (take == 0) {
      // Only one byte is consumed here, so decoding can pick up again at the very next byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.append(s, i, take);
      i += take;
    }
  }
  return out;
}

// Clamps instead of wrapping, so a huge total stays above the limit in CheckLimits rather than
// turning negative. Overflow needs both operands to have the same sign, so the sign of b alone
// tells which end was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

std::string ModTimeText(const struct stat& st) {
  auto t = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return LocalYmdHms(t);
}

// Link targets as the file system reports them; an error text like the platform's otherwise.
Result<std::string> ReadLink(const std::string& path, const struct stat& st) {
  // One byte more than the reported length, because readlink cuts a long target without an error
  // and only a spare byte proves it is whole. A size of 0 says nothing about the length, so 256 is
  // the first try.
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256;
  while (true) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return vt::Error("readlink " + path + ": " + ErrnoText(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // A full buffer may hold a cut target. If a 10-byte target has become 30 bytes since lstat,
    // the buffer grows 11, 22, 44 and the third read succeeds.
    size *= 2;
  }
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  auto names = DirectoryNames(path);
  if (names.ok()) std::sort(names->begin(), names->end());  // byte order
  return names;
}

void NoteHidden(HiddenLeftOut& hidden, bool isDir, const std::string& name) {
  ++(isDir ? hidden.dirs : hidden.files);
  if (hidden.names.size() < HiddenLeftOut::kNamesKept) hidden.names.push_back(name);
}

class Walker {
 public:
  using Seen = std::vector<std::pair<std::string, ScannedFile>>;
  // `top`: the name the chosen directory itself has in the task ("" when the entries' names are
  // relative to it, as with one chosen path).
  Walker(std::string root, bool skipHidden, const std::vector<std::string>& patterns, FileTree& tree, Seen& seen,
         std::string top = "", HiddenLeftOut* hidden = nullptr)
      : root_(std::move(root)),
        top_(std::move(top)),
        skipHidden_(skipHidden),
        patterns_(patterns),
        tree_(tree),
        seen_(seen),
        hidden_(hidden) {}

  void Run() {
    struct stat st {};
    // lstat reports a link as a link, so a root that is itself a link (given without a trailing
    // slash) becomes a single link entry and is not descended into. The same call on children
    // keeps linked directories from causing loops.
    if (::lstat(root_.c_str(), &st) != 0) {
      Visit(root_, ".", nullptr, "lstat " + root_ + ": " + ErrnoText(errno));
      return;
    }
    Walk(root_, ".", st);
  }

 private:
  void Walk(const std::string& path, const std::string& rel, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
      Visit(path, rel, &st, "");
      return;
    }
    // The names are read before the directory is visited, so one that cannot be read reaches Visit
    // as an error and gets no entry. Children follow only after their parent was recorded and not
    // excluded.
    auto names = ReadDirNames(path);
    bool skipDir = Visit(path, rel, &st, names.ok() ? "" : names.message());
    if (!names.ok() || skipDir) return;
    for (const std::string& name : *names) {
      // Below the root every path is already clean, so joining needs no clean-up there.
      std::string child = path == root_ ? CleanPath(path + "/" + name) : path + "/" + name;
      std::string childRel = rel == "." ? name : rel + "/" + name;
      // Checked before lstat and Walk, so a directory with such a name is left out together with
      // everything beneath it.
      if (!ValidUtf8(name)) {
        log::Warn("文件名不是有效的UTF-8编码，已跳过: " + Printable(child));
        continue;
      }
      struct stat cst {};
      if (::lstat(child.c_str(), &cst) != 0) {
        Visit(child, childRel, nullptr, "lstat " + child + ": " + ErrnoText(errno));
        continue;
      }
      Walk(child, childRel, cst);
    }
  }

  // Returns true when a directory is to be left with everything beneath it. Exclusions look at
  // the path relative to the chosen directory (`rel`); the entry's name carries the top name.
  bool Visit(const std::string& p, const std::string& rel, const struct stat* st, const std::string& err) {
    if (!err.empty()) {
      log::Info("访问路径失败: " + p + ", 错误: " + err);
      return false;
    }
    bool isDir = S_ISDIR(st->st_mode);
    if (shouldSkipFile(p, rel, skipHidden_, patterns_)) {
      if (hidden_ != nullptr && !shouldSkipFile(p, rel, false, patterns_))
        NoteHidden(*hidden_, isDir, p == root_ ? p : top_.empty() ? rel : UnderTop(top_, rel));
      return isDir;
    }

    const std::string r = top_.empty() ? rel : UnderTop(top_, rel);
    uint32_t m = ModeFromStat(*st);
    int64_t size = static_cast<int64_t>(st->st_size);
    if (m & mode::kDir) {
      // The chosen directory is an entry only where it has a name of its own in the task.
      if (p == root_ && top_.empty()) return false;
      tree_.totalDirs += 1;
      tree_.totalSize = SaturatingAdd(tree_.totalSize, size);
      UploadTaskFile e = Entry(p, r, *st, m);
      e.dir = true;
      e.other = ModTimeOther(*st);
      e.status = "completed";
      e.sign = Md5Hex(r);
      if (!tree_.dirs) tree_.dirs.emplace();
      tree_.dirs->push_back(std::move(e));
    } else if ((m & mode::kTypeMask) == 0) {
      tree_.totalCount += 1;
      tree_.totalSize = SaturatingAdd(tree_.totalSize, size);
      UploadTaskFile e = Entry(p, r, *st, m);
      e.file = true;
      e.other = ModTimeOther(*st);
      e.status = "processing";
      if (!tree_.uploadFiles) tree_.uploadFiles.emplace();
      tree_.uploadFiles->push_back(std::move(e));
      tree_.files.push_back(FileInfo{p, r, size, false, ModTimeText(*st)});
      seen_.emplace_back(p, ScannedFile{IdentityOf(*st), false});
    } else if (m & mode::kSymlink) {
      std::string target;
      if (auto t = ReadLink(p, *st); t.ok()) {
        target = std::move(*t);
      } else {
        log::Info("读取软链接失败: path: " + p + ", err: " + t.message());
      }
      if (!ValidUtf8(target)) {
        log::Warn("软链接目标不是有效的UTF-8编码，已跳过: " + p + " -> " + Printable(target));
        return false;
      }
      tree_.totalLinks += 1;
      tree_.totalSize = SaturatingAdd(tree_.totalSize, size);
      UploadTaskFile e = Entry(p, r, *st, m);
      e.link = true;
      e.status = "completed";
      e.sign = Md5Hex(r);
      e.other = nlohmann::json{{"target", target}};
      if (!tree_.links) tree_.links.emplace();
      tree_.links->push_back(std::move(e));
    } else {
      if (log::Enabled(log::Level::Debug)) {
        log::Debug("不会上传的其他类型文件: " + p + ", isDir: " + GoBool(isDir) + ", model: " + ModeString(m) +
                   ", type: " + ModeString(m & mode::kTypeMask));
      }
    }
    return false;
  }

  // The modification time travels in the entry's `other`, so that the download can restore it:
  // seconds and nanoseconds apart, each exact as a JavaScript number (the tree passes the page).
  static nlohmann::json ModTimeOther(const struct stat& st) {
    return nlohmann::json{{"mtime", static_cast<int64_t>(st.st_mtim.tv_sec)},
                          {"mtime_nsec", static_cast<int64_t>(st.st_mtim.tv_nsec)}};
  }

  static UploadTaskFile Entry(const std::string& p, const std::string& r, const struct stat& st, uint32_t m) {
    UploadTaskFile e;
    e.fullPath = p;
    e.name = r;
    e.size = static_cast<int64_t>(st.st_size);
    e.mode = static_cast<int64_t>(m);
    // The entry's own owner: the status came from lstat, as GetFileUIDGID reads it.
    e.uid = static_cast<uint32_t>(st.st_uid);
    e.gid = static_cast<uint32_t>(st.st_gid);
    return e;
  }

  const std::string root_;
  const std::string top_;
  const bool skipHidden_;
  const std::vector<std::string>& patterns_;
  FileTree& tree_;
  Seen& seen_;
  HiddenLeftOut* hidden_;
};

// Exactly reaching a limit is allowed; only going past it fails.
Status CheckLimits(const FileTree& tree) {
  if (tree.totalCount > kMaxFileCount) {
    return vt::Error(fmt::format("文件数量超过 {},当前文件数量 {}", kMaxFileCount, tree.totalCount));
  }
  if (tree.totalSize > kMaxTotalSize) {
    return vt::Error(fmt::format("文件总大小超过 {},当前文件总大小 {}", formatFileSize(kMaxTotalSize),
                                 formatFileSize(tree.totalSize)));
  }
  return Status::Ok();
}

}  // namespace

// Adds to the caller's tree and applies no limits; GetFileTree does its own walking so that it can
// check them.
void scanDirectory(const std::string& dir, bool skipHidden, const std::vector<std::string>& patterns, FileTree& tree) {
  Walker::Seen seen;
  Walker(dir, skipHidden, patterns, tree, seen).Run();
  RememberScan(std::move(seen));
}

Result<FileTree> GetFileTree(const GetFileTreeRequest& request) {
  HiddenLeftOut ignored;
  return GetFileTree(request, ignored);
}

Result<FileTree> GetFileTree(const GetFileTreeRequest& request, HiddenLeftOut& hidden) {
  log::Info("开始扫描文件树，文件树数据: " + gofmt::Record(request));
  FileTree tree;
  tree.paths = request.paths;
  const std::vector<std::string> none;
  const std::vector<std::string>& patterns = request.excludePaths ? *request.excludePaths : none;
  // The regular files listed, as they were seen: the upload checks each against this.
  Walker::Seen seen;

  if (request.paths) {
    // With several chosen paths every name starts with its path's own top name, so that equal
    // names under different chosen folders stay apart.
    const bool several = SeveralChosenPaths(*request.paths);
    const std::vector<std::string> tops = TopNames(*request.paths, '/');
    for (size_t i = 0; i < request.paths->size(); ++i) {
      std::string t = TrimSpace((*request.paths)[i]);
      if (t.empty()) continue;
      const std::string top = several ? tops[i] : "";
      log::Info("扫描路径: " + t);
      struct stat st {};
      if (::stat(t.c_str(), &st) != 0) {
        log::Error("路径不存在或无法访问: " + t + ", 错误: stat " + t + ": " + ErrnoText(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        Walker(t, request.skipHiddenFiles, patterns, tree, seen, top, &hidden).Run();
        if (Status s = CheckLimits(tree); !s.ok()) return s.error();
        continue;
      }
      if (shouldSkipFile(t, t, request.skipHiddenFiles, patterns)) {
        if (!shouldSkipFile(t, t, false, patterns)) NoteHidden(hidden, false, t);
        log::Error("跳过文件: " + t);
        continue;
      }
      if (::stat(t.c_str(), &st) != 0) {
        log::Error("获取文件信息失败");
        continue;
      }
      int64_t size = static_cast<int64_t>(st.st_size);
      log::Info("文件大小: " + formatFileSize(size));
      if (size > kMaxTotalSize) {
        return vt::Error(
            fmt::format("文件总大小超过 {},当前文件总大小 {}", formatFileSize(kMaxTotalSize), formatFileSize(size)));
      }
      struct stat lst {};
      bool viaLink = ::lstat(t.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      seen.emplace_back(t, ScannedFile{IdentityOf(st), viaLink});
      std::string name = several ? top : BaseName(t);
      tree.files.push_back(FileInfo{t, name, size, false, ModTimeText(st)});
      UploadTaskFile e;
      e.fullPath = t;
      e.name = name;
      e.size = size;
      e.mode = static_cast<int64_t>(ModeFromStat(st));
      // The owner of what the entry describes (the followed file), like its size and mode.
      e.uid = static_cast<uint32_t>(st.st_uid);
      e.gid = static_cast<uint32_t>(st.st_gid);
      e.file = true;
      e.status = "processing";
      if (!tree.uploadFiles) tree.uploadFiles.emplace();
      tree.uploadFiles->push_back(std::move(e));
      tree.totalSize = SaturatingAdd(tree.totalSize, size);
      tree.totalCount += 1;
    }
  }
  if (Status s = CheckLimits(tree); !s.ok()) return s.error();
  RememberScan(std::move(seen));
  log::Info(fmt::format("文件树扫描完成: {} 个文件, {} 个目录, 总大小: {} 字节", tree.files.size(), tree.totalDirs,
                        tree.totalSize));
  return tree;
}

}  // namespace vt::upload
