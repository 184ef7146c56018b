// Whole-file digests of a download's output: kept while the objects are written in order, or read
// back from the disk where that chain was lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/crc32c.h"
#include "utils/md5.h"

namespace vt {

inline constexpr size_t kCopyBuffer = 1 << 20;

// MD5 of an open file from its start to its end (size: a hint for the buffer), read back from
// it; "" when reading fails. With `blockCrcs`, the same pass gives the file's block checks.
std::string DigestOf(int fd, int64_t size, std::vector<uint32_t>* blockCrcs = nullptr);
// MD5 of `size` bytes at `offset` of an open file; "" when reading fails or the file is shorter.
std::string DigestOfRange(int fd, int64_t offset, int64_t size);

// The whole-file digest of a download, fed with each object's bytes as they are written. Objects
// of a file are written one after another from its first byte, so the digest needs no second
// pass over the finished file. An object written again from its start (a repeated GET, a cached
// copy that failed its check) rolls the digest back to where that object began. Only when bytes
// arrive anywhere else than at the end of what was fed is the chain given up, and Finish reads
// the file back once.
//
// A large file's digest runs beside its transfer: the bytes are copied to a thread of its own
// (at most kDigestQueueBytes waiting), so that receiving and writing overlap the digest instead
// of adding to it.
inline constexpr int64_t kDigestBesideFrom = 16 << 20;
inline constexpr size_t kDigestQueueBytes = 8 << 20;

class RunningFileDigest {
 public:
  // `beside`: on a thread of its own (for large files).
  explicit RunningFileDigest(bool beside = false);
  ~RunningFileDigest();
  RunningFileDigest(const RunningFileDigest&) = delete;
  RunningFileDigest& operator=(const RunningFileDigest&) = delete;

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
  // After Finish: the CRC of every kCheckBlock block of the same bytes.
  const std::vector<uint32_t>& BlockChecks() const { return blockCrcs_; }

 private:
  struct Chain {
    Md5 md5;
    Md5 mark;  // the state at the start of the current object
    BlockCrcs blocks;
    BlockCrcs::Mark blocksMark;
    int64_t fed = 0;
    int64_t markAt = 0;
    bool broken = false;
    void Begin(int64_t offset);
    void Update(const void* data, size_t n, int64_t offset);
    void Restart();
  };
  struct Beside;

  void Flush();

  Chain chain_;
  std::unique_ptr<Beside> beside_;  // when the chain is kept on a thread of its own
  std::vector<char> pending_;       // bytes gathered for the digest thread (1 MiB at a time)
  int64_t pendingAt_ = 0;
  bool chained_ = false;
  std::vector<uint32_t> blockCrcs_;
};

}  // namespace vt
