#include "download/safe_fs.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "utils/json_record.h"

namespace vt::safefs {

namespace {
// 1: try openat2; 0: the kernel (or a sandbox) refused it, or a test switched it off.
std::atomic<int> g_openat2{1};
}  // namespace

void SetUseOpenat2(bool enabled) { g_openat2.store(enabled ? 1 : 0); }
bool Openat2Available() { return g_openat2.load() == 1; }

namespace {
Error SystemError(int err) { return Error::FromErrno(std::strerror(err), err); }
Error LinkInTheWay(int err) {
  Error e("path goes through a symbolic link", ErrorKind::UnsafeName);
  e.errnum = err;
  return e;
}
}  // namespace

std::string RefusedNameText(std::string_view name, const std::string& why) {
  constexpr size_t kShown = 200;
  const bool cut = name.size() > kShown;
  return "拒绝不安全的名称 " + DumpText(nlohmann::json(std::string(name.substr(0, kShown)))) + (cut ? "…" : "") + ": " +
         why;
}

Result<std::vector<std::string>> SplitEntryName(std::string_view name) {
  if (name.empty()) return Error("empty name");
  if (name.find('\0') != std::string_view::npos) return Error("name holds a NUL character");
  if (name.front() == '/') return Error("absolute name");
  // Longer names could not be opened at all, and every component costs a directory step.
  if (name.size() > kMaxEntryNameBytes)
    return Error("name longer than " + std::to_string(kMaxEntryNameBytes) + " bytes");
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t pos = name.find('/', start);
    if (pos == std::string_view::npos) pos = name.size();
    std::string_view comp = name.substr(start, pos - start);
    if (comp == "..") return Error("name holds a \"..\" component");
    if (comp.size() > kMaxComponentBytes)
      return Error("a component is longer than " + std::to_string(kMaxComponentBytes) + " bytes");
    if (!comp.empty() && comp != ".") parts.emplace_back(comp);
    if (parts.size() > kMaxEntryDepth)
      return Error("name has more than " + std::to_string(kMaxEntryDepth) + " components");
    start = pos + 1;
  }
  if (parts.empty()) return Error("empty name");
  return parts;
}

bool IsPlainName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A step that could not open a directory: is there a link (or another non-directory) in the way?
Error Classify(int dirFd, const std::string& comp, int err) {
  if (err == ELOOP || err == EXDEV) return LinkInTheWay(err);
  if (err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dirFd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return LinkInTheWay(err);
  }
  return SystemError(err);
}

Result<UniqueFd> Walk(int root, const std::vector<std::string>& parts, bool create, mode_t mode,
                      std::vector<std::string>* created) {
  std::string prefix;
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return SystemError(errno);
  for (const std::string& comp : parts) {
    if (!prefix.empty()) prefix.push_back('/');
    prefix += comp;
    int fd = ::openat(cur.get(), comp.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), comp.c_str(), mode) == 0) {
        if (created) created->push_back(prefix);
      } else if (errno != EEXIST) {
        return SystemError(errno);
      }
      fd = ::openat(cur.get(), comp.c_str(), kDirFlags);
    }
    if (fd < 0) return Classify(cur.get(), comp, errno);
    cur = UniqueFd(fd);
  }
  return cur;
}

long Openat2(int dirfd, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

}  // namespace

Result<UniqueFd> OpenDirBeneath(int root, const std::vector<std::string>& parts, bool create, mode_t mode,
                                std::vector<std::string>* created) {
  if (parts.empty()) return Walk(root, parts, false, mode, created);
  if (g_openat2.load() == 1) {
    std::string joined;
    for (const auto& p : parts) {
      if (!joined.empty()) joined.push_back('/');
      joined += p;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      long fd = Openat2(root, joined.c_str(), kDirFlags);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      int err = errno;
      if (err == EAGAIN) continue;  // a concurrent rename; the kernel asks us to try again
      if (err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL) {
        // No openat2 here (old kernel or a sandbox filter): the walk does the same job.
        g_openat2.store(0);
        break;
      }
      if (err == ELOOP || err == EXDEV) return LinkInTheWay(err);
      // ENOENT (something to create), ENOTDIR and the rest: the walk creates what is missing
      // and tells a link in the way from a plain failure.
      break;
    }
  }
  return Walk(root, parts, create, mode, created);
}

Result<UniqueFd> OpenRoot(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  return UniqueFd(fd);
}

}  // namespace vt::safefs
