// The service asked about a large file's shards while its read pass is still going: each shard's
// "prepare_upload_file_objects" goes out, in order, as soon as the pass has its sign, so that the
// answers are at hand when the entry's answer comes and several shards can go at once from the
// start instead of one per round trip.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace vt::upload {

class EarlyAsks {
 public:
  using Ask = std::function<Result<std::string>(const std::string& sign, int64_t size)>;

  // The read pass has the sign of the next shard (in file order).
  void Add(std::string sign, int64_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      signs_.emplace_back(std::move(sign), size);
    }
    cv_.notify_all();
  }
  // The read pass is over (no further shard comes).
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The answers are not wanted (the entry needs other shards, or failed): asks not made yet are
  // not made.
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The chain of asks, one after another in shard order; returns once closed and done, cancelled,
  // or after the first failure.
  void Run(const Ask& ask, const std::function<bool()>& stopped) {
    for (size_t i = 0;; ++i) {
      std::pair<std::string, int64_t> next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return cancelled_ || closed_ || signs_.size() > i; });
        if (cancelled_ || signs_.size() <= i) break;
        next = signs_[i];
      }
      if (stopped()) break;
      Result<std::string> answer = ask(next.first, next.second);
      const bool failed = !answer.ok();
      {
        std::lock_guard<std::mutex> lock(mu_);
        answers_.push_back(std::move(answer));
      }
      cv_.notify_all();
      if (failed) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  // The answer for shard `index` signed `sign` of `size` bytes, waited for; none when the chain
  // ended before it or asked about other bytes (the caller then asks in turn).
  std::optional<Result<std::string>> Take(size_t index, const std::string& sign, int64_t size) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_ || answers_.size() > index; });
    if (answers_.size() <= index || index >= signs_.size() || signs_[index].first != sign ||
        signs_[index].second != size)
      return std::nullopt;
    return std::move(answers_[index]);
  }
  // Waits until the chain has ended (nothing of it runs after).
  void WaitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, int64_t>> signs_;
  std::vector<Result<std::string>> answers_;
  bool closed_ = false, cancelled_ = false, ended_ = false;
};

}  // namespace vt::upload
