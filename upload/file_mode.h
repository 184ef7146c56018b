// The mode word of entries (nine permission bits plus type and special bits) from Linux file status.
#pragma once

#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace vt::upload {

// Permission bits, then: directory, symbolic link, named pipe, socket, block device (device),
// character device (device + character device), set-user-id, set-group-id, sticky. A file type
// the table does not know gets the irregular bit.
uint32_t ModeFromStat(const struct stat& st);

// Symbolic form: one letter per set bit 31..19 from "dalTLDpSugct?" ("-" when none), then rwx
// for owner, group and others ("drwxr-xr-x", "-rw-r--r--", "p---------").
std::string ModeString(uint32_t mode);

}  // namespace vt::upload
