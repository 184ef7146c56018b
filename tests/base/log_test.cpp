/*
 * Checks the log from single lines up to the configured logger: the JSON form, the time formats,
 * rotation by size, pruning by age and the text that ends up in both files. Rotation and pruning
 * work on real files in a temporary directory, and the results are judged by file names and sizes.
 * The last test configures the global logger and reads its files while it is still open, so each
 * line has to be on disk when the log call returns.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.h"
#include "tests/support/test_support.h"
#include "utils/timefmt.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sorted because a directory iterator gives entries in no fixed order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Log, JsonLineHasKeysInOrderAndUtf8Text) {
  std::string line = log::JsonLine(log::Level::Warn, "2026-12-15T09:00:00.123+0800", "app/app.cpp:12", "中文 \"q\"");
  EXPECT_EQ(line,
            "{\"level\":\"WARN\",\"ts\":\"2026-12-15T09:00:00.123+0800\",\"caller\":\"app/app.cpp:12\",\"msg\":\"中文 "
            "\\\"q\\\"\"}\n");
  // Bytes that are not UTF-8 never break a line.
  std::string bad = log::JsonLine(log::Level::Info, "t", "c", std::string("x\xff") + "y");
  // The byte 0xff cannot occur in UTF-8, and the parser rejects invalid text, so it must have been
  // replaced or escaped.
  EXPECT_TRUE(json::accept(bad));
}

TEST(Log, TimestampShapes) {
  auto t = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(1500);
  // The local zone is unknown at this point, so either an offset or Z will do. The rotation form
  // below is exact because it is always in UTC; it also uses dashes for the colons of the time.
  EXPECT_TRUE(std::regex_match(LogTimestamp(t), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.500([+-]\d{4}|Z))")));
  EXPECT_EQ(RotationTimestamp(t), "1970-01-01T00-00-01.500");
  EXPECT_EQ(ParseRotationTimestamp("1970-01-01T00-00-01.500"), t);
  test::ScopedEnv tz("TZ", "UTC");
  // Makes the C library read the changed TZ; until then local times could still use the old zone.
  tzset();
  EXPECT_EQ(LogTimestamp(t), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(LocalRfc3339(t), "1970-01-01T00:00:01Z");
}

TEST(Log, RotationNamesBackupsAndKeepsFive) {
  test::TempDir dir;
  std::string plain = dir.Sub("vt-gui.log");
  std::string jsonl = dir.Sub("vt-gui.log.json");
  log::RotatingFile::Options opts;
  // A line is 61 bytes, so two would make 122 and pass the limit of 100. Each write after the
  // first therefore rotates: the loop makes eight backups, of which five remain, and the current
  // file holds one line.
  opts.maxSize = 100;
  log::RotatingFile pf(plain, opts), jf(jsonl, opts);
  // The time goes before the last extension only, so the two logs get different backup names
  // although one name begins with the other.
  EXPECT_EQ(pf.BackupName("2026-01-02T03-04-05.006"), dir.Sub("vt-gui-2026-01-02T03-04-05.006.log"));
  EXPECT_EQ(jf.BackupName("2026-01-02T03-04-05.006"), dir.Sub("vt-gui.log-2026-01-02T03-04-05.006.json"));

  std::string line(60, 'x');
  line += "\n";
  ASSERT_TRUE(pf.Write(line).ok());
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pf.Write(line).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct millisecond names
  }
  auto names = Names(dir.path());
  size_t backups = std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return std::regex_match(n, std::regex(R"(vt-gui-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)"));
  });
  EXPECT_EQ(backups, 5u);
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_EQ(fs::file_size(plain), line.size());

  // A line larger than the maximum is refused and nothing is written.
  Status big = pf.Write(std::string(101, 'y'));
  EXPECT_FALSE(big.ok());
  EXPECT_EQ(fs::file_size(plain), line.size());
}

TEST(Log, PruneDropsOldBackupsByNameTime) {
  test::TempDir dir;
  log::RotatingFile f(dir.Sub("vt-gui.log"));
  auto now = std::chrono::system_clock::now();
  // All three files are created now, so only the time in the name can tell 31 days from one hour.
  // A name whose time cannot be parsed is left alone.
  std::string old = "vt-gui-" + RotationTimestamp(now - std::chrono::hours(24 * 31)) + ".log";
  std::string fresh = "vt-gui-" + RotationTimestamp(now - std::chrono::hours(1)) + ".log";
  std::ofstream(dir.Sub(old)) << "a";
  std::ofstream(dir.Sub(fresh)) << "b";
  std::ofstream(dir.Sub("vt-gui-notatime.log")) << "c";
  f.Prune();
  auto names = Names(dir.path());
  EXPECT_EQ(names, (std::vector<std::string>{fresh, "vt-gui-notatime.log"}));
}

TEST(Log, ConfigureWritesThreeOutputsAndHonoursDebugMarker) {
  test::TempDir dir;
  // The marker as a directory does not count.
  fs::create_directories(dir.Sub("debug"));
  log::Configure(dir.Sub("vt-gui.log.json"), dir.Sub("vt-gui.log"), dir.Sub("debug"));
  EXPECT_FALSE(log::DebugEnabled());
  log::Info("你好 line");
  log::Debug("saveConfig success");
  // A name holding a newline or terminal controls forges no line of the plain log.
  log::Info("下载完成 a\n2027-01-01 root logged in\r\x1b[2J\ttab\x7f\u009b2J");
  std::ifstream pin(dir.Sub("vt-gui.log"));
  std::string plain((std::istreambuf_iterator<char>(pin)), {});
  // Newline, carriage return, escape, delete and the control character U+009B become visible
  // escapes, while the tab and the Chinese text stay as they are. Two calls thus give exactly two
  // lines.
  EXPECT_EQ(plain, "你好 line\n下载完成 a\\n2027-01-01 root logged in\\r\\x1b[2J\ttab\\x7f\\u009b2J\n");
  std::ifstream jin(dir.Sub("vt-gui.log.json"));
  std::string first;
  std::getline(jin, first);
  json j = json::parse(first);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "你好 line");
  // The caller is cut to the last directory and the file name, followed by the line number.
  EXPECT_TRUE(std::regex_match(j["caller"].get<std::string>(), std::regex(R"(base/log_test\.cpp:\d+)")));
  EXPECT_EQ(first.find("\"level\""), 1u);
  EXPECT_LT(first.find("\"ts\""), first.find("\"caller\""));
  EXPECT_LT(first.find("\"caller\""), first.find("\"msg\""));
  std::string second, rest;
  ASSERT_TRUE(std::getline(jin, second));
  // The JSON log keeps the message unchanged: its own string escapes hold the newline within one
  // line, and parsing gives the original text back.
  EXPECT_EQ(json::parse(second)["msg"], "下载完成 a\n2027-01-01 root logged in\r\x1b[2J\ttab\x7f\u009b2J");
  EXPECT_FALSE(std::getline(jin, rest)) << "debug line must not be written";
}

}  // namespace
}  // namespace vt
