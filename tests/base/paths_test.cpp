/*
 * Tests how the home directory is chosen, how the application's paths are derived from it, and how
 * directories are created.
 */
#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

TEST(Paths, HomeFallbacks) {
  {
    // An empty HOME counts as unset, so USERPROFILE is used.
    test::ScopedEnv h("HOME", ""), u("USERPROFILE", "/win/home");
    EXPECT_EQ(GetHomeDir(), "/win/home");
    AppPaths p = AppPaths::FromHome(GetHomeDir());
    EXPECT_EQ(p.dataDir, "/win/home/.vt");
  }
  {
    test::ScopedEnv h("HOME", nullptr), u("USERPROFILE", nullptr);
    EXPECT_EQ(GetHomeDir(), "");
    AppPaths p = AppPaths::FromHome(GetHomeDir());
    // Without a home the paths become relative to the current directory, not rooted at "/".
    EXPECT_EQ(p.dataDir, ".vt");
    EXPECT_EQ(p.configFile, ".vt/config");
    EXPECT_EQ(p.plainLogFile, ".vt/vt-gui.log");
    EXPECT_EQ(p.jsonLogFile, ".vt/vt-gui.log.json");
    EXPECT_EQ(p.downloadWorkDir, ".vt/file_objects_download");
    // An empty user name gives the plain marker; "bob" gives one below it.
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
  // The second call finds the directory in place and must leave it there.
  Mkdir(t.Sub("a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(t.Sub("a/b/c")));
}

}  // namespace
}  // namespace vt
