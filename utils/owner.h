// Owner and group numbers of a file system entry.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result.h"

namespace vt {

struct FileOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The owner and group of the entry itself: a symbolic link reports its own owner, not its target's
// (lstat). The error text reads like the platform's: "lstat <path>: no such file or directory".
Result<FileOwner> GetFileUIDGID(const std::string& path);

// strerror in the lower-case form the program's messages use ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace vt
