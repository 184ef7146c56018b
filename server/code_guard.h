// Lookups of other users' tasks by their six-digit code, limited per account and per address:
// a token bucket bounds their rate, and misses beyond a few free ones block the caller for a
// time that doubles with every further miss (one miss is forgiven per quiet period). A sweep
// of the 900,000 codes therefore costs years instead of minutes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vt::server {

struct CodeGuardLimits {
  int freeMissesAccount = 5;
  int freeMissesAddress = 20;     // several people may share one address
  double burstAccount = 30;       // lookups at once
  double refillAccount = 0.5;     // lookups per second after the burst
  double burstAddress = 120;
  double refillAddress = 2;
  double firstBlockSeconds = 2;   // after the first miss over the free ones; doubles each time
  double maxBlockSeconds = 3600;
  double forgiveSeconds = 600;    // one miss forgotten per this much time
};

class CodeGuard {
 public:
  explicit CodeGuard(CodeGuardLimits limits = {}) : lim_(limits) {}

  // Before a lookup by code at time `now` (seconds on a steady clock): 0 to go on (one lookup
  // is counted), else the whole seconds to wait.
  int64_t Admit(int64_t userId, const std::string& address, double now);
  // The lookup found no live task.
  void Miss(int64_t userId, const std::string& address, double now);

  size_t TrackedForTest() const;

 private:
  struct Entry {
    double tokens = -1;  // < 0: not yet filled
    double refilledAt = 0;
    int misses = 0;
    double missAt = 0;        // when the miss count was last brought up to date
    double blockedUntil = 0;
  };
  Entry& At(const std::string& key);
  void Settle(Entry& e, double burst, double refill, double now) const;
  void Prune(double now);

  CodeGuardLimits lim_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace vt::server
