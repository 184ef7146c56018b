// Small pieces for writing files beside their final names: temporary names the download owns,
// their removal on every way out, positioned writes and error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/fd.h"

namespace vt {

// Go-style error text of a failed system call on a path: "open /x/y: permission denied".
std::string OsError(const char* op, const std::string& path, int err);

// "<prefix>.vtdl-<random>-<counter>.part": unique within the process and unlikely across them.
std::string TempName(const std::string& prefix);
// Whether a file name has exactly that form (16 lower-case hex digits, a decimal counter), so
// that clean-ups never take a user's file that merely looks alike ("report.vtdl-final.part").
bool IsTempName(std::string_view name);

// Removes a temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(int dirFd, std::string name);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& name() const { return name_; }
  void Keep() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

}  // namespace vt
