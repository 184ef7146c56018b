// Block checks: the known CRC-32C value, blocks fed in uneven pieces, and a cut back to a mark
// taken inside a block after bytes past the next boundary were fed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/crc32c.h"

namespace vt {
namespace {

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + (i >> 9));
  return s;
}

std::vector<uint32_t> PerBlock(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t o = 0; o < s.size(); o += kCheckBlock)
    out.push_back(Crc32c(s.data() + o, std::min<size_t>(kCheckBlock, s.size() - o)));
  return out;
}

TEST(Crc32c, KnownValueAndExtension) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32cExtend(Crc32c("1234", 4), "56789", 5), 0xE3069283u);
}

TEST(BlockCrcs, UnevenPiecesAndACutBackAcrossABoundary) {
  const std::string data = Bytes(2 * kCheckBlock + kCheckBlock / 2, 'q');
  BlockCrcs b;
  size_t at = 0;
  for (size_t piece : {size_t{1}, size_t{700000}, size_t{500000}}) {
    b.Update(data.data() + at, piece);
    at += piece;
  }
  const BlockCrcs::Mark mark = b.MarkNow();
  const std::string junk = Bytes(kCheckBlock, 'z');
  b.Update(junk.data(), junk.size());  // past the next block boundary
  b.RollBack(mark);
  b.Update(data.data() + at, data.size() - at);
  EXPECT_EQ(b.fed(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(b.Finish(), PerBlock(data));

  BlockCrcs whole;  // exactly two blocks: no short last one
  whole.Update(data.data(), 2 * kCheckBlock);
  EXPECT_EQ(whole.Finish(), PerBlock(data.substr(0, 2 * kCheckBlock)));
  EXPECT_TRUE(BlockCrcs().Finish().empty());
}

}  // namespace
}  // namespace vt
