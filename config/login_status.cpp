/*
 * Turns a sign-in state into escaped JSON and puts it in the login record file. SaveLoginStatusTo
 * prepares the directory, stamps the time, encodes, writes a temporary file and renames it over
 * the record, so a failure before the rename leaves an existing record as it was. No lock is
 * taken: overlapping saves use different temporary names, and the last rename wins.
 */
#include "config/login_status.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.h"
#include "utils/timefmt.h"

namespace vt {

using nlohmann::json;
using nlohmann::ordered_json;

Result<std::string> EncodeLoginRecord(const LoginStatus& s) {
  std::string raw;
  try {
    raw = ToJson(s).dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // These characters only ever occur inside strings of the dump, so a plain substitution is exact.
  std::string out;
  // A lower bound only: each escaped character grows from 1 byte to 6, so "a<b" becomes 8 bytes.
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  // Makes "Permission denied" read "permission denied" inside a longer message. The unsigned char
  // cast matters because tolower is undefined for negative values other than EOF.
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// "/a/b" gives "/a", "/b" gives "/", and "b" gives ".". "/" and "." are where MkdirAll0755 stops
// climbing.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status MkdirAll0755(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error(fmt::format("mkdir {}: not a directory", dir));
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    // Parents come first: for "/a/b/c" with only "/a" present, the recursion makes "/a/b" and this
    // call then makes "/a/b/c".
    Status up = MkdirAll0755(parent);
    if (!up.ok()) return up;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Error(fmt::format("mkdir {}: {}", dir, ErrnoText(errno)));
  return Status::Ok();
}

Status SaveLoginStatusTo(const std::string& path, LoginStatus& status) {
  const std::string dir = DirOf(path);
  // The data directory itself is the owner's only (it holds the sign-in); its parents as usual.
  struct stat dst {};
  // The 0700 mode applies only to a directory created here; an existing one keeps its mode, and
  // the else branch rejects a path that is not a directory.
  if (::stat(dir.c_str(), &dst) != 0) {
    if (Status st = MkdirAll0755(DirOf(dir)); !st.ok()) return st.error().WithLead("创建目录失败: ");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Error("创建目录失败: " + fmt::format("mkdir {}: {}", dir, ErrnoText(errno)));
  } else if (Status st = MkdirAll0755(dir); !st.ok()) {
    return st.error().WithLead("创建目录失败: ");
  }

  status.lastActivity = NowLocalYmdHms();
  auto encoded = EncodeLoginRecord(status);
  if (!encoded) return encoded.error().WithLead("序列化登录状态失败: ");

  // Written beside the record and renamed over it, so overlapping saves never leave a mixed file.
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one. Staying in the
  // record's directory keeps the rename on one file system.
  std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter++);
  // O_EXCL makes a leftover file of the same name an error instead of writing into it. The 0600
  // mode stays with the file through the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("写入登录状态文件失败: open {}: {}", path, ErrnoText(errno)));
  const std::string& data = *encoded;
  size_t off = 0;
  // write may take only part of the data, so `off` tracks how much is already in the file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept because close and unlink may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(fmt::format("写入登录状态文件失败: write {}: {}", path, ErrnoText(err)));
    }
    off += static_cast<size_t>(n);
  }
  // close can report a write error that surfaced late; renaming after one could replace a good
  // record with a damaged one.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(fmt::format("写入登录状态文件失败: close {}: {}", path, ErrnoText(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(fmt::format("写入登录状态文件失败: rename {}: {}", path, ErrnoText(err)));
  }
  return Status::Ok();
}

Status SaveLoginStatus(LoginStatus& status) { return SaveLoginStatusTo(LoginStatusFilePath(), status); }

}  // namespace vt
