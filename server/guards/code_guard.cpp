/*
 * Throttles lookups by code with a token bucket, a miss count and a block time, kept once per
 * account and once per address. CodeGuardRules does the arithmetic on states handed to it, while
 * CodeGuard holds those states in one map under a mutex. Admit spends tokens or returns a wait,
 * and Miss separately records a failed lookup, which may block later ones. Times are in seconds
 * and come from the caller.
 */
#include "server/guards/code_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vt::server {

namespace {

// Entries with nothing to remember are dropped once this many are kept.
constexpr size_t kPruneAbove = 20000;

}  // namespace

// An IPv4-mapped IPv6 address shares the key of its IPv4 form; other IPv6 addresses are cut to
// their /64, so changing the lower half gains no new bucket. Text that does not parse is used as
// it stands.
std::string CodeGuardRules::AddressKey(const std::string& address) {
  in6_addr a{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &a) != 1) return "a:" + address;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {0};
  if (std::memcmp(a.s6_addr, kMapped, sizeof kMapped) == 0) {
    ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    return std::string("a:") + text;
  }
  std::memset(a.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string("a:") + text + "/64";
}

void CodeGuardRules::Settle(CodeGuardState& e, double burst, double refill, double now) const {
  // Negative tokens mark a fresh entry, which starts with a full bucket; Admit never takes a
  // bucket below zero.
  if (e.tokens < 0) {
    e.tokens = burst;
    e.refilledAt = now;
    e.missAt = now;
  }
  if (now > e.refilledAt) {
    e.tokens = std::min(burst, e.tokens + (now - e.refilledAt) * refill);
    e.refilledAt = now;
  }
  if (e.misses > 0 && now > e.missAt) {
    const auto forgiven = static_cast<int>((now - e.missAt) / lim_.forgiveSeconds);
    if (forgiven > 0) {
      e.misses = std::max(0, e.misses - forgiven);
      // Moves by whole periods only, so the remainder still counts: with 60 s per miss, 150 s
      // forgive two and leave 30 s.
      e.missAt += forgiven * lim_.forgiveSeconds;
    }
  } else if (e.misses == 0) {
    e.missAt = now;
  }
}

bool CodeGuardRules::Idle(const CodeGuardState& e, double now) const {
  const bool forgiven = e.misses == 0 || e.missAt + e.misses * lim_.forgiveSeconds < now;
  return forgiven && e.blockedUntil <= now && now - e.refilledAt > 3600;
}

int64_t CodeGuardRules::Admit(CodeGuardState& a, CodeGuardState& n, double now) const {
  Settle(a, lim_.burstAccount, lim_.refillAccount, now);
  Settle(n, lim_.burstAddress, lim_.refillAddress, now);
  // A blocked address holds up an account without misses only when addressBlocksEveryone is set.
  double wait =
      (a.misses > 0 || lim_.addressBlocksEveryone ? std::max(a.blockedUntil, n.blockedUntil) : a.blockedUntil) - now;
  // At 0.25 tokens and 0.5 per second the wait is 1.5 s, returned as 2. A refused call spends
  // nothing.
  if (a.tokens < 1) wait = std::max(wait, (1 - a.tokens) / lim_.refillAccount);
  if (n.tokens < 1) wait = std::max(wait, (1 - n.tokens) / lim_.refillAddress);
  if (wait > 0) return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait)));
  a.tokens -= 1;
  n.tokens -= 1;
  return 0;
}

void CodeGuardRules::Miss(CodeGuardState& a, CodeGuardState& n, double now) const {
  auto count = [&](CodeGuardState& e, double burst, double refill, int free) {
    Settle(e, burst, refill, now);
    ++e.misses;
    if (e.misses > free) {
      // Blocks double: with 5 free misses and a first block of 30 s, the sixth miss gives 30 s,
      // the seventh 60 s, up to maxBlockSeconds.
      const int over = std::min(e.misses - free - 1, 30);
      const double block = std::min(lim_.maxBlockSeconds, lim_.firstBlockSeconds * std::ldexp(1.0, over));
      e.blockedUntil = std::max(e.blockedUntil, now + block);
    }
  };
  count(a, lim_.burstAccount, lim_.refillAccount, lim_.freeMissesAccount);
  count(n, lim_.burstAddress, lim_.refillAddress, lim_.freeMissesAddress);
}

void CodeGuard::Prune(double now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = rules_.Idle(it->second, now) ? entries_.erase(it) : std::next(it);
  }
}

int64_t CodeGuard::Admit(int64_t userId, const std::string& address, double now) {
  std::lock_guard lock(mu_);
  // Pruned before the references below are taken, since erasing could leave them dangling.
  if (entries_.size() > kPruneAbove) Prune(now);
  const std::string& subject = rules_.limits().subject;
  return rules_.Admit(entries_[subject + CodeGuardRules::AccountKey(userId)],
                      entries_[subject + CodeGuardRules::AddressKey(address)], now);
}

void CodeGuard::Miss(int64_t userId, const std::string& address, double now) {
  std::lock_guard lock(mu_);
  if (entries_.size() > kPruneAbove) Prune(now);
  const std::string& subject = rules_.limits().subject;
  rules_.Miss(entries_[subject + CodeGuardRules::AccountKey(userId)],
              entries_[subject + CodeGuardRules::AddressKey(address)], now);
}

size_t CodeGuard::TrackedForTest() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vt::server
