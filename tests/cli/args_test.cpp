// The command line of vt: what it accepts, what it refuses (exit 2 in the program), and the
// progress frame's layout.
#include <gtest/gtest.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "cli/args.h"
#include "cli/progress_view.h"

namespace vt::cli {
namespace {

using nlohmann::json;

TEST(VtArgs, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // part of the message
  };
  // The expected text is a substring, so the wording around it may change. Each case breaks one
  // rule of the parser.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"download"}, "missing CODE [DIR]"},
      {{"download", "123456", "dir", "extra"}, "unexpected argument 'extra'"},
      {{"download", "123456", "--bogus"}, "unknown option '--bogus'"},
      {{"download", "123456", "-z"}, "unknown option '-z'"},
      {{"download", "123456", "--file"}, "needs a value"},
      {{"download", "123456", "--preview=yes"}, "takes no value"},
      {{"download", "123456", "--file", "a", "--file", "b"}, "given twice"},
      {{"upload"}, "missing PATH"},
      {{"ls", "--exclude", "x"}, "unknown option '--exclude'"},  // another command's option
      {{"rm"}, "missing CODE"},
      {{"settings", "a", "b", "c"}, "unexpected argument 'c'"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    // This must be an ASSERT: the next line dereferences the optional, which is undefined when no
    // error was set.
    ASSERT_TRUE(p.error.has_value()) << c.args[0];
    EXPECT_NE(p.error->find(c.error), std::string::npos) << *p.error;
  }
}

TEST(VtArgs, OptionsAnywhereBundledAndAfterDoubleDash) {
  // The global options stand before the command and after its operands, and --exclude comes in
  // both spellings. Its two values must be collected in the order given, while "a" and "b" stay
  // operands although options lie between them.
  auto p = Parse({"-q", "upload", "a", "--exclude", "*.tmp", "--exclude=*.bak", "b", "--hidden", "--json"});
  ASSERT_FALSE(p.error) << *p.error;
  EXPECT_EQ(p.inv.command, "upload");
  EXPECT_EQ(p.inv.operands, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.inv.All("exclude"), (std::vector<std::string>{"*.tmp", "*.bak"}));
  EXPECT_TRUE(p.inv.Has("hidden"));
  EXPECT_TRUE(p.inv.quiet);
  EXPECT_TRUE(p.inv.json);

  // One dash carries two letters here: q is the global quiet flag and y is the yes option of rm,
  // so a bundle may mix both kinds.
  p = Parse({"rm", "-qy", "123456"});
  ASSERT_FALSE(p.error) << *p.error;
  EXPECT_TRUE(p.inv.Has("yes"));
  EXPECT_TRUE(p.inv.quiet);

  // After "--" nothing is an option any more, so "--help" has to end up as a file name and leave
  // the help flag unset.
  p = Parse({"upload", "--", "-odd-name", "--help"});
  ASSERT_FALSE(p.error) << *p.error;
  EXPECT_EQ(p.inv.operands, (std::vector<std::string>{"-odd-name", "--help"}));
  EXPECT_FALSE(p.inv.help);

  p = Parse({"download", "--help"});  // help needs no operands
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(p.inv.help);
  EXPECT_NE(Help("download").find("--preview"), std::string::npos);
}

TEST(VtArgs, TaskCodes) {
  // Blanks and a newline around the code are dropped, as is a leading "vt download" or "download";
  // what remains is the six digits alone.
  for (std::string ok :
       {"123456", "000001", " 123456 ", "vt download 123456", "vt download 123456\n", "download 123456"}) {
    auto c = TaskCodeArgument(ok);
    ASSERT_TRUE(c.ok()) << ok;
    EXPECT_EQ(c->size(), 6u);
  }
  // The full-width digits look like a code but take three bytes each, 18 in all. The other cases
  // have a wrong length, another command, or words after the code, which must not be dropped
  // silently.
  for (std::string bad : {"", "12345", "1234567", "12345a", "１２３４５６", "vt download 123456 654321",
                          "vt upload 123456", "rm -rf 123456", "123456 /tmp", "vt download", "-123456"}) {
    auto c = TaskCodeArgument(bad);
    EXPECT_FALSE(c.ok()) << bad;
    if (!c.ok()) {
      EXPECT_NE(c.message().find("not a task code"), std::string::npos);
    }
  }
}

TEST(VtArgs, Numbers) {
  EXPECT_EQ(*NumberArgument("page", "3", 1, 10), 3);
  // 0 and 11 lie just outside the range 1 to 10, "3x" has a valid start, and the 20-digit number
  // exceeds 64 bits, so overflow must be refused and not wrapped into range.
  for (std::string bad : {"", "0", "11", "3x", "-1", "99999999999999999999"})
    EXPECT_FALSE(NumberArgument("page", bad, 1, 10).ok()) << bad;
}

TEST(VtProgress, FrameFitsTheTerminalAndShowsBarsAndEta) {
  std::vector<ActiveFile> active = {{"a/very/long/path/to/some/deeply/nested/file-with-a-long-name.bin", 512, 1024},
                                    {"短い名前.txt", 0, 10}};
  // 1 MiB of 4 MiB is done after one second, which fixes the rate and so the expected ETA of three
  // seconds.
  Totals t{.doneBytes = 1 << 20, .totalBytes = 4 << 20, .doneEntries = 3, .totalEntries = 9, .elapsedSeconds = 1.0};
  for (int columns : {40, 80, 200}) {
    std::string frame = RenderFrame(active, t, columns);
    size_t lines = 0, start = 0;
    // Only lines ended by a newline are counted: one for each of the two files and one for the
    // totals make the three expected below.
    for (size_t nl; (nl = frame.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
      std::string line = frame.substr(start, nl - start);
      // Display cells: the wide characters count twice, continuation bytes not at all.
      int cells = 0;
      // A lead byte from 0xE0 up starts a character of three or more bytes, taken as two cells
      // wide. "短い名前.txt" has 16 bytes but 4 * 2 + 4 = 12 cells.
      for (size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c & 0xC0) == 0x80) continue;
        cells += c >= 0xE0 ? 2 : 1;
      }
      // Strictly less than the width, so the last column stays free and no line can wrap on the
      // terminal.
      EXPECT_LT(cells, columns) << columns << ": " << line;
    }
    EXPECT_EQ(lines, 3u) << frame;
    EXPECT_NE(frame.find("3/9"), std::string::npos) << frame;
    EXPECT_NE(frame.find("ETA 0:03"), std::string::npos) << frame;  // 3 MiB left at 1 MiB/s
  }
  std::string wide = RenderFrame(active, t, 120);
  EXPECT_NE(wide.find("[#########"), std::string::npos) << wide;  // the half-done file's bar
  EXPECT_NE(wide.find("..."), std::string::npos) << wide;         // the long name cut from the left
  EXPECT_NE(wide.find("file-with-a-long-name.bin"), std::string::npos) << wide;

  // More active files than bars: the most recent ones are shown.
  std::vector<ActiveFile> many;
  // The names run from f0 to f19, so with a limit of 8 the frame holds f12 to f19 and f11 is the
  // newest one left out. The space in the needles makes them match a whole name.
  for (int i = 0; i < 20; ++i) many.push_back({"f" + std::to_string(i), 1, 2});
  std::string frame = RenderFrame(many, t, 80, 8);
  EXPECT_EQ(frame.find("f11 "), std::string::npos);
  EXPECT_NE(frame.find("f19 "), std::string::npos);
  // A negative time stands for an unknown one. 3725 seconds are 1 * 3600 + 2 * 60 + 5.
  EXPECT_EQ(FormatEta(-1), "--:--");
  EXPECT_EQ(FormatEta(3725), "1:02:05");
}

// Sizes a hostile service names: totals stop at the largest value, negative sizes count as none.
TEST(VtProgress, HostileSizesSaturate) {
  for (bool download : {false, true}) {
    TransferModel m(download);
    // Adding the sizes of a and b already overflows a signed 64-bit sum, which is undefined
    // behaviour in C++; the -5 of c must not pull the total below the largest value.
    const json files = json::array({{{"name", "a"}, {"file", true}, {"size", INT64_MAX}},
                                    {{"name", "b"}, {"file", true}, {"size", INT64_MAX}},
                                    {{"name", "c"}, {"file", true}, {"size", -5}}});
    m.SetEntries(files, 3);
    for (const char* name : {"a", "b", "c"}) {
      if (download) {
        m.OnDownloadReport({{"fileName", name}, {"status", "completed"}});
      } else {
        // Each upload report, that of c included, carries the largest value, so the done bytes
        // must saturate as they are added, not only the totals taken from the entry list.
        m.OnUploadProgress({{"name", name}, {"size", INT64_MAX}, {"progress", INT64_MAX}});
      }
    }
    EXPECT_EQ(m.DoneBytes(), INT64_MAX) << download;
    EXPECT_NE(m.Frame(80).find("3/3"), std::string::npos) << download;
  }
}

}  // namespace
}  // namespace vt::cli
