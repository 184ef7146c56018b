// Starting helper programs: arguments verbatim, no shell, not waited for, no zombies, honest errors.
#include "shell/spawn.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace vt::shell {
namespace {

using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison in the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of its statement, so the script is flushed and
// closed before it is made executable and run. Linux refuses to execute a file that is still open
// for writing.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Looks only at whether the path exists, not at whether its content is complete. Scripts must
// therefore create the awaited file as their last step or rename it into place.
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(StartDetached, PassesEveryArgumentVerbatimWithoutAShell) {
  test::TempDir dir;
  std::string out = dir.Sub("args.txt");
  // The list is written to a temporary name and then renamed, so the awaited file is already
  // complete when it appears.
  WriteScript(dir.Sub("record"),
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT.tmp\"\nmv \"$OUT.tmp\" \"$OUT\"\n");
  // The target path travels in the environment, which keeps "$@" down to the arguments under test.
  test::ScopedEnv env("OUT", out.c_str());
  // A shell would split, expand or run several of these; the command substitution would create the
  // file "pwned". The "-n" is one that echo could swallow as an option, so the script prints with
  // printf.
  std::vector<std::string> args = {
      "/tmp/dir with spaces", "$(touch " + dir.Sub("pwned") + ")", "a;b|c&&d", "'q\"", "*", "-n", "中文 路径"};
  std::vector<std::string> argv = {dir.Sub("record")};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_TRUE(StartDetached(argv).ok());
  ASSERT_TRUE(WaitForFile(out));
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(ReadFile(out), expected);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("pwned")));
}

TEST(StartDetached, WritesTheProgramsOutputToTheFileGiven) {
  test::TempDir dir;
  const std::string log = dir.Sub("out.log");
  // The touch comes last, so once "done" exists both lines are in the log.
  WriteScript(dir.Sub("talk"), "echo out; echo err >&2; touch \"$1\"\n");
  ASSERT_TRUE(StartDetached({dir.Sub("talk"), dir.Sub("done")}, log).ok());
  ASSERT_TRUE(WaitForFile(dir.Sub("done")));
  EXPECT_EQ(ReadFile(log), "out\nerr\n");
  // The mode must be exactly 0600: masking with perms::all keeps the permission and set-id bits
  // and drops nothing else that matters here.
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A place that cannot be written is named, and nothing is started.
  Status refused = StartDetached({dir.Sub("talk"), dir.Sub("never")}, dir.Sub("no/such/dir/out.log"));
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rest of the message stays free.
  EXPECT_EQ(refused.message().rfind("open " + dir.Sub("no/such/dir/out.log") + ": no such file", 0), 0u)
      << refused.message();
}

TEST(StartDetached, DoesNotWaitAndLeavesNoZombie) {
  test::TempDir dir;
  // The program runs until the test lets it finish.
  WriteScript(dir.Sub("slow"), "while [ ! -e \"$1\" ]; do sleep 0.02; done\ntouch \"$2\"\n");
  ASSERT_TRUE(StartDetached({dir.Sub("slow"), dir.Sub("go"), dir.Sub("done")}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("done"))) << "StartDetached waited for the program";
  // Creating "go" ends the script's loop; until then "done" cannot appear.
  std::ofstream(dir.Sub("go")) << "";
  ASSERT_TRUE(WaitForFile(dir.Sub("done")));
  // Neither the intermediate nor the program is our child any more.
  errno = 0;
  // With WNOHANG, waitpid gives 0 for a running child and a pid for a zombie. Only -1 with ECHILD
  // proves that this process has no children at all, including any from earlier tests.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, ReportsWhyAProgramCouldNotStart) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.Sub("bin/xdg-open"));  // a directory is not a program
  std::ofstream(dir.Sub("bin/plain")) << "not executable";
  WriteScript(dir.Sub("bin/badinterp"), "");
  // Truncates the script just written. The kernel reports a missing interpreter as ENOENT, hence
  // "no such file or directory" for a script that does exist.
  std::ofstream(dir.Sub("bin/badinterp")) << "#!/nonexistent/interpreter\n";
  ::chmod(dir.Sub("bin/badinterp").c_str(), 0755);
  // PATH holds only this directory, so an xdg-open installed on the machine cannot be found
  // instead.
  test::ScopedEnv path("PATH", dir.Sub("bin").c_str());

  // Bare names are looked up in PATH and fail with "exec:", while names with a slash go straight
  // to the start and fail with "fork/exec" and the system's reason.
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"xdg-open", "/tmp"}, "exec: \"xdg-open\": executable file not found in $PATH"},
      {{"plain"}, "exec: \"plain\": executable file not found in $PATH"},
      {{dir.Sub("bin/plain")}, "fork/exec " + dir.Sub("bin/plain") + ": permission denied"},
      {{dir.Sub("bin/missing")}, "fork/exec " + dir.Sub("bin/missing") + ": no such file or directory"},
      {{dir.Sub("bin/badinterp")}, "fork/exec " + dir.Sub("bin/badinterp") + ": no such file or directory"},
      {{}, "exec: no command"},
  };
  for (const auto& c : cases) {
    Status st = StartDetached(c.argv);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.message(), c.error);
  }
  errno = 0;
  // One check after the loop covers every case, since an unreaped child from any of them would
  // still be there.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start left a child behind";
}

TEST(LookPath, FollowsPathOrder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.Sub("a"));
  std::filesystem::create_directories(dir.Sub("b"));
  // The tool in "b" is created first, so only the order in PATH can make "a" win.
  WriteScript(dir.Sub("b/tool"), "exit 0\n");
  WriteScript(dir.Sub("a/tool"), "exit 0\n");
  std::string p = dir.Sub("a") + ":" + dir.Sub("b");
  test::ScopedEnv path("PATH", p.c_str());
  EXPECT_EQ(LookPath("tool"), dir.Sub("a/tool"));
  EXPECT_EQ(LookPath("nope"), std::nullopt);
  // A name with a slash bypasses the search: "b/tool" comes back although PATH would have chosen
  // "a/tool".
  EXPECT_EQ(LookPath(dir.Sub("b/tool")), dir.Sub("b/tool"));
}

}  // namespace
}  // namespace vt::shell
