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
  // What is limited, as the prefix of the kept keys: "" lookups by code, "login:" failed
  // sign-ins, "register:" new accounts.
  std::string subject;
  int freeMissesAccount = 5;
  int freeMissesAddress = 20;  // several people may share one address
  double burstAccount = 30;    // lookups at once
  double refillAccount = 0.5;  // lookups per second after the burst
  double burstAddress = 120;
  double refillAddress = 2;
  double firstBlockSeconds = 2;  // after the first miss over the free ones; doubles each time
  double maxBlockSeconds = 3600;
  double forgiveSeconds = 600;  // one miss forgotten per this much time
  // An address's block holds every account there, not only those that have missed themselves
  // (wrong passwords sprayed over many accounts from one address).
  bool addressBlocksEveryone = false;
};

// What is remembered of one account or one address.
struct CodeGuardState {
  double tokens = -1;  // < 0: not yet filled
  double refilledAt = 0;
  int misses = 0;
  double missAt = 0;  // when the miss count was last brought up to date
  double blockedUntil = 0;
};

// The rules on the states of a caller's account and address, wherever those are kept.
class CodeGuardRules {
 public:
  explicit CodeGuardRules(CodeGuardLimits limits) : lim_(limits) {}
  static std::string AccountKey(int64_t userId) { return "u:" + std::to_string(userId); }
  // IPv6 addresses count by their /64 (one subscriber's prefix: its 2^64 addresses are one
  // caller); IPv4 ones, also when mapped into IPv6, by the whole address.
  static std::string AddressKey(const std::string& address);
  // 0 to go on (one lookup counted on both), else the whole seconds to wait. The address's
  // rate applies to everyone there; its block after many misses only to accounts that have
  // missed themselves (unless addressBlocksEveryone), so that one guesser behind a shared
  // address (a NAT, a balancer) cannot lock out the accounts there with a clean record.
  int64_t Admit(CodeGuardState& account, CodeGuardState& address, double now) const;
  void Miss(CodeGuardState& account, CodeGuardState& address, double now) const;
  // Nothing left to remember: the state may be forgotten.
  bool Idle(const CodeGuardState& e, double now) const;
  const CodeGuardLimits& limits() const { return lim_; }

 private:
  void Settle(CodeGuardState& e, double burst, double refill, double now) const;
  CodeGuardLimits lim_;
};

// The states kept in this process (one service process over its own SQLite file).
class CodeGuard {
 public:
  explicit CodeGuard(CodeGuardLimits limits = {}) : rules_(limits) {}

  // Before a lookup by code at time `now` (seconds on a steady clock): 0 to go on (one lookup
  // is counted), else the whole seconds to wait.
  int64_t Admit(int64_t userId, const std::string& address, double now);
  // The lookup found no live task.
  void Miss(int64_t userId, const std::string& address, double now);

  size_t TrackedForTest() const;

 private:
  void Prune(double now);

  CodeGuardRules rules_;
  mutable std::mutex mu_;
  std::map<std::string, CodeGuardState> entries_;
};

}  // namespace vt::server
