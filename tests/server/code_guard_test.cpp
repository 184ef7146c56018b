// The limits of lookups by code, on a clock the test moves.
#include <gtest/gtest.h>

#include "server/code_guard.h"

namespace vt::server {
namespace {

CodeGuardLimits Small() {
  CodeGuardLimits l;
  l.freeMissesAccount = 2;
  l.freeMissesAddress = 4;
  l.burstAccount = 5;
  l.refillAccount = 1;
  l.burstAddress = 8;
  l.refillAddress = 1;
  l.firstBlockSeconds = 2;
  l.maxBlockSeconds = 16;
  l.forgiveSeconds = 100;
  return l;
}

// Misses: free ones, then a block that doubles with each further miss up to its cap, and a
// miss forgiven per quiet period.
TEST(CodeGuard, MissesBlockForADoublingTime) {
  CodeGuard g(Small());
  double now = 1000;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(g.Admit(1, "a", now), 0);
    g.Miss(1, "a", now);
  }
  ASSERT_EQ(g.Admit(1, "a", now), 0);
  g.Miss(1, "a", now);  // third miss: blocked 2 s
  EXPECT_EQ(g.Admit(1, "a", now), 2);
  EXPECT_EQ(g.Admit(1, "a", now + 1.5), 1);
  std::vector<int64_t> blocks;
  for (int i = 0; i < 5; ++i) {
    now += 100 - 1;  // less than one forgiveness period
    now += 1;
    ASSERT_EQ(g.Admit(1, "a", now), 0) << i;
    g.Miss(1, "a", now);
    blocks.push_back(g.Admit(1, "a", now));
  }
  // Each period forgives one miss while each try adds one: the count stays, the block holds.
  EXPECT_EQ(blocks, (std::vector<int64_t>{2, 2, 2, 2, 2}));
  // Without forgiveness in between, the block doubles up to the cap.
  blocks.clear();
  for (int i = 0; i < 5; ++i) {
    now += 17;
    ASSERT_EQ(g.Admit(1, "a", now), 0) << i;
    g.Miss(1, "a", now);
    blocks.push_back(g.Admit(1, "a", now));
  }
  EXPECT_EQ(blocks, (std::vector<int64_t>{4, 8, 16, 16, 16}));
  // A long quiet time forgives everything.
  now += 100 * 20;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(g.Admit(1, "a", now), 0);
    g.Miss(1, "a", now);
  }
  EXPECT_EQ(g.Admit(1, "a", now), 0);
}

TEST(CodeGuard, AddressesAndAccountsCountApart) {
  CodeGuard g(Small());
  const double now = 50;
  // Accounts 1 and 2 share an address: each has its own two free misses, the address four.
  for (int64_t user : {1, 2}) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(g.Admit(user, "shared", now), 0);
      g.Miss(user, "shared", now);
    }
  }
  EXPECT_EQ(g.Admit(3, "shared", now), 0);
  g.Miss(3, "shared", now);  // the address's fifth miss
  EXPECT_GT(g.Admit(4, "shared", now), 0) << "a new account on the same address";
  EXPECT_EQ(g.Admit(4, "elsewhere", now), 0) << "the same account elsewhere";
}

TEST(CodeGuard, LookupsAreRateLimitedHitOrMiss) {
  CodeGuard g(Small());
  double now = 10;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(g.Admit(1, "a", now), 0) << i;
  EXPECT_EQ(g.Admit(1, "a", now), 1);
  now += 1;
  EXPECT_EQ(g.Admit(1, "a", now), 0);
  EXPECT_EQ(g.Admit(1, "a", now), 1);
  // Many accounts from one address: the address's bucket runs dry.
  CodeGuard h(Small());
  int admitted = 0;
  for (int64_t user = 1; user <= 20; ++user) admitted += h.Admit(user, "b", now) == 0;
  EXPECT_EQ(admitted, 8);
}

}  // namespace
}  // namespace vt::server
