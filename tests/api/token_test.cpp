/*
 * Checks the request token format: a six-digit base-62 prefix for a number, fifteen characters
 * from the supplied values and one check character. The encoder is tried at its limits first, then
 * tokens built from fixed and fresh values, then generation from several threads at once.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/request_token.h"

namespace vt::api {
namespace {

TEST(RequestToken, Base62EncodeEdges) {
  EXPECT_EQ(Base62Encode(0), "000000");
  // Six digits hold values below 62^6 = 56800235584. That value and larger ones give "000000",
  // while 56800235583 is still encoded, as six times the last digit.
  EXPECT_EQ(Base62Encode(56800235584ULL), "000000");
  EXPECT_EQ(Base62Encode(UINT64_MAX), "000000");
  EXPECT_EQ(Base62Encode(5), std::string("00000") + kTokenAlphabet[5]);
  EXPECT_EQ(Base62Encode(62), std::string("0000") + kTokenAlphabet[1] + kTokenAlphabet[0]);
  EXPECT_EQ(Base62Encode(56800235583ULL), std::string(6, kTokenAlphabet[61]));
}

TEST(RequestToken, LayoutAndVerification) {
  std::set<char> alphabet(kTokenAlphabet.begin(), kTokenAlphabet.end());
  ASSERT_EQ(alphabet.size(), 62u);
  for (int i = 0; i < 200; ++i) {
    std::string t = NewToken();
    ASSERT_EQ(t.size(), 22u);
    for (char c : t) EXPECT_TRUE(alphabet.count(c)) << t;
    EXPECT_TRUE(VerifyToken(t)) << t;
  }
  std::string t = MakeToken(1700000000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  EXPECT_EQ(t.substr(0, 6), Base62Encode(1700000000));
  EXPECT_EQ(MakeToken(1700000000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).substr(0, 6), t.substr(0, 6));
  // Changing one character of the prefix is caught unless the weighted sum stays equal mod 62.
  int caught = 0;
  for (size_t pos = 0; pos < 21; ++pos) {
    std::string bad = t;
    // The replacement differs from the character it replaces, so each of the 21 variants is a real
    // change.
    bad[pos] = bad[pos] == kTokenAlphabet[0] ? kTokenAlphabet[1] : kTokenAlphabet[0];
    caught += VerifyToken(bad) ? 0 : 1;
  }
  EXPECT_GE(caught, 19);
  EXPECT_FALSE(VerifyToken(t.substr(0, 21)));
  EXPECT_FALSE(VerifyToken(t.substr(0, 21) + "!"));
}

TEST(RequestToken, ConcurrentCallersGetValidTokens) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k)
        if (!VerifyToken(NewToken())) ++bad;
    });
  // The threads use the local counter by reference, so they must end before it is read or
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vt::api
