// CRC-32C (Castagnoli) of content blocks: the cheap check that bytes about to be sent are the
// bytes a kept sign was taken of. Uploads and downloads make them of the same blocks, so that
// the signs a download keeps serve a later upload of the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt {

// Content checks are made per block of this size; shard sizes are whole multiples of it, so every
// shard starts on a block boundary.
inline constexpr int64_t kCheckBlock = 1048576;

// The processor's instruction when it has one.
uint32_t Crc32c(const char* p, size_t n);
// The CRC of what `crc` was the CRC of, followed by the n bytes at p (Crc32cExtend(0, ...) ==
// Crc32c(...)).
uint32_t Crc32cExtend(uint32_t crc, const char* p, size_t n);

// The CRC of every block of kCheckBlock bytes of a stream fed in order (the last block may be
// short). It can be cut back to where a given number of bytes had been fed, as long as that was
// marked when it was.
class BlockCrcs {
 public:
  void Update(const char* p, size_t n);
  int64_t fed() const { return fed_; }
  // The checks of everything fed so far.
  std::vector<uint32_t> Finish() const;

  struct Mark {
    size_t done = 0;
    uint32_t crc = 0;
    int64_t fed = 0;
  };
  Mark MarkNow() const { return {done_.size(), crc_, fed_}; }
  void RollBack(const Mark& m);

 private:
  std::vector<uint32_t> done_;  // the CRCs of the whole blocks so far
  uint32_t crc_ = 0;            // of the block being fed
  int64_t fed_ = 0;
};

}  // namespace vt
