// Whole-file digests of a download's output: kept while the objects are written in order, or read
// back from the disk where that chain was lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/md5.h"

namespace vt {

inline constexpr size_t kCopyBuffer = 1 << 20;

// MD5 of an open file from its start to its end (size: a hint for the buffer), read back from
// it; "" when reading fails.
std::string DigestOf(int fd, int64_t size);
// MD5 of `size` bytes at `offset` of an open file; "" when reading fails or the file is shorter.
std::string DigestOfRange(int fd, int64_t offset, int64_t size);

// The whole-file digest of a download, fed with each object's bytes as they are written. Objects
// of a file are written one after another from its first byte, so the digest needs no second
// pass over the finished file. An object written again from its start (a repeated GET, a cached
// copy that failed its check) rolls the digest back to where that object began. Only when bytes
// arrive anywhere else than at the end of what was fed is the chain given up, and Finish reads
// the file back once.
class RunningFileDigest {
 public:
  // An object starts at `offset` of the file.
  void BeginObject(int64_t offset);
  // The next `n` bytes of the current object, written at `offset`.
  void Update(const void* data, size_t n, int64_t offset);
  // The current object is being written again from its first byte.
  void RestartObject();
  // The digest of the first `size` bytes of the file (fd: the file, read back when the chain was
  // lost or does not cover exactly those bytes); "" when reading back fails.
  std::string Finish(int fd, int64_t size);
  // Whether Finish took the digest from the chain, without reading the file back.
  bool chained() const { return chained_; }

 private:
  Md5 md5_;
  Md5 mark_;  // the state at the start of the current object
  int64_t fed_ = 0;
  int64_t markAt_ = 0;
  bool broken_ = false;
  bool chained_ = false;
};

}  // namespace vt
