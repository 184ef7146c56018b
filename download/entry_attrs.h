// Restoring recorded permissions and owners on what a download made.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "download/download_context.h"
#include "transfer/records.h"

namespace vt {

// Permission bits of a recorded mode word: the nine rwx bits plus set-user-id, set-group-id and
// sticky, in the local form.
unsigned LocalModeBits(int64_t recordedMode);

// Restore recorded permissions and owner on a path (links followed); failures are logged.
void ChangeMode(const std::string& path, int64_t mode);
void ChangeOwner(const std::string& path, uint32_t uid, uint32_t gid);

// The same on an entry already opened (any descriptor, O_PATH included); `path` is for the log.
// They act on that object itself, never on what a link points to. False on failure (logged).
bool ChangeModeFd(int fd, const std::string& path, int64_t mode);
bool ChangeModeBitsFd(int fd, const std::string& path, unsigned bits);
bool ChangeOwnerFd(int fd, const std::string& path, uint32_t uid, uint32_t gid);

// The bits a task may set on what a download makes: never set-user-id, and set-group-id only on
// a directory (where it means group inheritance, as sticky means restricted deletion there). A
// task's own claim of the downloader's uid decides whether modes are restored at all, so it
// must not be able to hand the downloader a set-id program. The permission bits are kept within
// the process's umask and never give group or others write access. `dropped`: whether a
// set-id bit was taken.
unsigned TaskModeBits(int64_t recordedMode, bool isDir, bool* dropped = nullptr);

// The modification time the uploader recorded in the entry's `other` ("mtime" seconds and
// "mtime_nsec"), when it did.
std::optional<struct timespec> RecordedModTime(const UploadTaskFile& e);

// That time set on an opened entry (O_PATH included); an entry without one is left as it is.
// False when a recorded time could not be set (logged).
bool RestoreModTime(int fd, const std::string& shown, const UploadTaskFile& e);

// Owner (first) and mode of an opened entry as the download's rule says, counted in ctx.tally.
void RestoreEntryAttrs(int fd, const std::string& shown, const UploadTaskFile& e, bool isDir,
                       const DownloadContext& ctx);

}  // namespace vt
