#include "download/file_in_place.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "download/entry_place.h"
#include "download/local_file.h"
#include "download/verify.h"

namespace vt {

namespace {

// renameat2(RENAME_NOREPLACE): false with EEXIST when the name is taken. Where the file system
// cannot do it, a look first and a plain rename (a narrow race, only on such file systems).
bool RenameNoReplace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st {};
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(dir, from, dir, to) == 0;
}

}  // namespace

Existing LookAtExisting(int parent, const char* leaf, const UploadTaskFile& entry, PendingSigns* signs) {
  struct stat st {};
  if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return Existing::None;
  if (!S_ISREG(st.st_mode)) return Existing::Other;
  if (st.st_size != entry.size) return Existing::Different;
  UniqueFd existing(::openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!existing.valid() || ::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.size)
    return Existing::Different;
  return LocalFileSign(existing.get(), st, signs) == entry.sign ? Existing::Identical : Existing::Different;
}

Status PutInPlace(int parent, const std::string& tmpName, const std::string& leaf, const std::string& localPath,
                  const DownloadContext& ctx) {
  auto fail = [&](int err) {
    log::Error("创建文件失败 " + localPath + ": " + std::strerror(err));
    return Error::FromErrno("创建文件失败 " + localPath, err);
  };
  switch (ctx.policy) {
    case ConflictPolicy::Default:
    case ConflictPolicy::Overwrite: {
      struct stat st {};
      // A directory in the way is removed only when empty (as before); anything else is replaced.
      if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0)
        return Error("删除文件失败 " + localPath);
      if (::renameat(parent, tmpName.c_str(), parent, leaf.c_str()) != 0) return fail(errno);
      return {};
    }
    case ConflictPolicy::Skip:
      if (RenameNoReplace(parent, tmpName.c_str(), leaf.c_str())) return {};
      if (errno != EEXIST) return fail(errno);
      // Something took the name meanwhile: it stays, and the new file goes.
      ::unlinkat(parent, tmpName.c_str(), 0);
      log::Info("跳过已有文件 " + localPath);
      if (ctx.tally) ++ctx.tally->skippedExisting;
      return {};
    case ConflictPolicy::KeepBoth:
      if (RenameNoReplace(parent, tmpName.c_str(), leaf.c_str())) return {};
      if (errno != EEXIST) return fail(errno);
      // Another download may take the same free name at once: try the next one then.
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::string other = FreeNumberedName(parent, leaf);
        if (other.empty()) break;
        if (RenameNoReplace(parent, tmpName.c_str(), other.c_str())) {
          log::Info("保留已有文件，新文件保存为 " + LocalPathText(ctx.saveDir, other));
          if (ctx.tally) ++ctx.tally->keptBoth;
          return {};
        }
        if (errno != EEXIST) return fail(errno);
      }
      return Error("创建文件失败 " + localPath + ": 找不到可用的新文件名");
  }
  return fail(EINVAL);
}

}  // namespace vt
