// The fixture itself: start on a free port, answer the probe, sign in, switch faults, stop
// cleanly on SIGTERM and leave nothing behind.
#include <gtest/gtest.h>

#include <filesystem>

#include <httplib.h>

#include "tests/server/server_fixture.h"

namespace vt::test {
namespace {

TEST(ReferenceServerFixture, StartsAnswersAndStopsCleanly) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start().ok());
  EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));

  httplib::Client c("127.0.0.1", server.port());
  auto root = c.Get("/");
  // A request that got no response gives an empty result, so the test has to end here before root
  // is dereferenced.
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);

  auto token = server.Register("fixture-user", "pw");
  ASSERT_TRUE(token.ok()) << token.message();
  EXPECT_EQ(token->size(), 64u);

  ASSERT_TRUE(server.SetFaults({{"storage_status", 500}, {"count", 2}}).ok());
  auto state = server.Faults();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["storage_status"], 500);
  EXPECT_EQ((*state)["count"], 2);
  // An unknown switch name has to come back as an error, so a mistyped fault cannot pass for one
  // that was set.
  EXPECT_FALSE(server.SetFaults({{"no_such_switch", 1}}).ok());
  ASSERT_TRUE(server.ResetFaults().ok());
  EXPECT_EQ((*server.Faults())["storage_status"], 0);

  // The path is taken while the server runs and checked on both sides of Stop: found first, it
  // proves that its later absence means removal, not a wrong path.
  const std::string dir = server.dataDir();
  EXPECT_TRUE(std::filesystem::exists(dir + "/vantor.db"));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
  // With the server already stopped, a second Stop returns -1, distinct from the 0 of a clean
  // stop.
  EXPECT_EQ(server.Stop(), -1);
}

// Both servers are up at once when compared, so a shared port or data directory would show.
TEST(ReferenceServerFixture, TwoServersRunSideBySide) {
  ReferenceServer a, b;
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.dataDir(), b.dataDir());
}

}  // namespace
}  // namespace vt::test
