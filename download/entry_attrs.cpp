#include "download/entry_attrs.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/log.h"
#include "transfer/records.h"

namespace vt {

unsigned LocalModeBits(int64_t recordedMode) {
  auto m = static_cast<uint32_t>(recordedMode);
  unsigned out = m & mode::kPerm;
  if (m & mode::kSetuid) out |= S_ISUID;
  if (m & mode::kSetgid) out |= S_ISGID;
  if (m & mode::kSticky) out |= S_ISVTX;
  return out;
}

void ChangeMode(const std::string& path, int64_t mode) {
  if (::chmod(path.c_str(), LocalModeBits(mode)) != 0) log::Error("ChangeMode 修改权限失败 " + path);
}

void ChangeOwner(const std::string& path, uint32_t uid, uint32_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) log::Error("ChangeOwner 修改所有者失败 " + path);
}

namespace {

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// chmod of the object behind a descriptor, which may be an O_PATH one (fchmod refuses those).
int FchmodAny(int fd, unsigned bits) {
  if (::fchmod(fd, bits) == 0) return 0;
  if (errno != EBADF) return -1;
  if (::syscall(SYS_fchmodat2, fd, "", bits, AT_EMPTY_PATH) == 0) return 0;
  // Older kernels: the descriptor's /proc entry names the very same object (never a link: the
  // descriptor was opened without following one).
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(proc.c_str(), bits);
}

}  // namespace

void ChangeModeFd(int fd, const std::string& path, int64_t mode) {
  if (FchmodAny(fd, LocalModeBits(mode)) != 0) log::Error("ChangeMode 修改权限失败 " + path);
}

void ChangeOwnerFd(int fd, const std::string& path, uint32_t uid, uint32_t gid) {
  if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) log::Error("ChangeOwner 修改所有者失败 " + path);
}

}  // namespace vt
