// How every request of the client waits out a failure: one policy (how often, how long between
// attempts, how long in all), one wait type (a transfer's stop ends it), and the outage gate that
// lets the workers of one transfer wait out an unreachable service together instead of each
// spending its own retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/result.h"

namespace vt::http {

using Millis = std::chrono::milliseconds;

// The one wait of every retry: blocks up to `delay`; false when the transfer behind it was stopped
// meanwhile (the request then ends at once).
using RetryWait = std::function<bool(Millis delay)>;
// The plain wait: sleeps, never stopped.
bool SleepWait(Millis delay);

struct RetryPolicy {
  int maxRetries = 10;      // attempts after the first one; 0: none
  Millis firstDelay{1000};  // before the first retry; doubled for each further one
  Millis maxDelay{30000};   // no wait is longer
  Millis budget{120000};    // an outage is waited out this long at most
  // The wait before retry `retry` (1, 2, ...): 1 s, 2 s, 4 s ... at most maxDelay.
  Millis DelayBefore(int retry) const;
};

// A call made outside a transfer has someone waiting for its answer (the page, a terminal). While
// nothing at all answers at the service's address (refused, connect time-out: no process there)
// it waits this long at most, so that the page can soon say the service is offline; any answer
// (a 503 of a service whose database restarts, a balancer's error page) is waited out for the
// whole budget, as in a transfer.
inline constexpr Millis kLoneCallUnansweredBudget{15000};

// Process-wide, set from the settings (the retry count) at start and when the settings change.
void SetRetryPolicy(const RetryPolicy& policy);
RetryPolicy CurrentRetryPolicy();

// Whether a failure says the remote side is not there at all (refused, connect time-out, a 5xx
// or non-JSON answer of a service or balancer): the workers of a transfer then hold their
// requests to that address while one of them waits it out.
bool IsOutage(const Error& err);

// The outage state of one address (scheme, host and port) for the workers of one transfer.
class OutageGate {
 public:
  // Who is waiting the outage out; the others hold.
  using Owner = const void*;

  // True while `self` should hold its request: the address is down and another worker is
  // probing it. Holding ends when the probe gets through or gives up.
  bool Holding(Owner self) const;
  // A request reached the address: the outage is over.
  void Reached();
  // `self` found the address down; it probes from now on unless another worker does. Returns
  // when the outage began.
  std::chrono::steady_clock::time_point Down(Owner self, bool* probing);
  // `self` stops probing (gave up or ended); holders then try on their own.
  void Release(Owner self);

 private:
  mutable std::mutex mu_;
  bool down_ = false;
  std::chrono::steady_clock::time_point since_{};
  Owner prober_ = nullptr;
};

// The gates of one transfer, one per address.
class OutageGates {
 public:
  OutageGate& For(const std::string& url);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<OutageGate>> gates_;
};

// How the requests of one transfer wait out failures: the transfer's wait (empty: sleep) and its
// gates (null: a call of its own, which waits alone). Every call has the same budget: a call the
// page or a terminal waits for (a task list) rides out a database restart or a store stop as a
// transfer does (but see kLoneCallUnansweredBudget).
struct TransferRetry {
  RetryWait wait;
  std::shared_ptr<OutageGates> outages;

  TransferRetry() = default;
  TransferRetry(RetryWait w, std::shared_ptr<OutageGates> g = nullptr)  // NOLINT(google-explicit-constructor)
      : wait(std::move(w)), outages(std::move(g)) {}
};

// The retries of one request to `url`:
//   Retrier retry(policy, transferRetry, url);
//   for (;;) {
//     if (!retry.BeforeAttempt()) -> stopped;
//     got = attempt();
//     if (got.ok()) { retry.Reached(); break; }
//     auto delay = retry.NextDelay(got.error());
//     if (!delay) -> final failure (retry.attempt() attempts after the first were made);
//     log the retry line; if (!retry.Wait(*delay)) -> stopped;
//   }
class Retrier {
 public:
  Retrier(RetryPolicy policy, const TransferRetry& transfer, const std::string& url);
  ~Retrier();
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // No attempt (and no wait) goes past this time; a wait is cut to it.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // Before every attempt: holds while another worker of the transfer waits out an outage of the
  // same address. False when the transfer was stopped meanwhile.
  bool BeforeAttempt();
  // The request got an answer (whatever it says).
  void Reached();
  // After a failed attempt: the wait before the next one, or nothing when this failure is final
  // (not retryable, retries or budget or deadline spent).
  std::optional<Millis> NextDelay(const Error& failure);
  // Waits that long through the transfer's wait; false when stopped.
  bool Wait(Millis delay);

  // Retries made so far (the number of the attempt that ran last).
  int attempt() const { return retries_; }
  const RetryPolicy& policy() const { return policy_; }
  bool stopped() const { return stopped_; }

 private:
  RetryPolicy policy_;
  RetryWait wait_;
  OutageGate* gate_ = nullptr;
  int retries_ = 0;
  bool stopped_ = false;
  std::optional<std::chrono::steady_clock::time_point> outageSince_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// "3s", "500ms" as the retry lines print a wait.
std::string WaitText(Millis delay);

}  // namespace vt::http
