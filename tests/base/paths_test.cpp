/*
 * Checks how the data directory's paths follow from the environment and how that directory is
 * created and tightened. The first test overrides HOME and USERPROFILE and compares the derived
 * path strings, while the other two work in a temporary directory and inspect the file system
 * afterwards. An empty home is a supported case that gives relative paths. Modes are read without
 * following links, so a link's target has to be checked by its own path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

TEST(Paths, HomeFallbacks) {
  {
    test::ScopedEnv h("HOME", ""), u("USERPROFILE", "/win/home");
    EXPECT_EQ(GetHomeDir(), "/win/home");
    AppPaths p = AppPaths::FromHome(GetHomeDir());
    EXPECT_EQ(p.dataDir, "/win/home/.vt");
  }
  {
    // With no home at all the result is an empty string, and the joined paths must be relative:
    // ".vt", not "/.vt", which would point into the root directory.
    test::ScopedEnv h("HOME", nullptr), u("USERPROFILE", nullptr);
    EXPECT_EQ(GetHomeDir(), "");
    AppPaths p = AppPaths::FromHome(GetHomeDir());
    EXPECT_EQ(p.dataDir, ".vt");
    EXPECT_EQ(p.configFile, ".vt/config");
    EXPECT_EQ(p.plainLogFile, ".vt/vt-gui.log");
    EXPECT_EQ(p.jsonLogFile, ".vt/vt-gui.log.json");
    EXPECT_EQ(p.downloadWorkDir, ".vt/file_objects_download");
    EXPECT_EQ(p.DebugMarker(""), ".vt/debug");
    EXPECT_EQ(p.DebugMarker("bob"), ".vt/debug/bob");
    EXPECT_EQ(LoginStatusFilePath(), ".vt/login_status.json");
  }
  test::ScopedEnv h("HOME", "/h"), u("USERPROFILE", "/other");
  EXPECT_EQ(GetHomeDir(), "/h");
}

TEST(Paths, MkdirCreatesParentsAndToleratesExisting) {
  test::TempDir t;
  Mkdir(t.Sub("a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(t.Sub("a/b/c")));
  Mkdir(t.Sub("a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(t.Sub("a/b/c")));
}

// The data directory holds the sign-in, logs and journals: made 0700, and an older one (0755 with
// 0644 files) tightened; nothing is changed through a link.
TEST(Paths, DataDirIsTheOwnersOnly) {
  test::TempDir t;
  namespace fs = std::filesystem;
  // A failed lstat gives 077777, which no real entry can yield after the 07777 mask, so a missing
  // path is asserted with the same comparison.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 077777u;
  };
  SecureDataDir(t.Sub("fresh/.vt"));
  EXPECT_EQ(mode(t.Sub("fresh/.vt")), 077777u) << "the home folder is not made";
  fs::create_directories(t.Sub("fresh"));
  SecureDataDir(t.Sub("fresh/.vt"));
  EXPECT_EQ(mode(t.Sub("fresh/.vt")), 0700u);

  const std::string old = t.Sub(".vt");
  fs::create_directories(old + "/upload_journal");
  std::ofstream(old + "/login_status.json") << "{}";
  // This target lies outside the data directory; a chmod that followed the link to it would change
  // its 0644.
  std::ofstream(t.Sub("elsewhere")) << "x";
  fs::create_symlink(t.Sub("elsewhere"), old + "/link");
  ::chmod(old.c_str(), 0755);
  ::chmod((old + "/upload_journal").c_str(), 0755);
  ::chmod((old + "/login_status.json").c_str(), 0644);
  ::chmod(t.Sub("elsewhere").c_str(), 0644);
  SecureDataDir(old);
  EXPECT_EQ(mode(old), 0700u);
  EXPECT_EQ(mode(old + "/upload_journal"), 0700u);
  EXPECT_EQ(mode(old + "/login_status.json"), 0600u);
  EXPECT_EQ(mode(t.Sub("elsewhere")), 0644u) << "a link's target is left alone";
}

}  // namespace
}  // namespace vt
