// The limits of lookups by code, on a clock the test moves.
#include <gtest/gtest.h>

#include "server/guards/code_guard.h"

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
  g.Miss(3, "shared", now);  // the address's fifth miss: the address is blocked
  EXPECT_GT(g.Admit(3, "shared", now), 0) << "an account that missed, on the blocked address";
  // An account with a clean record behind the same address (a NAT, a balancer) goes on, within
  // the address's rate; once it misses, the address's block holds it too.
  EXPECT_EQ(g.Admit(4, "shared", now), 0) << "a clean account on the same address";
  g.Miss(4, "shared", now);
  EXPECT_GT(g.Admit(4, "shared", now), 0);
  EXPECT_EQ(g.Admit(4, "elsewhere", now), 0) << "the same account elsewhere";
}

// IPv6 callers count by their /64; IPv4, mapped or not, by the address.
TEST(CodeGuard, AddressKeys) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:eeee:dddd:cccc", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:DB8:1:2::1", "2001:db8:1:2::2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeGuardRules::AddressKey(c.a) == CodeGuardRules::AddressKey(c.b), c.same) << c.a << " " << c.b;
  }
  // A guesser spreading over its /64 meets one budget.
  CodeGuard g(Small());
  for (int i = 0; i < 5; ++i) {
    const std::string addr = "2001:db8:9:9::" + std::to_string(i + 1);
    ASSERT_EQ(g.Admit(100 + i, addr, 10), 0) << i;
    g.Miss(100 + i, addr, 10);
  }
  EXPECT_GT(g.Admit(100, "2001:db8:9:9::77", 10), 0);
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
