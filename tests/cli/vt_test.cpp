// The vt program against the reference service: round trips, the clipboard line, --json, exit
// codes per failure class, Ctrl-C in the middle of a download, and progress only on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/server_fixture.h"
#include "tests/support/test_support.h"

// POSIX leaves this declaration to the program. The child's environment is copied from it.
extern char** environ;

namespace vt {
namespace {

using test::Leftovers;
using test::Pattern;
using test::WriteFile;

namespace fs = std::filesystem;
using nlohmann::json;

struct Ran {
  // Stays -1 until the process is reaped. Then it is the exit status, or 128 plus the signal
  // number for a process a signal ended; 127 means the child could not be set up or executed.
  int code = -1;
  std::string out;
  std::string err;
};

// A started vt process with its output pipes.
class VtProcess {
 public:
  // Starts args[0] with its three standard streams on pipes and HOME set to the given directory.
  // args[0] must be a path, since execve does not search PATH. The constructor returns while the
  // process runs; Pump and Wait collect its output.
  VtProcess(const std::vector<std::string>& args, const std::string& home, const std::string& input = "",
            const std::string& cwd = "") {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::vector<std::string> env;
    // The inherited HOME is dropped before the new one is added, because with two entries of one
    // name it is not defined which the child would see.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
    env.push_back("HOME=" + home);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The child gives up all six original ends once they are duplicated. If it kept in[1], it
      // would hold its own standard input open and never read end of file.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      // _exit leaves without running the exit handlers or flushing the buffers the child inherited
      // from the test process, which would otherwise happen twice.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      // Both arrays need a null pointer at the end. They point into args and env, which stay alive
      // in the child until execve replaces it.
      std::vector<char*> argv, envp;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The whole input is written before any output is read. That works because the inputs are a
    // few bytes, far less than a pipe holds. Closing the end afterwards gives the child end of
    // file after its last answer.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // A failed ASSERT leaves a test early, perhaps with the process still running, so it is killed
  // and reaped here. After Wait the pid is -1 and nothing is signalled.
  ~VtProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Reads what is there within `ms`; false once both pipes are closed.
  bool Pump(int ms) {
    // Only pipes still open are polled, so a stream that ended early does not wake the poll again
    // and again.
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (fds.empty()) return false;
    // A timeout or an interrupted poll returns true as well: it means nothing has arrived yet, not
    // that the output ended.
    if (::poll(fds.data(), fds.size(), ms) <= 0) return true;
    for (auto& p : fds) {
      // A hang-up may be reported without readable data, so it has to lead to the read too; that
      // read returns 0 and closes the pipe.
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      // One read per pipe and call. Whatever exceeds the buffer stays in the pipe for the next
      // Pump.
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      std::string& into = p.fd == out_ ? result_.out : result_.err;
      // Zero bytes is end of file, and an error is treated the same way. The descriptor becomes
      // -1, which is how later calls know that the stream is finished.
      if (n > 0)
        into.append(buf, static_cast<size_t>(n));
      else {
        ::close(p.fd);
        (p.fd == out_ ? out_ : err_) = -1;
      }
    }
    return true;
  }
  // Drains both pipes before it reaps the process: a child blocked on a full pipe would never
  // exit, and waitpid would wait for ever. A second call returns the same result, as the pipes are
  // closed and the pid is -1.
  Ran Wait() {
    while (Pump(100)) {
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // This is the shell's convention, so a process killed by SIGKILL (9) gives 137.
      result_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return result_;
  }
  const Ran& SoFar() const { return result_; }
  // Valid only until Wait has reaped the process. The pid is -1 from then on, and kill with -1
  // addresses every process the user may signal.
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  // -1 once the process is reaped, which keeps a number the system may have given to another
  // process from being signalled or waited for.
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  Ran result_;
};

// The build supplies the path of the program. Its parent directory is also put into PATH where a
// test goes through a shell.
const std::string kVt = VT_CLI_BINARY;

// Every entry under root: kind, permission bits (not for links), content or link text.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes the link itself, so a dangling link is recorded like any other and a link
    // replaced by a copy of its target shows up as a difference.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Keys are relative to the root, so the snapshots of a source and a downloaded tree can be
    // compared directly.
    std::string rel = it->path().lexically_relative(root).string();
    if (S_ISLNK(st.st_mode))
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = "dir " + std::to_string(st.st_mode & 07777);
    else {
      std::ifstream in(it->path(), std::ios::binary);
      // The mode is printed in decimal: 0600 appears as 384 and 0644 as 420.
      out[rel] =
          "file " + std::to_string(st.st_mode & 07777) + " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class Vt : public ::testing::Test {
 protected:
  // The umask is inherited by each started vt, so fixing it keeps the modes of new files and
  // directories independent of the machine. Shards of 1 MiB split even small test files into
  // several objects.
  void SetUp() override {
    ::umask(022);
    ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
    UseServer(home.path(), server.baseUrl());
  }

  static void UseServer(const std::string& homeDir, const std::string& url) {
    fs::create_directories(homeDir + "/.vt");
    // Both addresses name the same service, so no run has a second one to turn to. The stream is a
    // temporary, so the file is flushed and closed at the end of the statement, before a process
    // can read it.
    std::ofstream(homeDir + "/.vt/config") << json{{"server", url}, {"backup_server", url}}.dump();
  }

  // Runs vt to its end under the fixture's home, so the runs of one test share settings, sign-in,
  // journals and cache. Without input, standard input is an empty pipe and not a terminal.
  Ran Run(const std::vector<std::string>& args, const std::string& input = "", const std::string& cwd = "") {
    std::vector<std::string> argv = {kVt};
    argv.insert(argv.end(), args.begin(), args.end());
    return VtProcess(argv, home.path(), input, cwd).Wait();
  }

  // A tree of every kind of entry; returns its path.
  std::string BuildTree(size_t bigFiles = 1) {
    const std::string t = src.Sub("tree");
    fs::create_directories(t + "/a/b");
    fs::create_directories(t + "/empty");
    // Each file gets its own seed, so that their contents differ. The 4321 bytes beyond 2 MiB
    // leave a last shard that is only partly filled.
    for (size_t i = 0; i < bigFiles; ++i)
      WriteFile(t + "/big" + std::to_string(i) + ".bin", Pattern(2 * 1048576 + 4321, 1 + i), 0644);
    // The modes differ from file to file, so a download that gave each file the default 0644 would
    // not match the snapshot.
    WriteFile(t + "/a/b/deep.txt", "deep", 0600);
    WriteFile(t + "/run.sh", "#!/bin/sh\n", 0755);
    WriteFile(t + "/empty.txt", "", 0644);
    WriteFile(t + "/.hidden", "hidden", 0644);
    // One link resolves inside the tree and one points nowhere. Both have to arrive with their
    // text unchanged.
    fs::create_symlink("a/b/deep.txt", t + "/rel-link");
    fs::create_symlink("does/not/exist", t + "/dangling");
    ::chmod((t + "/a").c_str(), 0750);
    ::chmod((t + "/empty").c_str(), 0700);
    return t;
  }

  // Uploads quietly, so the code is the first line of the output, and returns it. The checks are
  // EXPECTs because ASSERT cannot be used in a function that returns a value.
  std::string Upload(const std::string& path) {
    Ran r = Run({"upload", "-q", "--hidden", path});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string code = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(code.size(), 6u) << r.out;
    return code;
  }

  test::ReferenceServer server;
  // gtest builds a new fixture for each test, so no journal, setting or cached digest passes from
  // one test to the next.
  test::TempDir home;
  test::TempDir src;
  test::TempDir dst;
};

TEST_F(Vt, UploadThenDownloadReproducesTheTreeAndThePastedLineWorks) {
  const std::string tree = BuildTree();
  Ran up = Run({"upload", "--hidden", tree});
  ASSERT_EQ(up.code, 0) << up.err;
  auto at = up.out.find("vt download ");
  ASSERT_NE(at, std::string::npos) << up.out;
  const std::string line = up.out.substr(at, up.out.find('\n', at) - at);  // "vt download 123456"
  // 12 is the length of "vt download ", so only the code remains.
  const std::string code = line.substr(12);
  ASSERT_EQ(code.size(), 6u) << line;
  // ESC followed by "[" begins the terminal sequences the progress frame is drawn with.
  EXPECT_EQ(up.out.find("\x1b["), std::string::npos) << "no terminal, no frame";

  Ran down = Run({"download", code, dst.path()});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(Snapshot(dst.Sub("tree")), Snapshot(tree));
  EXPECT_NE(down.out.find("downloaded a/b/deep.txt"), std::string::npos) << down.out;  // plain lines into a pipe
  EXPECT_EQ(down.out.find("\x1b["), std::string::npos);
  EXPECT_EQ(down.out.find("total "), std::string::npos);

  // The clipboard line pasted into a shell: the default download folder of the settings.
  Ran pasted =
      VtProcess({"/bin/sh", "-c", "PATH=" + fs::path(kVt).parent_path().string() + ":$PATH; " + line}, home.path())
          .Wait();
  ASSERT_EQ(pasted.code, 0) << pasted.err;
  EXPECT_EQ(Snapshot(home.Sub("Downloads/Vantor/tree")), Snapshot(tree));
  // And as one argument, quoted, into the current directory once the setting is emptied.
  ASSERT_EQ(Run({"settings", "default_download_path", ""}).code, 0);
  ASSERT_TRUE(fs::create_directories(dst.Sub("cwd")));
  // The newline is part of the argument, as when a whole line was copied. With the path setting
  // empty, the working directory of the process decides where the tree goes.
  Ran quoted = Run({"download", line + "\n"}, "", dst.Sub("cwd"));
  ASSERT_EQ(quoted.code, 0) << quoted.err;
  EXPECT_EQ(Snapshot(dst.Sub("cwd/tree")), Snapshot(tree));

  // One entry, and a preview that downloads nothing.
  Ran one = Run({"download", code, dst.Sub("one"), "--file", "a/b/deep.txt"});
  ASSERT_EQ(one.code, 0) << one.err;
  // 384 is 0600 in decimal. The single entry lands directly in the target, without its parent
  // folders a/b.
  EXPECT_EQ(Snapshot(dst.Sub("one")), (std::map<std::string, std::string>{{"deep.txt", "file 384 deep"}}));
  Ran preview = Run({"download", code, dst.Sub("preview"), "--preview"});
  ASSERT_EQ(preview.code, 0) << preview.err;
  EXPECT_NE(preview.out.find("entries"), std::string::npos) << preview.out;
  EXPECT_FALSE(fs::exists(dst.Sub("preview/tree")));

  // A different file where the task has one: the preview names it, keep-both keeps it.
  std::ofstream(dst.Sub("tree/a/b/deep.txt")) << "mine";
  // "mine" is as long as "deep", so the sizes agree and cannot give the difference away.
  Ran asked = Run({"download", code, dst.path(), "--preview"});
  EXPECT_NE(asked.out.find("1 existing file(s) would be replaced"), std::string::npos) << asked.out;
  EXPECT_NE(asked.out.find("tree/a/b/deep.txt"), std::string::npos) << asked.out;
  Ran kept = Run({"download", code, dst.path(), "--on-conflict", "keep-both"});
  ASSERT_EQ(kept.code, 0) << kept.err;
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The user's file keeps its name; the arriving one takes the numbered name beside it.
  EXPECT_EQ(slurp(dst.Sub("tree/a/b/deep.txt")), "mine");
  EXPECT_EQ(slurp(dst.Sub("tree/a/b/deep (1).txt")), "deep");
  EXPECT_NE(kept.out.find("1 kept beside existing files"), std::string::npos) << kept.out;

  // The task is listed, its entries too, and it can be deleted.
  Ran ls = Run({"ls"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find(code), std::string::npos) << ls.out;
  Ran files = Run({"files", code});
  ASSERT_EQ(files.code, 0) << files.err;
  EXPECT_NE(files.out.find("rel-link -> a/b/deep.txt"), std::string::npos) << files.out;
  // Standard input is a pipe here, so rm refuses and must leave the task in place: the run with -y
  // after it still has to find it.
  EXPECT_EQ(Run({"rm", code}).code, 2) << "no terminal to confirm on";
  ASSERT_EQ(Run({"rm", "-y", code}).code, 0);
  EXPECT_EQ(Run({"download", code, dst.Sub("gone")}).code, 1);
}

TEST_F(Vt, JsonOutputParsesLineByLineAndEndsWithASummary) {
  const std::string code = Upload(BuildTree());
  Ran r = Run({"--json", "download", code, dst.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a bad line gives a discarded value, and the assertion can print the
    // line instead of the test ending in an exception.
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    ASSERT_TRUE(j.contains("event")) << line;
    lines.push_back(j);
  }
  ASSERT_GE(lines.size(), 3u);
  std::map<std::string, int> seen;
  for (const auto& j : lines) ++seen[j["event"].get<std::string>()];
  EXPECT_EQ(seen["start-download"], 1);
  EXPECT_EQ(seen["download-completed"], 1);
  // The tree has 3 directories, 5 files and 2 links, so 10 is one progress event for each entry.
  EXPECT_GE(seen["download-with-progress"], 10);
  const json& last = lines.back();
  // The summary must close the output, so a reader can take the last line as the outcome.
  EXPECT_EQ(last["event"], "summary");
  EXPECT_EQ(last["exit_code"], 0);
  EXPECT_EQ(last["failed_entries"], 0);
  EXPECT_EQ(last["save_path"], dst.Sub("tree"));

  Ran up = Run({"upload", "--json", src.Sub("tree/a")});
  ASSERT_EQ(up.code, 0) << up.err;
  // The search starts before the final newline. In "a\nb\n", of size 4, it starts at 2, finds the
  // newline at 1 and leaves "b\n". For a single line nothing is found, and npos + 1 wraps to 0,
  // which takes the whole text.
  std::string lastLine = up.out.substr(up.out.rfind('\n', up.out.size() - 2) + 1);
  json summary = json::parse(lastLine);
  EXPECT_EQ(summary["command_line"], "vt download " + summary["code"].get<std::string>());
}

TEST_F(Vt, ScanLimitsAreSaidInEnglishWithTheWayAround) {
  const std::string many = src.Sub("many");
  fs::create_directories(many);
  // One file more than the limit of 5000. The files are empty, so the count alone is what stops
  // the upload.
  for (int i = 0; i < 5001; ++i) std::ofstream(many + "/f" + std::to_string(i));
  Ran r = Run({"upload", many});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("too many files: 5001 (at most 5000 in one upload); upload the folders in parts, one vt upload "
                       "each"),
            std::string::npos)
      << r.err;
}

TEST_F(Vt, HiddenEntriesLeftOutAreNamedInOneLine) {
  const std::string t = src.Sub("dots");
  // The file inside .git is not counted on its own: the folder stands for its contents, which
  // leaves one folder and six files.
  WriteFile(t + "/.git/config", "x", 0644);
  for (int i = 0; i < 6; ++i) WriteFile(t + "/.h" + std::to_string(i), "x", 0644);
  WriteFile(t + "/seen.txt", "x", 0644);
  Ran r = Run({"upload", "--dry-run", t});
  EXPECT_EQ(r.code, 0) << r.err;
  // Five of the seven names are listed, .git and .h0 to .h3, and .h4 and .h5 become "2 more".
  EXPECT_NE(r.out.find("left out 1 hidden folder and 6 hidden files (.git, .h0, .h1, .h2, .h3, and 2 more); "
                       "--hidden includes them\n"),
            std::string::npos)
      << r.out;
  Ran all = Run({"upload", "--dry-run", "--hidden", t});
  EXPECT_EQ(all.out.find("left out"), std::string::npos) << all.out;
}

TEST_F(Vt, ExitCodesPerFailureClass) {
  const std::string code = Upload(BuildTree());
  const std::string aFile = src.Sub("tree/run.sh");

  // A home whose service is a closed port: bad input must be refused before any request, so it
  // cannot end with the "unreachable" status.
  test::TempDir offline;
  UseServer(offline.path(), "http://127.0.0.1:1");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // part of stderr
  };
  // Exit code 2 stands for input vt refuses, 1 for a target that cannot be used and 3 for a
  // service that cannot be reached. The last three cases are well formed and so get as far as the
  // connection. "ot a directory" matches with either case of the first letter.
  const std::vector<Case> offlineCases = {
      {{}, 2, "no command"},
      {{"frob"}, 2, "unknown command 'frob'"},
      {{"download", "--nope", code}, 2, "unknown option '--nope'"},
      {{"download", "12345"}, 2, "not a task code"},
      {{"download", code, "--on-conflict", "merge"}, 2, "--on-conflict takes overwrite, keep-both or skip"},
      {{"download", "12345a", dst.path()}, 2, "not a task code"},
      {{"files", "1234567"}, 2, "not a task code"},
      {{"upload", src.Sub("no/such/path")}, 2, src.Sub("no/such/path")},
      {{"download", code, aFile}, 1, "ot a directory"},
      {{"download", code, aFile + "/below"}, 1, "ot a directory"},
      {{"settings", "no_such_key"}, 2, "unknown setting"},
      {{"ls", "--page", "zero"}, 2, "--page"},
      {{"ls"}, 3, "cannot reach the service"},
      {{"download", code, dst.path()}, 3, "cannot reach the service"},
      {{"upload", aFile}, 3, "cannot reach the service"},
  };
  for (const auto& c : offlineCases) {
    std::vector<std::string> argv = {kVt};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = VtProcess(argv, offline.path()).Wait();
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
    // The usage line accompanies refused input only; an unreachable service has its own hints.
    if (c.code == 2) {
      EXPECT_NE(r.err.find("usage: vt"), std::string::npos) << r.err;
    }
    if (c.code == 3) {
      // The two ways on, as the window names them.
      EXPECT_NE(r.err.find("to start it on this machine: vantor-server --listen 127.0.0.1:1 --data ~/.vt-server"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("to use another service: vt settings server URL"), std::string::npos) << r.err;
    }
    // Standard output stays empty on failure, so a script capturing it cannot take an error text
    // for a result.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(fs::exists(dst.Sub("tree")));

  // Against the service.
  EXPECT_EQ(Run({"download", "999999", dst.path()}).code, 1);
  Ran refused = Run({"login", "someone-else", "--password-stdin"}, "wrong\n");
  EXPECT_EQ(refused.code, 0) << refused.err;  // an unknown name creates the account
  // The first login made the account with the password "wrong", so this different one must fail,
  // while the same "wrong" succeeds further down.
  refused = Run({"login", "someone-else", "--password-stdin"}, "not-the-password\n");
  EXPECT_EQ(refused.code, 3) << refused.err;
  EXPECT_NE(refused.err.find("sign-in failed"), std::string::npos) << refused.err;
  // A token the service does not know.
  Ran token = Run({"settings", "token", "0000"});
  ASSERT_EQ(token.code, 0) << token.err;
  Ran unauthorised = Run({"ls"});
  EXPECT_EQ(unauthorised.code, 3) << unauthorised.err;
  // Signing in has to replace the unknown token set above; whoami then proves that the new one is
  // in use.
  ASSERT_EQ(Run({"login", "someone-else", "--password-stdin"}, "wrong\n").code, 0);
  EXPECT_EQ(Run({"whoami", "-q"}).out, "someone-else\n");

  // Some entries fail: every storage read refused.
  const std::string mine = Upload(src.Sub("tree"));
  // The count is well above the number of reads this tree needs, so repeated attempts are refused
  // too. The task was uploaded after the sign-in above and belongs to the account now in use.
  ASSERT_TRUE(server.SetFaults({{"storage_status", 403}, {"target", "download"}, {"count", 1000}}).ok());
  Ran partial = Run({"download", mine, dst.Sub("partial")});
  EXPECT_EQ(partial.code, 1) << partial.err;
  EXPECT_NE(partial.err.find("failed: big0.bin"), std::string::npos) << partial.err;
  EXPECT_NE(partial.err.find("entries failed"), std::string::npos) << partial.err;
}

TEST_F(Vt, VerifyReportsDifferencesRepairsThemAndExitsByOutcome) {
  const std::string tree = BuildTree();
  const std::string code = Upload(tree);
  ASSERT_EQ(Run({"download", code, dst.path()}).code, 0);

  // Without DIR: the folder the task was downloaded to.
  Ran same = Run({"verify", code});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_NE(same.out.find(dst.Sub("tree") + ": "), std::string::npos) << same.out;
  EXPECT_NE(same.out.find("all match"), std::string::npos) << same.out;

  std::ofstream(dst.Sub("tree/a/b/deep.txt")) << "peed";
  std::ofstream(dst.Sub("tree/stray.txt")) << "stray";
  // "peed" has the same length as "deep", so the difference is found only if verify compares
  // contents. stray.txt is unknown to the task and must be reported as extra.
  Ran differs = Run({"verify", code, dst.Sub("tree"), "--json"});
  EXPECT_EQ(differs.code, 1) << differs.err;
  std::vector<std::string> kinds;
  json summary;
  std::istringstream lines(differs.out);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line);
    if (j["event"] == "difference")
      kinds.push_back(j["data"]["kind"].get<std::string>() + " " + j["data"]["path"].get<std::string>());
    if (j["event"] == "summary") summary = j;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"content a/b/deep.txt", "extra stray.txt"}));
  EXPECT_EQ(summary["exit_code"], 1);
  // nlohmann reads a list of pairs whose first parts are strings as an object, so this compares
  // the counts by kind.
  EXPECT_EQ(summary["differences"], (json{{"content", 1}, {"extra", 1}}));

  // The directory given here is the parent of the tree, while the run above named the tree itself;
  // verify accepts both. Exit code 0 means that nothing differs any more after the repair.
  Ran repaired = Run({"verify", code, dst.path(), "--repair", "--delete-extra"});
  EXPECT_EQ(repaired.code, 0) << repaired.err << repaired.out;
  EXPECT_EQ(Snapshot(dst.Sub("tree")), Snapshot(tree));

  test::TempDir offline;
  UseServer(offline.path(), "http://127.0.0.1:1");
  struct Case {
    std::vector<std::string> args;
    std::string home;
  };
  // Verify uses 1 for differences found, so whatever prevents the comparison must exit with 2: a
  // malformed code, a missing folder, an unknown task, --delete-extra without --repair, and even
  // an unreachable service, which gives 3 in the other commands.
  for (const Case& c : std::vector<Case>{{{"verify", "12345", dst.path()}, home.path()},
                                         {{"verify", code, dst.Sub("no/such")}, home.path()},
                                         {{"verify", "999999", dst.path()}, home.path()},
                                         {{"verify", code, dst.path(), "--delete-extra"}, home.path()},
                                         {{"verify", code, dst.path()}, offline.path()}}) {
    std::vector<std::string> argv = {kVt};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = VtProcess(argv, c.home).Wait();
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args) << r.err;
  }

  // What an upload of the same tree would send: nothing, this account sent it all.
  Ran dry = Run({"upload", "--dry-run", "--hidden", tree});
  EXPECT_EQ(dry.code, 0) << dry.err;
  // The five files are big0.bin, deep.txt, run.sh, empty.txt and .hidden; the two links are not
  // counted as files.
  EXPECT_NE(dry.out.find("即将上传 5 个文件"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("其中 0 B 需要上传"), std::string::npos) << dry.out;
}

TEST_F(Vt, AnUnchangedTreeUploadsAgainFromItsKeptSignsAndTheCacheClears) {
  const std::string tree = BuildTree(2);
  Upload(tree);
  const std::string db = home.Sub(".vt/digest_cache.db");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The cache is private to its owner although the umask of 022 would let others read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Ran shown = Run({"--json", "cache"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  json summary = json::parse(shown.out.substr(shown.out.rfind('\n', shown.out.size() - 2) + 1));
  // Two big files and the four small ones make 6. The links and directories have no entry.
  EXPECT_EQ(summary["entries"], 6) << "each regular file of the tree";

  // The second upload takes the kept signs; the task it makes is the tree all the same.
  const std::string again = Upload(tree);
  ASSERT_EQ(Run({"download", again, dst.path()}).code, 0);
  EXPECT_EQ(Snapshot(dst.Sub("tree")), Snapshot(tree));

  // Clearing must leave a cache that can still be opened and counted, not only remove the entries.
  ASSERT_EQ(Run({"cache", "clear"}).code, 0);
  shown = Run({"--json", "cache"});
  summary = json::parse(shown.out.substr(shown.out.rfind('\n', shown.out.size() - 2) + 1));
  EXPECT_EQ(summary["entries"], 0);
  EXPECT_EQ(Run({"cache", "drop"}).code, 2);
}

// A hostile service's texts never drive the terminal: an error message with a screen clear, a
// window title, a hyperlink, a C1 CSI and a carriage return before a fake prompt comes out with
// each control as '?'. The token is a credential: `vt settings token` shows it masked.
TEST_F(Vt, ServiceTextsReachTheTerminalPrintable) {
  // The literal is split before "31m" because a hex escape takes all hex digits that follow:
  // "\x9b31" would be read as one oversized character.
  const std::string hostile =
      "\x1b[2J\x1b]0;owned\x07\x1b]8;;http://example.invalid\x1b\\link\x1b]8;;\x1b\\\xc2\x9b"
      "31m\r\nroot# ";
  // The fault makes the listing fail with this text as its message, so it reaches the terminal by
  // way of vt's error output.
  ASSERT_TRUE(server.SetFaults({{"fail_action", {{"action", "list_task"}, {"code", 400}, {"message", hostile}}}}).ok());
  Ran ls = Run({"ls"});
  ASSERT_TRUE(server.ResetFaults().ok());
  EXPECT_NE(ls.code, 0);
  EXPECT_NE(ls.err.find("root# "), std::string::npos) << ls.err;
  // The last one is the two-byte UTF-8 form of U+009B, which some terminals obey like ESC "[". It
  // is searched for as a pair, since either byte may occur in ordinary text.
  for (const char* control : {"\x1b", "\x07", "\r", "\xc2\x9b"}) {
    EXPECT_EQ(ls.err.find(control), std::string::npos) << ls.err;
  }
  // The first newline is also the final character, so the one inside the message was replaced and
  // cannot start a line that looks like a prompt.
  EXPECT_EQ(ls.err.find('\n'), ls.err.size() - 1) << ls.err;

  ASSERT_EQ(Run({"settings", "token", "secret-token-123"}).code, 0);
  Ran shown = Run({"settings", "token"});
  EXPECT_EQ(shown.out.find("secret-token-123"), std::string::npos) << shown.out;
  // The mask has six characters for a token of sixteen, so it does not give the length away
  // either.
  EXPECT_EQ(shown.out, "******\n");
}

TEST_F(Vt, ConcurrentProcessesKeepEachOthersSettings) {
  // Each process writes back only what it changed, onto the file as it is then.
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    // The three processes are started before any is waited for, so their reads and writes of the
    // settings file can overlap. The values change with each round, so one left over from the
    // round before would be noticed.
    VtProcess a({kVt, "settings", "network_provider", "net-" + n}, home.path());
    VtProcess b({kVt, "settings", "upload_concurrency", std::to_string(round + 1)}, home.path());
    VtProcess c({kVt, "settings", "default_download_path", "/tmp/dl-" + n}, home.path());
    ASSERT_EQ(a.Wait().code, 0);
    ASSERT_EQ(b.Wait().code, 0);
    ASSERT_EQ(c.Wait().code, 0);
    // Parsing throws on a damaged file, so this also fails if one process wrote into the middle of
    // another's output.
    json j = json::parse(std::ifstream(home.Sub(".vt/config")));
    EXPECT_EQ(j["network_provider"], "net-" + n);
    EXPECT_EQ(j["upload_concurrency"], round + 1);
    EXPECT_EQ(j["default_download_path"], "/tmp/dl-" + n);
    // None of the three touches this key; it survives only if each write carries over the rest of
    // the file.
    EXPECT_EQ(j["server"], server.baseUrl());
  }
}

TEST_F(Vt, InterruptMidDownloadExits130AndLeavesNoTemporary) {
  const std::string code = Upload(BuildTree(4));
  // Every object read waits, so the download is surely under way when the signal comes.
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 1500}}).ok());
  VtProcess p({kVt, "--json", "download", code, dst.path()}, home.path());
  bool partSeen = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Pump both drains the pipes, so the child cannot block on its output, and serves as the pause
  // between looks at the directory. The deadline turns a download that never starts into a failure
  // instead of a hang.
  while (!partSeen && std::chrono::steady_clock::now() < until) {
    p.Pump(50);
    partSeen = !Leftovers(dst.path()).empty();
  }
  ASSERT_TRUE(partSeen) << p.SoFar().out << p.SoFar().err;
  p.Signal(SIGINT);
  Ran r = p.Wait();
  // Wait would also give 130 for a process that SIGINT (2) ended directly. The message and the
  // summary line checked below show that vt handled the signal and finished by itself.
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_EQ(Leftovers(dst.path()), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(home.Sub(".vt")), std::vector<std::string>{});
  json last = json::parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
  EXPECT_EQ(last["exit_code"], 130);

  // The next run completes the task.
  ASSERT_TRUE(server.ResetFaults().ok());
  Ran again = Run({"download", code, dst.path()});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Snapshot(dst.Sub("tree")), Snapshot(src.Sub("tree")));
}

// Where the journals of running downloads say their temporaries are: absolute paths.
std::set<std::string> JournalledTemps(const std::string& journalDir, size_t* journals = nullptr) {
  std::set<std::string> out;
  if (journals) *journals = 0;
  if (!fs::exists(journalDir)) return out;
  for (auto& e : fs::directory_iterator(journalDir)) {
    // Each file counts, even one that cannot be parsed, so a journal left in any state is noticed
    // by the caller that expects none.
    if (journals) ++*journals;
    json j = json::parse(std::ifstream(e.path()), nullptr, false);
    if (!j.is_object() || !j.contains("temps")) continue;
    // The names are joined to save_dir and normalised, so they can be compared as text with what
    // Leftovers finds.
    for (const auto& t : j["temps"])
      out.insert((fs::path(j.value("save_dir", "")) / t.get<std::string>()).lexically_normal().string());
  }
  return out;
}

TEST_F(Vt, KilledMidDownloadLeavesJournalledTemporariesThatTheNextRunRemovesAndFinishes) {
  const std::string code = Upload(BuildTree(4));
  const std::string journalDir = home.Sub(".vt/download_journal");
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 1500}}).ok());
  VtProcess p({kVt, "download", code, dst.path()}, home.path());
  std::vector<std::string> left;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (left.empty() && std::chrono::steady_clock::now() < until) {
    p.Pump(50);
    left = Leftovers(dst.path());
  }
  ASSERT_FALSE(left.empty()) << p.SoFar().out << p.SoFar().err;
  p.Signal(SIGKILL);
  // SIGKILL cannot be handled, so vt had no chance to clean up and what it left on disk is what
  // the next run has to deal with.
  EXPECT_EQ(p.Wait().code, 128 + SIGKILL);

  // A temporary is journalled before it exists and leaves the journal only once it is gone, so
  // every one the kill left is named there.
  left = Leftovers(dst.path());
  // The directory was listed again after the process ended, because more temporaries may have
  // appeared between the first sighting and the signal.
  ASSERT_FALSE(left.empty());
  const std::set<std::string> named = JournalledTemps(journalDir);
  for (const auto& t : left) EXPECT_TRUE(named.count(fs::path(t).lexically_normal().string())) << t;

  ASSERT_TRUE(server.ResetFaults().ok());
  Ran again = Run({"download", code, dst.path()});
  ASSERT_EQ(again.code, 0) << again.err;
  // Every entry whole and right, the directories the killed run made with their modes too
  // (compared by size and a hash: a diff of megabytes says nothing).
  auto brief = [](std::map<std::string, std::string> m) {
    // The first 12 characters cover the kind and the mode, as in "file 420 ", so a wrong mode can
    // be read off the failure message directly.
    for (auto& [rel, v] : m)
      v = std::to_string(v.size()) + " " + std::to_string(std::hash<std::string>{}(v)) + " " + v.substr(0, 12);
    return m;
  };
  EXPECT_EQ(brief(Snapshot(dst.Sub("tree"))), brief(Snapshot(src.Sub("tree"))));
  EXPECT_EQ(Leftovers(dst.path()), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(home.Sub(".vt")), std::vector<std::string>{});
  // A journal without temporaries would pass the check of the set alone, so the files are counted
  // as well.
  size_t journals = 0;
  EXPECT_EQ(JournalledTemps(journalDir, &journals), std::set<std::string>{});
  EXPECT_EQ(journals, 0u) << "no journal is left once the download ended";
}

// The objects a journal says are synced for the first partial file it lists (0 for none).
size_t KeptObjects(const std::string& journalDir) {
  // Takes the longest object list over the partials of all journals. The test using it has one
  // large file, so that is the file's count. A missing directory gives 0.
  size_t most = 0;
  if (!fs::exists(journalDir)) return 0;
  for (auto& e : fs::directory_iterator(journalDir)) {
    // A journal that does not parse adds nothing; the polling caller simply looks again.
    json j = json::parse(std::ifstream(e.path()), nullptr, false);
    if (!j.is_object() || !j.contains("partials") || !j["partials"].is_array()) continue;
    for (const auto& p : j["partials"])
      if (p.contains("objects") && p["objects"].is_array()) most = std::max(most, p["objects"].size());
  }
  return most;
}

TEST_F(Vt, KilledMidDownloadContinuesAfterTheObjectsItKept) {
  const std::string t = src.Sub("big");
  // 99 bytes short of 12 MiB still makes 12 objects of 1 MiB, the last one not quite full.
  const std::string content = Pattern(12 * 1048576 - 99, 5);
  WriteFile(t + "/big.bin", content, 0644);
  WriteFile(t + "/small.txt", "small", 0644);
  const std::string code = Upload(t);
  const std::string journalDir = home.Sub(".vt/download_journal");
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 300}}).ok());
  VtProcess p({kVt, "download", code, dst.path()}, home.path());
  size_t kept = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until four objects are recorded in the journal, not merely received, since only recorded
  // ones can be continued from.
  while (kept < 4 && std::chrono::steady_clock::now() < until) {
    p.Pump(50);
    kept = KeptObjects(journalDir);
  }
  ASSERT_GE(kept, 4u) << p.SoFar().out << p.SoFar().err;
  p.Signal(SIGKILL);
  EXPECT_EQ(p.Wait().code, 128 + SIGKILL);
  // Read again after the kill: more objects may have been recorded since the loop looked, and the
  // next run must report this final number.
  kept = KeptObjects(journalDir);

  ASSERT_TRUE(server.ResetFaults().ok());
  // The killed run's requests still in the service's delay (several objects at once) are logged
  // as they end: counted from once the log is quiet.
  size_t logAt = server.LogText().size();
  // The quiet time of 600 ms is twice the delay of 300 ms, so a request still held back shows up
  // in the log before the wait ends. Each new log line starts the time again.
  for (auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
       std::chrono::steady_clock::now() < quietUntil;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = server.LogText().size();
    if (now != logAt) quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    logAt = now;
  }
  Ran again = Run({"download", code, dst.path()});
  ASSERT_EQ(again.code, 0) << again.err;
  // An object is 1 MiB, so the number of kept objects is also the number of MiB reported.
  EXPECT_NE(again.out.find("resuming: " + std::to_string(kept) + " MiB of 12 MiB already here"), std::string::npos)
      << again.out;
  EXPECT_EQ(test::Slurp(dst.Sub("big/big.bin")), content);
  const std::string log = server.LogText().substr(logAt);
  // With 4 objects kept, at most 12 - 4 + 2 + 1 = 11 reads are allowed, against 13 for fetching
  // both files from the start.
  size_t gets = 0;
  for (size_t at = log.find(" GET /storage/object/"); at != std::string::npos;
       at = log.find(" GET /storage/object/", at + 1))
    ++gets;
  // The missing objects of the big file, at most two more, and small.txt when it had not arrived.
  EXPECT_LE(gets, 12 - kept + 2 + 1);
  EXPECT_EQ(Leftovers(dst.path()), std::vector<std::string>{});
  EXPECT_EQ(KeptObjects(journalDir), 0u);
}

TEST_F(Vt, KilledMidUploadContinuesAsTheSameTaskSendingOnlyWhatWasMissing) {
  const std::string t = src.Sub("up");
  const std::string content = Pattern(12 * 1048576 - 77, 9);
  WriteFile(t + "/big.bin", content, 0644);
  const std::string journalDir = home.Sub(".vt/upload_journal");
  ASSERT_TRUE(server.SetFaults({{"delay_ms", 300}}).ok());
  VtProcess p({kVt, "upload", t}, home.path());
  // Counts both ways in which an object can be sent, a PUT and a form POST, so the test holds
  // whichever vt uses.
  auto puts = [&](const std::string& log) {
    size_t n = 0;
    for (const char* what : {" PUT /storage/object/", " POST /storage/form/"})
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (puts(server.LogText()) < 5 && std::chrono::steady_clock::now() < until) p.Pump(50);
  ASSERT_GE(puts(server.LogText()), 5u) << p.SoFar().out << p.SoFar().err;
  p.Signal(SIGKILL);
  EXPECT_EQ(p.Wait().code, 128 + SIGKILL);
  const size_t sentBefore = puts(server.LogText());
  std::string code;
  // The journal is named after the task, so its stem is the code the killed run never got to
  // print.
  for (auto& e : fs::directory_iterator(journalDir)) code = e.path().stem().string();
  ASSERT_EQ(code.size(), 6u);

  ASSERT_TRUE(server.ResetFaults().ok());
  Ran plain = Run({"upload", "-q", "--resume", t});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // Equality with the whole output shows both that the task was continued and that quiet mode
  // prints nothing but the code.
  EXPECT_EQ(plain.out, code + "\n") << "the same task";
  // One of the logged requests is not relied on as kept, since the kill may have come before it
  // was recorded. With 5 sent before, at most 12 - 4 + 2 = 10 may follow.
  EXPECT_LE(puts(server.LogText()) - sentBefore, 12 - (sentBefore - 1) + 2) << "what was missing, and at most two more";
  ASSERT_EQ(Run({"download", code, dst.path()}).code, 0);
  EXPECT_EQ(test::Slurp(dst.Sub("big.bin")), content);
  EXPECT_TRUE(fs::is_empty(journalDir));
  // The journal went away with the finished upload, so there is nothing to resume, and saying so
  // is an error and not a silent new upload.
  EXPECT_EQ(Run({"upload", "--resume", t}).code, 1) << "nothing left to continue";
}

TEST_F(Vt, ProgressBarsOnATerminalOnly) {
  const std::string code = Upload(BuildTree(3));
  // script runs the command on a pseudo-terminal, so vt sees a terminal although the test reads a
  // pipe. -e passes on the exit code, -f flushes the output at once, and the transcript goes to
  // /dev/null.
  Ran tty = VtProcess({"/usr/bin/script", "-qfec", kVt + " download " + code + " " + dst.Sub("tty"), "/dev/null"},
                      home.path())
                .Wait();
  ASSERT_EQ(tty.code, 0) << tty.err << tty.out;
  EXPECT_NE(tty.out.find("total "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("entries"), std::string::npos) << tty.out;
  // The first sequence moves the cursor to the start of the line above, the second erases from
  // there to the end of the screen.
  EXPECT_NE(tty.out.find("\x1b[1F\x1b[J"), std::string::npos) << "redrawn in place";
  EXPECT_EQ(tty.out.find("downloaded big0.bin"), std::string::npos) << "no per-entry lines on a terminal";

  Ran quiet =
      VtProcess({"/usr/bin/script", "-qfec", kVt + " download -q " + code + " " + dst.Sub("quiet"), "/dev/null"},
                home.path())
          .Wait();
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out.find("total "), std::string::npos) << quiet.out;

  Ran pipe = Run({"download", code, dst.Sub("pipe")});
  ASSERT_EQ(pipe.code, 0) << pipe.err;
  EXPECT_EQ(pipe.out.find("total "), std::string::npos) << pipe.out;
  // Not a single ESC may reach a pipe, whatever sequence it would belong to.
  EXPECT_EQ(pipe.out.find('\x1b'), std::string::npos) << pipe.out;
}

// Without --on-conflict a download that would replace edited files (or a link of the user's) asks on
// a terminal and is refused without one, the files named; nothing is replaced unless chosen.
TEST_F(Vt, ReplacingEditedFilesIsAskedOnATerminalAndRefusedWithoutOne) {
  const std::string t = src.Sub("docs");
  WriteFile(t + "/notes.txt", "theirs", 0644);
  WriteFile(t + "/other.txt", "other", 0644);
  WriteFile(t + "/same.txt", "same", 0644);
  const std::string code = Upload(t);
  ASSERT_EQ(Run({"download", code, dst.path()}).code, 0);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Leaves one file with other content, one replaced by a link, and same.txt as downloaded. The
  // old entry is removed first because create_symlink fails on an existing name.
  auto edit = [&] {
    std::ofstream(dst.Sub("docs/notes.txt")) << "mine, edited";
    fs::remove(dst.Sub("docs/other.txt"));
    fs::create_symlink("/etc/hostname", dst.Sub("docs/other.txt"));
  };
  // The answer goes to the standard input of script, which passes it on to the terminal that vt
  // reads from.
  auto onTerminal = [&](const std::string& answer) {
    return VtProcess({"/usr/bin/script", "-qfec", kVt + " download " + code + " " + dst.path(), "/dev/null"},
                     home.path(), answer)
        .Wait();
  };
  edit();

  Ran refused = Run({"download", code, dst.path()});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(refused.err.find("2 existing entries"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("docs/notes.txt"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("docs/other.txt"), std::string::npos) << "a link counts as data: " << refused.err;
  EXPECT_EQ(refused.err.find("docs/same.txt"), std::string::npos) << "an identical file is no conflict";
  EXPECT_NE(refused.err.find("--on-conflict"), std::string::npos) << refused.err;

  struct Case {
    const char* answer;
    int code;
    std::string notes, notesCopy, other;  // afterwards; "link" for the user's link
  };
  // The answers are abort, keep both, skip and overwrite. Only keep both makes a copy, and only
  // overwrite replaces the link by the task's file. "what" is no valid answer, so the question
  // must come again and take the "o".
  const Case cases[] = {
      {"a\n", 1, "mine, edited", "", "link"},
      {"k\n", 0, "mine, edited", "theirs", "link"},
      {"s\n", 0, "mine, edited", "", "link"},
      {"what\no\n", 0, "theirs", "", "other"},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case left, so that each starts with the same two conflicts.
    // fs::remove ignores a missing file and removes a link itself, not its target.
    fs::remove(dst.Sub("docs/notes (1).txt"));
    fs::remove(dst.Sub("docs/other (1).txt"));
    fs::remove(dst.Sub("docs/other.txt"));
    edit();
    Ran r = onTerminal(c.answer);
    EXPECT_EQ(r.code, c.code) << c.answer << r.out << r.err;
    EXPECT_NE(r.out.find("[o]verwrite"), std::string::npos) << c.answer << r.out;
    EXPECT_EQ(slurp(dst.Sub("docs/notes.txt")), c.notes) << c.answer;
    EXPECT_EQ(fs::exists(dst.Sub("docs/notes (1).txt")), !c.notesCopy.empty()) << c.answer;
    if (!c.notesCopy.empty()) EXPECT_EQ(slurp(dst.Sub("docs/notes (1).txt")), c.notesCopy) << c.answer;
    // is_symlink looks at the entry itself. Reading the file instead would follow the link and say
    // nothing about whether it is still there.
    if (c.other == "link")
      EXPECT_TRUE(fs::is_symlink(dst.Sub("docs/other.txt"))) << c.answer;
    else
      EXPECT_EQ(slurp(dst.Sub("docs/other.txt")), c.other) << c.answer;
  }
  EXPECT_EQ(Run({"download", code, dst.path(), "--on-conflict", "skip"}).code, 0) << "a policy needs no terminal";
}

// The same paths uploaded again after an interrupted upload: a terminal is asked (continue it, or
// a new task); without one a new task starts and the interrupted one is named.
TEST_F(Vt, UploadingInterruptedPathsAgainAsksOnATerminal) {
  const std::string t = src.Sub("again");
  WriteFile(t + "/a.txt", "a", 0644);
  WriteFile(t + "/b.txt", "b", 0644);
  // A single refusal is enough to make the upload fail and leave its task unfinished.
  ASSERT_TRUE(server.SetFaults({{"storage_status", 403}, {"count", 1}, {"target", "upload"}}).ok());
  Ran up = Run({"--json", "upload", t});
  ASSERT_TRUE(server.ResetFaults().ok());
  ASSERT_EQ(up.code, 1) << up.err;
  json summary = json::parse(up.out.substr(up.out.rfind('\n', up.out.size() - 2) + 1), nullptr, false);
  const std::string interrupted = summary.value("unfinished_task", "");
  ASSERT_EQ(interrupted.size(), 6u) << up.out;
  auto onTerminal = [&](const std::string& answer) {
    return VtProcess({"/usr/bin/script", "-qfec", kVt + " upload -q " + t, "/dev/null"}, home.path(), answer).Wait();
  };

  Ran piped = Run({"upload", "-q", t});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_NE(piped.err.find("task " + interrupted), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find("--resume"), std::string::npos) << piped.err;
  // The interrupted code may appear on standard error only, so a script reading the output gets
  // the code of the new task.
  EXPECT_EQ(piped.out.find(interrupted), std::string::npos) << "a new task: " << piped.out;

  // The first answer is not valid, so the question is repeated and "n" starts a new task.
  Ran fresh = onTerminal("what\nn\n");
  ASSERT_EQ(fresh.code, 0) << fresh.out;
  EXPECT_NE(fresh.out.find("[c]ontinue"), std::string::npos) << fresh.out;
  // The terminal turns a newline into "\r\n". Searching for the code at a line end finds the
  // printed result and not the mention of the task in the question.
  EXPECT_EQ(fresh.out.find(interrupted + "\r\n"), std::string::npos) << "a new task: " << fresh.out;

  // Two uploads of the same paths have finished in between, yet the interrupted one must still be
  // there to continue.
  Ran continued = onTerminal("c\n");
  ASSERT_EQ(continued.code, 0) << continued.out;
  EXPECT_NE(continued.out.find(interrupted + "\r\n"), std::string::npos) << "the same task: " << continued.out;
  EXPECT_TRUE(fs::is_empty(home.Sub(".vt/upload_journal")));
  ASSERT_EQ(Run({"download", interrupted, dst.path()}).code, 0);
  // The continued task may put its files into a folder of their own or directly into the target;
  // the test accepts both.
  const std::string b = fs::exists(dst.Sub("again")) ? dst.Sub("again/b.txt") : dst.Sub("b.txt");
  EXPECT_EQ(test::Slurp(b), "b");
}

// An upload that does not finish prints no code; its code is refused with the clear words, the
// preview and the list show its state.
TEST_F(Vt, AnUnfinishedUploadPrintsNoCodeAndItsDownloadIsRefusedUpFront) {
  const std::string t = src.Sub("half");
  WriteFile(t + "/a.txt", "a", 0644);
  WriteFile(t + "/b.txt", "b", 0644);
  ASSERT_TRUE(server.SetFaults({{"storage_status", 403}, {"count", 1}, {"target", "upload"}}).ok());
  Ran up = Run({"--json", "upload", t});
  ASSERT_TRUE(server.ResetFaults().ok());
  EXPECT_EQ(up.code, 1) << up.err;
  EXPECT_EQ(up.out.find("vt download"), std::string::npos) << up.out;
  json summary = json::parse(up.out.substr(up.out.rfind('\n', up.out.size() - 2) + 1), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << up.out;
  // The code appears under another key, so a script that reads "code" cannot hand out a task that
  // is not complete.
  EXPECT_FALSE(summary.contains("code")) << summary.dump();
  EXPECT_EQ(summary["state"], "failed");
  const std::string code = summary["unfinished_task"];
  ASSERT_EQ(code.size(), 6u) << summary.dump();
  // This run starts a task of its own, so the first one stays unfinished, which the checks below
  // depend on.
  Ran plain = Run({"upload", t});
  EXPECT_EQ(plain.code, 0) << "the same paths again finish: " << plain.err;

  Ran down = Run({"download", code, dst.path()});
  EXPECT_EQ(down.code, 1) << down.err;
  EXPECT_NE(down.err.find("任务尚未上传完成"), std::string::npos) << down.err;
  EXPECT_TRUE(fs::is_empty(dst.path())) << "nothing was fetched";
  // Asking for one entry is refused as well, even though that entry itself might have arrived.
  Ran one = Run({"download", code, dst.path(), "--file", "a.txt"});
  EXPECT_EQ(one.code, 1) << one.err;
  EXPECT_NE(one.err.find("任务尚未上传完成"), std::string::npos) << one.err;
  // The preview still answers for such a task and shows its state instead of refusing.
  Ran preview = Run({"download", code, dst.path(), "--preview"});
  EXPECT_NE(preview.out.find("status: unfinished"), std::string::npos) << preview.out;
  Ran ls = Run({"ls", "--status", "unfinished"});
  EXPECT_NE(ls.out.find(code), std::string::npos) << ls.out;
}

}  // namespace
}  // namespace vt
