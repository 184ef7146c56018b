#include "download/entry_attrs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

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

bool ChangeModeBitsFd(int fd, const std::string& path, unsigned bits) {
  if (FchmodAny(fd, bits) == 0) return true;
  log::Error("ChangeMode 修改权限失败 " + path);
  return false;
}

std::optional<struct timespec> RecordedModTime(const UploadTaskFile& e) {
  if (!e.other || !e.other->is_object()) return std::nullopt;
  auto s = e.other->find("mtime");
  if (s == e.other->end() || !s->is_number_integer()) return std::nullopt;
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(s->get<int64_t>());
  auto n = e.other->find("mtime_nsec");
  if (n != e.other->end() && n->is_number_integer() && n->get<int64_t>() >= 0 && n->get<int64_t>() < 1000000000)
    t.tv_nsec = static_cast<long>(n->get<int64_t>());
  return t;
}

bool RestoreModTime(int fd, const std::string& shown, const UploadTaskFile& e) {
  auto recorded = RecordedModTime(e);
  if (!recorded) return true;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time is this download's
  times[1] = *recorded;
  if (::futimens(fd, times) == 0) return true;
  // An O_PATH descriptor: its /proc entry names the very same object (opened without following a link).
  if (errno == EBADF) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::utimensat(AT_FDCWD, proc.c_str(), times, 0) == 0) return true;
  }
  log::Error(fmt::format("恢复修改时间失败 {}: {}", shown, std::strerror(errno)));
  return false;
}

bool ChangeModeFd(int fd, const std::string& path, int64_t mode) {
  return ChangeModeBitsFd(fd, path, LocalModeBits(mode));
}

bool ChangeOwnerFd(int fd, const std::string& path, uint32_t uid, uint32_t gid) {
  if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0) return true;
  log::Error("ChangeOwner 修改所有者失败 " + path);
  return false;
}

namespace {

// The process's umask, read once without changing it (umask() would, for a moment, for every
// thread); read per file it cost an open and a read of /proc for each file downloaded.
unsigned CurrentUmask() {
  static const unsigned value = [] {
    unsigned m = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "Umask: %o", &m) == 1) break;
      }
      std::fclose(f);
    }
    return m & 0777;
  }();
  return value;
}

}  // namespace

unsigned TaskModeBits(int64_t recordedMode, bool isDir, bool* dropped) {
  unsigned bits = LocalModeBits(recordedMode);
  unsigned refused = S_ISUID | (isDir ? 0u : static_cast<unsigned>(S_ISGID));
  if (dropped) *dropped = (bits & refused) != 0;
  // The uploader chose these bits: they stay within what the user lets new files have, and
  // nobody else may write what a download made.
  return bits & ~refused & ~(CurrentUmask() | S_IWGRP | S_IWOTH);
}

void RestoreEntryAttrs(int fd, const std::string& shown, const UploadTaskFile& e, bool isDir,
                       const DownloadContext& ctx) {
  DownloadTally* t = ctx.tally;
  // Owner before mode: a change of owner may clear set-id bits that the mode restores.
  if (ctx.needChangeOwner && ChangeOwnerFd(fd, shown, e.uid, e.gid) && t) ++t->ownersRestored;
  if (!ctx.needChangeMode) return;
  bool dropped = false;
  unsigned bits = TaskModeBits(e.mode, isDir, &dropped);
  if (dropped) {
    log::Info(fmt::format("未恢复特殊权限位 {} (记录的权限 {:o})", shown, LocalModeBits(e.mode)));
    if (t) ++t->specialBitsDropped;
  }
  bool ok = ChangeModeBitsFd(fd, shown, bits);
  if (t) ++(ok ? t->modesRestored : t->modesLeftOut);
}

}  // namespace vt
