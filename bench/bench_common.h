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
bool StartServer(const std::string& binary, const std::string& dataDir, Server& s);

// User + system CPU seconds a process has used so far (from /proc).
double ProcessCpu(pid_t pid);

// Wall seconds of md5sum over the files; their CPU seconds go to *cpuSeconds.
double TimeMd5sum(const std::vector<std::string>& files, double* cpuSeconds);

// The same data through rclone, for comparison: `rclone serve webdav` on a free loopback port
// over `servedDir`, and `rclone copy --transfers 5` between it and `local` (to the WebDAV side
// when `upload`, else from it into the directory `local`). rclone checks sizes only (WebDAV has
// no hashes). `ran` is false when rclone is not on PATH or failed (`error` says why).
struct RcloneRun {
  bool ran = false;
  double wall = 0;      // of the copy
  double copyCpu = 0;   // CPU seconds of the copying process
  double serveCpu = 0;  // and of the WebDAV server during the copy
  std::string error;
};
RcloneRun RcloneCopy(const std::string& servedDir, const std::string& local, bool upload);
// The line a benchmark prints beside its own figures ("" when rclone did not run and is not
// installed; a note when it failed).
std::string RcloneLine(const RcloneRun& r, double ownWall, int files);

}  // namespace bench
