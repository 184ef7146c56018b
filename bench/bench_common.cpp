/*
 * Supplies the measuring tools of the benchmarks: reproducible pseudo-random files, child
 * processes started with posix_spawn, and CPU times taken from /proc or wait4. StartServer fills a
 * Server once the child has printed its address, and the Server's destructor ends and reaps it.
 * RcloneCopy looks for the program, picks a port, starts a WebDAV server, waits until it answers
 * and times a copy; RcloneLine turns that result into text. The argument strings must stay alive
 * and unmoved until a spawn call returns, because argv points into them.
 */
#include "bench/bench_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

// POSIX leaves this declaration to the program; passing it on gives children the same environment.
extern char** environ;

namespace bench {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A xorshift generator: the state must not be zero, since zero maps to itself. The state is
// carried over between calls, so successive buffers continue one sequence instead of repeating.
void FillRandom(char* buf, size_t n, uint64_t& state) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(buf + i, &state, 8);
  }
  for (; i < n; ++i) buf[i] = static_cast<char>(state >> (i % 8));
}

bool WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(4 << 20);
  // Multiplying by a large odd number moves neighbouring seeds far apart, and the + 1 lets seed 0
  // start from 1 instead of the stuck state 0.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  int64_t left = size;
  while (left > 0) {
    // The buffer holds 4 MiB, so a 10 MiB file is written as 4, 4 and 2 MiB, each filled anew.
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    FillRandom(buf.data(), n, state);
    // A short write counts as failure and is not resumed.
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    left -= static_cast<int64_t>(n);
  }
  // The result of close() matters, as some file systems report a delayed write error only there.
  return ::close(fd) == 0;
}

Server::~Server() {
  // The test also matters for -1, with which kill() would signal every process the user may
  // signal.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
}

// Succeeds once the child has announced its address. If that does not come, false is returned with
// s.pid still set, and the Server's destructor cleans up.
bool StartServer(const std::string& binary, const std::string& dataDir, Server& s) {
  // Port 0 lets the kernel choose, so the real port has to be read from the child's output.
  std::vector<std::string> args = {binary,   "--listen",   "127.0.0.1:0",
                                   "--data", dataDir,      "--pbkdf2-iterations",
                                   "1000",   "--log-file", dataDir + "/requests.log"};
  // Further flags for the service, e.g. "--db postgresql://... --object-store s3://..."
  // (values without spaces).
  if (const char* extra = std::getenv("VT_BENCH_SERVER_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made by dup2 on standard output
  // does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // Taken after the last push_back, which could have moved the strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&s.pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    s.pid = -1;
    return false;
  }
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waits in slices of 200 ms so that the deadline is checked even when the child stays silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file shows that the child has closed its output; it can arrive because the parent
    // closed its own write end above.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  auto at = line.find("listening on ");
  if (at == std::string::npos) return false;
  // 13 is the length of "listening on ", so the address is what follows up to the newline.
  s.baseUrl = line.substr(at + 13, line.find('\n', at) - at - 13);
  return true;
}

// The process must still exist or be unreaped; otherwise its /proc entry is gone and the result is
// 0.
double ProcessCpu(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may itself contain spaces and parentheses, so the fields are counted from the
  // last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double TimeMd5sum(const std::vector<std::string>& files, double* cpuSeconds) {
  *cpuSeconds = 0;
  // One md5sum process over all files (argument lists of 500 to stay within limits).
  auto t0 = Clock::now();
  // The groups run one after another: 1200 files take three processes, with 500, 500 and 200
  // names.
  for (size_t i = 0; i < files.size(); i += 500) {
    std::vector<std::string> args = {"md5sum"};
    for (size_t k = i; k < std::min(files.size(), i + 500); ++k) args.push_back(files[k]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "md5sum", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    // wait4() reports the usage of this one child, so the sums are not mixed with those of other
    // children.
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    *cpuSeconds += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return Seconds(t0, Clock::now());
}

namespace {

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Binding to port 0 makes the kernel pick a port, which getsockname() then reads back; -1 if
// either step fails.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Makes a new socket per attempt, as one whose connect failed cannot be portably reused.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Takes the strings by value, which gives posix_spawnp the writable pointers it wants. The caller
// must reap the returned process.
pid_t SpawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

RcloneRun RcloneCopy(const std::string& servedDir, const std::string& local, bool upload) {
  RcloneRun r;
  if (!OnPath("rclone")) {
    r.error = "rclone is not on PATH";
    return r;
  }
  const int port = FreeLoopbackPort();
  if (port <= 0) {
    r.error = "no free port";
    return r;
  }
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  // No configuration file: the remote is given on the command line.
  pid_t serve = SpawnQuiet({"rclone", "--config", "", "serve", "webdav", servedDir, "--addr", addr});
  if (serve <= 0) {
    r.error = "cannot start rclone serve webdav";
    return r;
  }
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!Accepts(port) && Clock::now() < deadline) ::usleep(20000);
  // An rclone remote defined on the spot by its type; its address comes from --webdav-url.
  const std::string remote = ":webdav:";
  const std::string url = "http://" + addr;
  std::vector<std::string> args = {
      "rclone", "--config",    "", "copy", upload ? local : remote, upload ? remote : local, "--webdav-url",
      url,      "--transfers", "5"};
  double serve0 = ProcessCpu(serve);
  auto t0 = Clock::now();
  pid_t copy = SpawnQuiet(args);
  int st = -1;
  rusage ru{};
  if (copy > 0) ::wait4(copy, &st, 0, &ru);
  r.wall = Seconds(t0, Clock::now());
  // A difference, so the server's start-up is left out. It must be read before the server is
  // stopped and reaped.
  r.serveCpu = ProcessCpu(serve) - serve0;
  r.copyCpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  ::kill(serve, SIGTERM);
  int sst = 0;
  ::waitpid(serve, &sst, 0);
  r.ran = copy > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!r.ran)
    r.error = copy > 0 ? fmt::format("rclone copy ended with status {}", WIFEXITED(st) ? WEXITSTATUS(st) : -1)
                       : "cannot start rclone copy";
  return r;
}

std::string RcloneLine(const RcloneRun& r, double ownWall, int files) {
  // The text must match the one RcloneCopy sets, since it tells a missing program from a failed
  // run.
  if (!r.ran) return r.error == "rclone is not on PATH" ? "" : "    rclone: " + r.error + "\n";
  std::string rate = files > 1 ? fmt::format(", {:.0f} files/s", files / r.wall) : "";
  // The ratio is own time over rclone's: 3 s against 4 s prints 0.75, so below 1 this program was
  // faster.
  return fmt::format(
      "    rclone (webdav on 127.0.0.1, --transfers 5, sizes only): {:.2f} s{}; this program / rclone = {:.2f}\n"
      "    CPU: rclone copy {:.2f} s, rclone serve {:.2f} s\n",
      r.wall, rate, ownWall / r.wall, r.copyCpu, r.serveCpu);
}

}  // namespace bench
