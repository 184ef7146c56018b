/*
 * Copies an object out of the cache directory into the output file while hashing it, and clears
 * old temporary files out of that directory. Names are looked up relative to one opened directory
 * and links are not followed. A copy that fails its check leaves the output cut back to the
 * object's start, so the caller can fetch it to the same place.
 */
#include "download/object_cache.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <string_view>

#include "base/log.h"
#include "download/file_digest.h"
#include "download/local_file.h"
#include "download/safe_fs.h"
#include "utils/md5.h"

namespace vt {

Result<CacheUse> TakeCachedCopy(const DownloadContext& ctx, const std::string& sign, const std::string& cachePath,
                                int64_t objectSize, int64_t remaining, int outFd, int64_t offset,
                                RunningFileDigest* whole) {
  UniqueFd dir(::open(ctx.cacheDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return CacheUse::NotThere;
  struct stat st {};
  // Size and fit are checked before a byte is copied. A symbolic link is reported as a link here,
  // so it fails the regular-file test and counts as not there.
  if (::fstatat(dir.get(), sign.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != objectSize || objectSize > remaining)
    return CacheUse::NotThere;
  UniqueFd in(::openat(dir.get(), sign.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    return Error(fmt::format("打开分片文件失败 {}: {}", cachePath, OsError("open", cachePath, errno)));
  }
  Md5 md5;
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(objectSize, 1, static_cast<int64_t>(kCopyBuffer))));
  int64_t copied = 0;
  while (copied < objectSize) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The file may have grown since its size was taken; bytes past objectSize are neither hashed
    // nor written.
    n = static_cast<ssize_t>(std::min<int64_t>(n, objectSize - copied));
    md5.Update(buf.data(), static_cast<size_t>(n));
    if (whole) whole->Update(buf.data(), static_cast<size_t>(n), offset + copied);
    if (!WriteAllAt(outFd, buf.data(), static_cast<size_t>(n), offset + copied)) return Error("写入文件失败 " + sign);
    copied += n;
  }
  if (copied == objectSize && md5.HexDigest() == sign) return CacheUse::Taken;
  log::Debug("cached copy does not match its sign, fetching it again: " + cachePath);
  // Digest and file go back together: bytes of the bad copy left in either would spoil the fetch
  // that follows.
  if (whole) whole->RestartObject();
  if (::ftruncate(outFd, offset) != 0) return Error("写入文件失败 " + sign);
  return CacheUse::NotThere;
}

void RemoveStaleCacheTemporaries(const std::string& cacheDir) {
  UniqueFd dir(::open(cacheDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `dir` stays
  // usable for the lookups and removals.
  int listFd = ::dup(dir.get());
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  const time_t cutoff = ::time(nullptr) - 24 * 3600;
  int removed = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (!IsTempName(name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime > cutoff) continue;
    if (::unlinkat(dir.get(), ent->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  if (removed > 0) log::Info(fmt::format("已删除对象缓存中残留的临时文件 {} 个", removed));
}

}  // namespace vt
