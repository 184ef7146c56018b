/*
 * Generates the benchmarks' data, starts and stops the processes they measure, and reads CPU
 * times. StartService ties the parts together: with a delay it opens the relay's socket first, so
 * that the server can be told the relay's URL, and starts the relay once the server has reported
 * its port. The relay is a forked child that serves each connection with two DelayedPipe objects,
 * one per direction, each with one reading and one writing thread. RcloneCopy puts the same kind
 * of relay before a WebDAV server, so that both programs meet the same delay.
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

#include <netinet/tcp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace bench {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Xorshift generator, eight bytes per step. The state is passed by reference, so the next call
// goes on where this one stopped and the blocks of one file differ. A state of 0 would stay 0 for
// good. The last n % 8 bytes are cut from the final state without another step.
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
  // Multiplying by an odd constant keeps different seeds different modulo 2^64. The added 1 gives
  // seed 0 the state 1 instead of 0, which the generator could not leave.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  int64_t left = size;
  while (left > 0) {
    // The last block may be shorter: 5 MiB is written as 4 MiB and then 1 MiB. A size of 0 leaves
    // an empty file.
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    FillRandom(buf.data(), n, state);
    // A short write counts as failure too; the partly written file stays on disk.
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    left -= static_cast<int64_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  return ::close(fd) == 0;
}

Server::~Server() {
  // The test also keeps -1 away from kill, where it would mean every process this user may signal.
  // Whoever reaps the child earlier must set pid back to -1.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
}

bool StartServer(const std::string& binary, const std::string& dataDir, Server& s, const std::string& publicUrl) {
  // Port 0 lets the kernel choose a free port; the real one is read from the child's output below.
  std::vector<std::string> args = {binary,   "--listen",   "127.0.0.1:0",
                                   "--data", dataDir,      "--pbkdf2-iterations",
                                   "1000",   "--log-file", dataDir + "/requests.log"};
  if (!publicUrl.empty()) {
    args.push_back("--public-url");
    args.push_back(publicUrl);
  }
  // Further flags for the service, e.g. "--db postgresql://... --object-store s3://..."
  // (values without spaces).
  if (const char* extra = std::getenv("VT_BENCH_SERVER_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made by dup2 onto its standard
  // output does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn
  // has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&s.pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // The destructor must find no pid here, as the value is unspecified after a failed spawn.
    s.pid = -1;
    return false;
  }
  // The parent has closed its own write end, so a child that exits early shows up as end of file
  // instead of using up the 20 seconds.
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop look at the deadline even when the child prints
    // nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  auto at = line.find("listening on ");
  // The child may still be running here; s.pid is set, so the destructor of s stops it.
  if (at == std::string::npos) return false;
  s.baseUrl = line.substr(at + 13, line.find('\n', at) - at - 13);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The relay

namespace {

using Ms = std::chrono::milliseconds;

// One direction of one connection: a reader that stamps each chunk with the time it may leave,
// and a writer that sends it then.
class DelayedPipe {
 public:
  DelayedPipe(int from, int to, Ms delay) : from_(from), to_(to), delay_(delay) {}
  // Runs on its own thread until the source ends or fails, which are treated alike, or until Write
  // has given up.
  void Read() {
    std::vector<char> buf(256 << 10);
    while (true) {
      ssize_t n = ::read(from_, buf.data(), buf.size());
      std::unique_lock<std::mutex> lock(mu_);
      if (n <= 0) {
        chunks_.push_back({Clock::now() + delay_, {}});  // the end, after what came before it
        cv_.notify_all();
        return;
      }
      // Not reading while 64 MiB wait lets TCP slow the sender down. The limit is tested before
      // the chunk is added, so the queue can pass it by less than one buffer of 256 KiB.
      cv_.wait(lock, [&] { return waiting_ < (64u << 20) || broken_; });
      if (broken_) return;
      chunks_.push_back({Clock::now() + delay_, std::vector<char>(buf.begin(), buf.begin() + n)});
      waiting_ += static_cast<size_t>(n);
      cv_.notify_all();
    }
  }
  // Takes chunks in the order read, so their due times never go backwards. With a delay of 20 ms,
  // chunks read at 0 and 5 ms leave at 20 and 25 ms: the delay shifts the stream and does not add
  // up per chunk.
  void Write() {
    while (true) {
      Chunk c;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !chunks_.empty(); });
        c = std::move(chunks_.front());
        chunks_.pop_front();
        waiting_ -= c.bytes.size();
        // Wakes a reader held back by the 64 MiB limit.
        cv_.notify_all();
      }
      // The lock is released before the sleep, so the reader keeps stamping new chunks meanwhile.
      std::this_thread::sleep_until(c.due);
      // Read queues data only when n > 0, so an empty chunk can only be the end. Shutting down
      // just the write side passes the end on while the opposite direction keeps running.
      if (c.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      size_t done = 0;
      while (done < c.bytes.size()) {
        // A socket may take fewer bytes than offered, so the rest is offered again.
        ssize_t n = ::write(to_, c.bytes.data() + done, c.bytes.size() - done);
        if (n <= 0) {
          // The other side went: nothing more can be delivered either way.
          ::shutdown(from_, SHUT_RDWR);
          ::shutdown(to_, SHUT_RDWR);
          std::lock_guard<std::mutex> lock(mu_);
          // The shutdowns wake a reader blocked in read; this flag wakes one waiting for room in
          // the queue. Both are needed for the connection's threads to be joined.
          broken_ = true;
          cv_.notify_all();
          return;
        }
        done += static_cast<size_t>(n);
      }
    }
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the end of the stream
  };
  // Borrowed: both pipes of a connection use the same two descriptors, and the connection's thread
  // closes them.
  int from_, to_;
  Ms delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_;
  // Bytes held in chunks_; guarded by mu_ together with chunks_ and broken_.
  size_t waiting_ = 0;
  bool broken_ = false;
};

// Without this, Nagle's algorithm could hold small writes back and add to the delay being
// simulated.
void NoDelay(int fd) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The relay process: one thread pair per direction of each connection, until it is stopped.
[[noreturn]] void RunRelay(int listenFd, int targetPort, Ms oneWay) {
  while (true) {
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ConnectLoopback(targetPort);
    if (server < 0) {
      ::close(client);
      continue;
    }
    NoDelay(client);
    NoDelay(server);
    // The descriptors are captured by value because the accept loop moves on at once. This thread
    // does the fourth job, down.Write(), itself and closes the sockets only after the other three
    // have ended; closed earlier, a descriptor number could be reused by a new connection while a
    // thread still used it.
    std::thread([client, server, oneWay] {
      DelayedPipe up(client, server, oneWay), down(server, client, oneWay);
      std::thread t1([&] { up.Read(); }), t2([&] { up.Write(); }), t3([&] { down.Read(); });
      down.Write();
      t1.join();
      t2.join();
      t3.join();
      ::close(client);
      ::close(server);
    }).detach();
  }
}

}  // namespace

Relay::~Relay() {
  // Only the parent gets here: the child stays in RunRelay until the signal ends it.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool Relay::Listen() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so bind picks a free one and getsockname writes it back into the
  // address. On failure the socket stays in listenFd_ for the destructor to close.
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 512) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  return true;
}

std::string Relay::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Needs a successful Listen() first. Connections made between the two calls wait in the socket's
// backlog.
bool Relay::Start(int targetPort, int rttMs) {
  if (listenFd_ < 0 || targetPort <= 0) return false;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  // The child inherits the listening socket. It ignores SIGPIPE so that writing to a closed
  // connection returns an error, which DelayedPipe::Write handles, instead of ending the whole
  // relay. The halving is in whole milliseconds: 25 gives 12 each way.
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    RunRelay(listenFd_, targetPort, Ms(rttMs / 2));
  }
  return true;
}

int PortOf(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return 0;
  // atoi stops at the first character that is no digit, so ":8080/x" gives 8080, and a missing
  // number gives 0, which Relay::Start refuses.
  return std::atoi(url.c_str() + prefix.size());
}

bool StartService(const std::string& binary, const std::string& dataDir, int rttMs, Service& s) {
  if (rttMs <= 0) {
    if (!StartServer(binary, dataDir, s.server)) return false;
    s.clientUrl = s.server.baseUrl;
    return true;
  }
  // The order matters: the server needs the relay's URL on its command line, and the relay needs
  // the port the server prints after starting.
  if (!s.relay.Listen()) return false;
  if (!StartServer(binary, dataDir, s.server, s.relay.url())) return false;
  if (!s.relay.Start(PortOf(s.server.baseUrl), rttMs)) return false;
  s.clientUrl = s.relay.url();
  return true;
}

// Gives 0 when the process cannot be read, which includes one already reaped, so callers take the
// reading before they wait for the child.
double ProcessCpu(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  // The kernel counts in clock ticks: at 100 per second, 150 user and 50 system ticks are 2
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double TimeMd5sum(const std::vector<std::string>& files, double* cpuSeconds) {
  *cpuSeconds = 0;
  // One md5sum process over all files (argument lists of 500 to stay within limits).
  auto t0 = Clock::now();
  // 1200 files make three runs, of 500, 500 and 200, one after the other; their CPU times add up,
  // and the wall time includes starting each process.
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
    // A negative time tells the caller that md5sum could not be started.
    if (rc != 0) return -1;
    int st = 0;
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

// Binds to port 0 to learn a free number, then closes the socket so that another process can bind
// it. Returns -1 on failure.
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

// Readiness probe: a completed connect shows that something is listening; the connection is closed
// without sending a byte.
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

// Takes the arguments by value because argv needs writable strings that last until the spawn
// returns. The program is looked up on PATH; -1 means it could not be started.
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

RcloneRun RcloneCopy(const std::string& servedDir, const std::string& local, bool upload, int transfers, int rttMs) {
  RcloneRun r;
  r.transfers = transfers;
  r.rttMs = rttMs;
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
  // The port was chosen here, so readiness is found by connecting. After 20 seconds the copy is
  // tried regardless, and its exit status decides the result.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!Accepts(port) && Clock::now() < deadline) ::usleep(20000);
  const std::string remote = ":webdav:";
  std::string url = "http://" + addr;
  Relay relay;
  if (rttMs > 0) {
    if (!relay.Listen() || !relay.Start(port, rttMs)) {
      ::kill(serve, SIGTERM);
      int sst = 0;
      ::waitpid(serve, &sst, 0);
      r.error = "cannot start the relay";
      return r;
    }
    url = relay.url();
  }
  std::vector<std::string> args = {"rclone",
                                   "--config",
                                   "",
                                   "copy",
                                   upload ? local : remote,
                                   upload ? remote : local,
                                   "--webdav-url",
                                   url,
                                   "--transfers",
                                   std::to_string(transfers)};
  // Taken after startup, so that the difference covers the copy alone. The second reading must
  // come before the server is reaped.
  double serve0 = ProcessCpu(serve);
  auto t0 = Clock::now();
  pid_t copy = SpawnQuiet(args);
  // If the copy never started, wait4 is skipped, ru stays zero and the pid test below makes ran
  // false.
  int st = -1;
  rusage ru{};
  if (copy > 0) ::wait4(copy, &st, 0, &ru);
  r.wall = Seconds(t0, Clock::now());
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
  // The text must match the one RcloneCopy sets, or a missing rclone would be printed as a
  // failure.
  if (!r.ran) return r.error == "rclone is not on PATH" ? "" : "    rclone: " + r.error + "\n";
  // A rate is given only for several files. In the ratio below, 3 s here against 4 s for rclone
  // prints 0.75, so under 1 means this program was faster.
  std::string rate = files > 1 ? fmt::format(", {:.0f} files/s", files / r.wall) : "";
  std::string link = r.rttMs > 0 ? fmt::format(" behind a relay of {} ms round trip", r.rttMs) : "";
  return fmt::format(
      "    rclone (webdav on 127.0.0.1{}, --transfers {}, sizes only): {:.2f} s{}; this program / rclone = {:.2f}\n"
      "    CPU: rclone copy {:.2f} s, rclone serve {:.2f} s\n",
      link, r.transfers, r.wall, rate, ownWall / r.wall, r.copyCpu, r.serveCpu);
}

}  // namespace bench
