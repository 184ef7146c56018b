// Small helpers over POSIX file descriptors shared by the modules that read and write files
// themselves (the log, the upload's source files, the download's temporaries).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace vt {

// Owns a descriptor and closes it on every way out; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release();
  // Closes what it owns (if anything) and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` (retrying short writes and EINTR); the error text is the system's.
Status WriteAll(int fd, const char* data, size_t n);

// Writes all of `data` at `offset`; false on failure (errno tells why).
bool WriteAllAt(int fd, const char* data, size_t n, int64_t offset);

// Reads exactly n bytes at `offset` unless the file ends first: the count read, or -1 with errno.
ssize_t PreadFull(int fd, char* buf, size_t n, off_t offset);

// Whether a file written whole must be on the disk before it takes its name.
enum class Durability { Synced, Unsynced };

// Writes `bytes` as the whole file at `path` with `mode`: through a new temporary name beside it
// (never an existing file or a link left there by someone else), renamed into place, so a reader
// sees the old file or the new one and never half of one. Synced also flushes it to the disk
// first, for records whose loss costs more than one sync.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       Durability durability = Durability::Synced);

// The names in the directory at `path` or open at `dirFd` (an O_PATH descriptor will do; it stays
// open), without "." and "..", in the order the system gives them. The error says which step
// failed: "open PATH: reason" or "readdirent PATH: reason" (`shown` names an open directory).
Result<std::vector<std::string>> DirectoryNames(const std::string& path);
Result<std::vector<std::string>> DirectoryNamesAt(int dirFd, const std::string& shown = ".");

}  // namespace vt
