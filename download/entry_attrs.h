// Restoring recorded permissions and owners on what a download made.
#pragma once

#include <cstdint>
#include <string>

namespace vt {

// Permission bits of a recorded mode word: the nine rwx bits plus set-user-id, set-group-id and
// sticky, in the local form.
unsigned LocalModeBits(int64_t recordedMode);

// Restore recorded permissions and owner on a path (links followed); failures are logged.
void ChangeMode(const std::string& path, int64_t mode);
void ChangeOwner(const std::string& path, uint32_t uid, uint32_t gid);

// The same on an entry already opened (any descriptor, O_PATH included); `path` is for the log.
// They act on that object itself, never on what a link points to.
void ChangeModeFd(int fd, const std::string& path, int64_t mode);
void ChangeOwnerFd(int fd, const std::string& path, uint32_t uid, uint32_t gid);

}  // namespace vt
