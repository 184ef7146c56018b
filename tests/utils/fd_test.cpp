#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "utils/fd.h"

namespace vt {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The new bytes replace the old file whole, with the asked mode, and nothing planted beside it
// (a link at the old fixed temporary name) is written through; a failure leaves the old file.
TEST(WriteFileAtomic, ReplacesTheFileWholeAndNeverWritesThroughWhatLiesBeside) {
  test::TempDir dir;
  const std::string path = dir.Sub("record");
  const std::string victim = dir.Sub("victim");
  std::ofstream(path) << "old";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);

  for (Durability d : {Durability::Synced, Durability::Unsynced}) {
    ASSERT_TRUE(WriteFileAtomic(path, "new bytes", 0600, d));
    EXPECT_EQ(Slurp(path), "new bytes");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(Slurp(victim), "keep");

  std::size_t names = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++names;
  EXPECT_EQ(names, 3u) << "no temporary file is left behind";

  Status missing = WriteFileAtomic(dir.Sub("no-such-dir/record"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.message().find("no-such-dir/record"), std::string::npos) << missing.message();
}

}  // namespace
}  // namespace vt
