// What the proof runs share: settings from the environment, a process's memory from /proc and
// a sampler of it, and the object files under a data directory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

int EnvInt(const char* name, int fallback);
// A "VmRSS:"-style line of /proc/<pid>/status in KiB (0 when unreadable).
int64_t ProcStatusKiB(pid_t pid, const char* key);
std::vector<std::string> StoredObjectPaths(const std::string& dataDir);

// Samples a process's resident memory every 50 ms until Stop(), which returns the largest.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid);
  ~RssWatch() { Stop(); }
  int64_t Stop();

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

}  // namespace vt::test
