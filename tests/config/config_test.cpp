/*
 * Checks how settings reach disk and come back, and how they turn into transfer worker counts. The
 * file tests work in a temporary home: they write raw text or call SaveAppConfig, then compare
 * what LoadAppConfig returns, or the bytes and mode on disk, with the defaults. Log lines are part
 * of the contract too, so a log::Capture must be alive before the call whose line is wanted. The
 * worker test needs no file, but it changes a count that outlives the config object passed in, and
 * has to clear it again.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/paths.h"
#include "config/app_config.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using nlohmann::json;

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}
void Put(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

TEST(ConfigStore, DefaultsWhenFileMissingAndSaveWritesAll17KeysPrivately) {
  test::ScopedHome home;
  std::string path = home.path() + "/config";
  AppConfig c = LoadAppConfig(path);
  EXPECT_EQ(c, GetDefaultConfig());
  EXPECT_EQ(c.defaultDownloadPath, home.path() + "/Downloads/Vantor");
  EXPECT_EQ(c.maxRetries, 10);
  EXPECT_EQ(c.networkProvider, "other");
  EXPECT_EQ(c.uploadConcurrency, 3);
  EXPECT_EQ(c.downloadConcurrency, 5);

  // No file exists yet, so there is nothing to merge and the key count below comes from AppConfig
  // alone.
  SaveAppConfig(path, c);
  std::string text = Slurp(path);
  json j = json::parse(text);
  EXPECT_EQ(j.size(), 17u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"username\""), std::string::npos) << "two-space indentation";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigStore, PartialFileKeepsDefaultsAndMergeKeepsUnknownKeys) {
  test::ScopedHome home;
  std::string path = home.path() + "/config";
  // Two of these three keys are unknown to AppConfig; saving must add them to the 17 known ones,
  // which gives the 19 counted below.
  Put(path, R"({"server":"https://a.example","extra_key":{"x":[1,2]},"note":"<b>&"})");
  AppConfig c = LoadAppConfig(path);
  EXPECT_EQ(c.server, "https://a.example");
  EXPECT_EQ(c.backupServer, DefaultBackupServer());
  EXPECT_EQ(c.maxRetries, 10);
  c.username = "a<b>&c";
  SaveAppConfig(path, c);
  std::string text = Slurp(path);
  json j = json::parse(text);
  EXPECT_EQ(j.size(), 19u);
  EXPECT_EQ(j["extra_key"], json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ(j["server"], "https://a.example");
  EXPECT_NE(text.find("a<b>&c"), std::string::npos) << "<>& written as they are";
}

TEST(ConfigStore, MaxRetriesRepairAndPartialDecode) {
  test::ScopedHome home;
  std::string path = home.path() + "/config";
  // Values from 0 to 20 are kept as read; -1 and 21 lie just outside and come back as the default
  // 10.
  struct Case {
    const char* file;
    int64_t maxRetries;
    std::string username;
  } cases[] = {
      {R"({"max_retries":-1})", 10, ""},
      // 0 is "no retry": read back as written.
      {R"({"max_retries":0,"username":"u"})", 0, "u"},
      {R"({"max_retries":7})", 7, ""},
      {R"({"max_retries":20})", 20, ""},
      {R"({"max_retries":21})", 10, ""},
      // A value of the wrong type: what was decoded stays, the repair is skipped.
      {R"({"max_retries":0,"username":"kept","server":5})", 0, "kept"},
      // A syntax error decodes nothing.
      {R"({"username":"lost",)", 10, ""},
  };
  // Put truncates the file, so nothing of the previous case is left when the next one loads.
  for (const auto& c : cases) {
    Put(path, c.file);
    AppConfig cfg = LoadAppConfig(path);
    EXPECT_EQ(cfg.maxRetries, c.maxRetries) << c.file;
    EXPECT_EQ(cfg.username, c.username) << c.file;
  }
  // The round trip: 0 saved is 0 after the next start.
  AppConfig zero = GetDefaultConfig();
  zero.maxRetries = 0;
  SaveAppConfig(path, zero);
  EXPECT_EQ(LoadAppConfig(path).maxRetries, 0);
}

TEST(ConfigStore, InvalidExistingFileIsOverwrittenWithDebugLine) {
  test::ScopedHome home;
  std::string path = home.path() + "/config";
  Put(path, "not json");
  log::Capture cap;
  SaveAppConfig(path, GetDefaultConfig());
  EXPECT_TRUE(cap.HasSubstring("saveConfig failed to parse existing config, will overwrite: "));
  EXPECT_TRUE(cap.Has(log::Level::Debug, "saveConfig success"));
  EXPECT_EQ(json::parse(Slurp(path)).size(), 17u);
}

TEST(ConfigStore, SaveFailureIsLoggedAndLeavesNoTemporaryFiles) {
  test::ScopedHome home;
  std::string dir = home.path() + "/ro";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0500);
  // Mode bits do not bind a privileged user: the save would succeed and the expected failure line
  // would not appear.
  if (::access((dir + "/.").c_str(), W_OK) == 0) GTEST_SKIP() << "running with privileges that ignore modes";
  log::Capture cap;
  SaveAppConfig(dir + "/config", GetDefaultConfig());
  EXPECT_TRUE(cap.HasSubstring("saveConfig write file failed: "));
  // An empty directory rules out both a half-written config and a leftover temporary.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// The worker counts: the saved value only in manual mode, clamped to 1..32 with a log line, and a
// count for the run (vt --transfers) over both.
TEST(TransferWorkers, FollowManualSettingsClampedAndOverridden) {
  struct Case {
    const char* mode;
    int64_t saved;
    int want;
    bool logged;
  };
  // Outside manual mode the answer is 5 whatever is saved, even for uploads, whose saved default
  // is 3. The clamped rows sit on both sides of the limits: 0 becomes 1 and 33 becomes 32, each
  // logged, while 1 and 32 pass silently.
  const Case cases[] = {{"auto", 3, 5, false},   {"", 12, 5, false},        {"manual", 3, 3, false},
                        {"manual", 1, 1, false}, {"manual", 32, 32, false}, {"manual", 0, 1, true},
                        {"manual", -4, 1, true}, {"manual", 33, 32, true},  {"manual", 1000, 32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.saved));
    AppConfig cfg = GetDefaultConfig();
    cfg.uploadConcurrencyMode = c.mode;
    cfg.uploadConcurrency = c.saved;
    cfg.downloadConcurrencyMode = c.mode;
    cfg.downloadConcurrency = c.saved;
    // A new capture for each case keeps a clamp line of an earlier row from satisfying this one.
    log::Capture cap;
    EXPECT_EQ(UploadWorkers(cfg), c.want);
    EXPECT_EQ(cap.HasSubstring("upload_concurrency"), c.logged);
    EXPECT_EQ(DownloadWorkers(cfg), c.want);
    EXPECT_EQ(cap.HasSubstring("download_concurrency"), c.logged);
  }
  AppConfig cfg = GetDefaultConfig();
  cfg.uploadConcurrencyMode = "manual";
  cfg.uploadConcurrency = 2;
  OverrideTransferWorkers(9);
  EXPECT_EQ(UploadWorkers(cfg), 9);
  EXPECT_EQ(DownloadWorkers(cfg), 9);
  // Zero removes the override: uploads return to the manual 2 and downloads to 5. Without this
  // reset the 9 would still apply to later callers in the process.
  OverrideTransferWorkers(0);
  EXPECT_EQ(UploadWorkers(cfg), 2);
  EXPECT_EQ(DownloadWorkers(cfg), 5);
}

}  // namespace
}  // namespace vt
