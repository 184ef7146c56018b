/*
 * Reads settings from the environment, process memory from /proc and object paths from disk; the
 * sampler thread polls ProcStatusKiB until Stop ends and joins it.
 */
#include "tests/proof/proof_util.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vt::test {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  // Text that is not a number, zero and negatives all give 1.
  return std::max(1, std::atoi(v));
}

int64_t ProcStatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string k = key;
  while (std::getline(in, line)) {
    // The key must start the line; atoll skips the blanks and stops before the unit.
    if (line.rfind(k, 0) == 0) return std::atoll(line.c_str() + k.size());
  }
  return 0;
}

std::vector<std::string> StoredObjectPaths(const std::string& dataDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir + "/objects", ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

RssWatch::RssWatch(pid_t pid) : pid_(pid) {
  thread_ = std::thread([this] {
    while (!stop_) {
      peak_ = std::max<int64_t>(peak_, ProcStatusKiB(pid_, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

int64_t RssWatch::Stop() {
  stop_ = true;
  // The destructor calls Stop again, and a thread already joined must not be joined twice.
  if (thread_.joinable()) thread_.join();
  return peak_;
}

}  // namespace vt::test
