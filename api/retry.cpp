#include "api/retry.h"

#include <algorithm>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/http_common.h"

namespace vt::http {

using Clock = std::chrono::steady_clock;

bool SleepWait(Millis delay) {
  std::this_thread::sleep_for(delay);
  return true;
}

Millis RetryPolicy::DelayBefore(int retry) const {
  Millis d = firstDelay;
  for (int i = 1; i < retry && d < maxDelay; ++i) d *= 2;
  return std::min(d, maxDelay);
}

namespace {
std::mutex gPolicyMu;
RetryPolicy gPolicy;
}  // namespace

void SetRetryPolicy(const RetryPolicy& policy) {
  std::lock_guard<std::mutex> lock(gPolicyMu);
  gPolicy = policy;
}

RetryPolicy CurrentRetryPolicy() {
  std::lock_guard<std::mutex> lock(gPolicyMu);
  return gPolicy;
}

bool IsOutage(const Error& err) {
  return err.kind == ErrorKind::ConnectRefused || err.kind == ErrorKind::ConnectTimeout ||
         err.kind == ErrorKind::ServiceUnavailable;
}

bool OutageGate::Holding(Owner self) const {
  std::lock_guard<std::mutex> lock(mu_);
  return down_ && prober_ != nullptr && prober_ != self;
}

void OutageGate::Reached() {
  std::lock_guard<std::mutex> lock(mu_);
  down_ = false;
  prober_ = nullptr;
}

Clock::time_point OutageGate::Down(Owner self, bool* probing) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!down_) {
    down_ = true;
    since_ = Clock::now();
  }
  if (prober_ == nullptr) prober_ = self;
  *probing = prober_ == self;
  return since_;
}

void OutageGate::Release(Owner self) {
  std::lock_guard<std::mutex> lock(mu_);
  // The address stays down: a later request that finds it so still counts from the outage's
  // start and gives up at once once the budget is spent, instead of waiting it out again.
  if (prober_ == self) prober_ = nullptr;
}

namespace {

// scheme://host:port of a URL: the requests that one outage concerns.
std::string AddressOf(const std::string& url) {
  const UrlParts parts = SplitUrl(url);
  if (!parts.parsed) return url;
  return fmt::format("{}://{}:{}", parts.scheme, parts.host, parts.port);
}

}  // namespace

OutageGate& OutageGates::For(const std::string& url) {
  std::string key = AddressOf(url);
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = gates_[key];
  if (!slot) slot = std::make_unique<OutageGate>();
  return *slot;
}

Retrier::Retrier(RetryPolicy policy, const TransferRetry& transfer, const std::string& url)
    : policy_(policy), wait_(transfer.wait ? transfer.wait : RetryWait(&SleepWait)) {
  if (transfer.outages) gate_ = &transfer.outages->For(url);
}

Retrier::~Retrier() {
  if (gate_ != nullptr) gate_->Release(this);
}

bool Retrier::BeforeAttempt() {
  if (gate_ == nullptr) return true;
  // In short steps, so that the end of the outage is seen soon after the probe gets through.
  constexpr Millis kStep{200};
  while (gate_->Holding(this)) {
    if (deadline_ && Clock::now() >= *deadline_) return true;  // the attempt fails on its own limit
    if (!wait_(kStep)) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

void Retrier::Reached() {
  outageSince_.reset();
  if (gate_ != nullptr) gate_->Reached();
}

std::optional<Millis> Retrier::NextDelay(const Error& failure) {
  if (!isRetryableError(failure) || policy_.maxRetries <= 0) return std::nullopt;
  const auto now = Clock::now();
  if (!outageSince_) outageSince_ = now;
  Clock::time_point since = *outageSince_;
  if (gate_ != nullptr && IsOutage(failure)) {
    bool probing = false;
    since = std::min(since, gate_->Down(this, &probing));
    // Another worker waits the outage out: this one holds (BeforeAttempt) without spending a
    // retry of its own, and tries again when the address answers or the probe gives up.
    if (!probing && now - since < policy_.budget) return Millis(0);
  }
  if (retries_ >= policy_.maxRetries) return std::nullopt;
  Millis left = std::chrono::duration_cast<Millis>(policy_.budget - (now - since));
  if (left <= Millis(0)) return std::nullopt;
  Millis delay = std::min(policy_.DelayBefore(retries_ + 1), left);
  if (deadline_) {
    Millis untilDeadline = std::chrono::duration_cast<Millis>(*deadline_ - now);
    if (untilDeadline <= Millis(0)) return std::nullopt;
    delay = std::min(delay, untilDeadline);
  }
  ++retries_;
  return delay;
}

bool Retrier::Wait(Millis delay) {
  if (delay <= Millis(0)) return true;
  if (!wait_(delay)) {
    stopped_ = true;
    return false;
  }
  return true;
}

std::string WaitText(Millis delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

}  // namespace vt::http
