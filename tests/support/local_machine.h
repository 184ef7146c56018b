// This machine and user as an uploader describes them, for tasks whose modes and owners a
// download on this machine restores.
#pragma once

#include <unistd.h>

#include <string>

#include "base/constants.h"
#include "transfer/records.h"

namespace vt::test {

inline UploadSystemUserInfo LocalMachine() {
  UploadSystemUserInfo m;
  m.sep = "/";
  m.osName = kOsName;
  m.arch = kArchName;
  m.uid = std::to_string(::getuid());
  m.gid = std::to_string(::getgid());
  return m;
}

}  // namespace vt::test
