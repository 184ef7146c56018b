// What both benchmark programs need: random data files, a vantor-server of their own on 127.0.0.1,
// the CPU time of a process, and one md5sum pass over the same data for comparison.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b);

// Distinct content everywhere, so that no shard, object or file is recognised as already stored.
bool WriteRandomFile(const std::string& path, int64_t size, uint64_t seed);

// A vantor-server child on a free loopback port; stopped (SIGTERM, reaped) on destruction.
struct Server {
  pid_t pid = -1;
  std::string baseUrl;
  ~Server();
};
// `publicUrl` (when not empty) is the service's --public-url: the base of the storage URLs it
// hands out, so that object bytes take the same way as the service calls.
bool StartServer(const std::string& binary, const std::string& dataDir, Server& s, const std::string& publicUrl = "");

// A TCP relay on 127.0.0.1 that stands in for a link with a round trip: every chunk read from
// one side is written to the other side half the round trip later, in both directions, with no
// limit on bandwidth (at most 64 MiB waiting per direction). It runs in a child process of its
// own (its CPU is neither side's), listening from Listen() on and relaying from Start() on;
// stopped (SIGTERM, reaped) on destruction.
class Relay {
 public:
  Relay() = default;
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Opens the listening socket on a free loopback port; false when it cannot.
  bool Listen();
  int port() const { return port_; }
  std::string url() const;
  // Relays every connection made to port() to 127.0.0.1:targetPort.
  bool Start(int targetPort, int rttMs);

 private:
  int listenFd_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The service the client talks to: the server alone, or the server behind a relay of `rttMs`
// (the server's --public-url then names the relay). `clientUrl` is where the client goes.
struct Service {
  Server server;
  Relay relay;
  std::string clientUrl;
};
bool StartService(const std::string& binary, const std::string& dataDir, int rttMs, Service& s);

// The port of an http://127.0.0.1:PORT URL (0 when it is not one).
int PortOf(const std::string& url);

// User + system CPU seconds a process has used so far (from /proc).
double ProcessCpu(pid_t pid);

// Wall seconds of md5sum over the files; their CPU seconds go to *cpuSeconds.
double TimeMd5sum(const std::vector<std::string>& files, double* cpuSeconds);

// The same data through rclone, for comparison: `rclone serve webdav` on a free loopback port
// over `servedDir` (behind a relay like the service's when rttMs > 0), and
// `rclone copy --transfers N` between it and `local` (to the WebDAV side when `upload`, else from
// it into the directory `local`). rclone checks sizes only (WebDAV has
// no hashes). `ran` is false when rclone is not on PATH or failed (`error` says why).
struct RcloneRun {
  bool ran = false;
  int transfers = 5;
  int rttMs = 0;
  double wall = 0;      // of the copy
  double copyCpu = 0;   // CPU seconds of the copying process
  double serveCpu = 0;  // and of the WebDAV server during the copy
  std::string error;
};
RcloneRun RcloneCopy(const std::string& servedDir, const std::string& local, bool upload, int transfers = 5,
                     int rttMs = 0);
// The line a benchmark prints beside its own figures ("" when rclone did not run and is not
// installed; a note when it failed).
std::string RcloneLine(const RcloneRun& r, double ownWall, int files);

}  // namespace bench
