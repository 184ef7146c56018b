/*
 * Computes CRC-32C by the processor's instruction or a table, and cuts a fed stream into blocks
 * with one CRC each. Both routines work on the inverted state; Crc32cExtend inverts on the way in
 * and out, so a returned value can be passed back to continue. BlockCrcs relies on that to carry
 * one block across several Update calls.
 */
#include "transfer/crc32c.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vt {

namespace {

uint32_t SoftCrc32c(uint32_t crc, const char* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ static_cast<unsigned char>(p[i])) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t HardCrc32c(uint32_t state, const char* p, size_t n) {
  uint64_t crc = state;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Copied out because p + i need not be aligned for a 64-bit load.
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    crc = __builtin_ia32_crc32di(crc, v);
  }
  uint32_t c = static_cast<uint32_t>(crc);
  for (; i < n; ++i) c = __builtin_ia32_crc32qi(c, static_cast<unsigned char>(p[i]));
  return c;
}
bool HaveHardCrc() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#else
uint32_t HardCrc32c(uint32_t state, const char* p, size_t n) { return SoftCrc32c(state, p, n); }
bool HaveHardCrc() { return false; }
#endif

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, const char* p, size_t n) {
  uint32_t s = crc ^ 0xFFFFFFFFu;
  s = HaveHardCrc() ? HardCrc32c(s, p, n) : SoftCrc32c(s, p, n);
  return s ^ 0xFFFFFFFFu;
}

uint32_t Crc32c(const char* p, size_t n) { return Crc32cExtend(0, p, n); }

void BlockCrcs::Update(const char* p, size_t n) {
  while (n > 0) {
    // With 1048570 bytes fed and n = 10, the first pass takes 6 and closes the block; the second
    // takes 4 and starts again from 0.
    const int64_t inBlock = fed_ % kCheckBlock;
    const size_t take = static_cast<size_t>(std::min<int64_t>(kCheckBlock - inBlock, static_cast<int64_t>(n)));
    crc_ = Crc32cExtend(inBlock == 0 ? 0 : crc_, p, take);
    fed_ += static_cast<int64_t>(take);
    if (fed_ % kCheckBlock == 0) done_.push_back(crc_);
    p += take;
    n -= take;
  }
}

std::vector<uint32_t> BlockCrcs::Finish() const {
  std::vector<uint32_t> out = done_;
  if (fed_ % kCheckBlock != 0) out.push_back(crc_);
  return out;
}

void BlockCrcs::RollBack(const Mark& m) {
  // Between mark and rollback done_ only grows, so cutting its length restores it; the mark must
  // come from this stream's own past.
  done_.resize(std::min(done_.size(), m.done));
  crc_ = m.crc;
  fed_ = m.fed;
}

}  // namespace vt
