// One call sequence at a time beside a transfer worker, on a thread of its own with its own kept
// connection (http::ReuseScope): the worker hands in what it need not wait for (the last reports
// of an entry, the service call about its next entry) and goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/http_common.h"

namespace vt {

// Jobs run in the order handed in. At most `inHand` jobs are handed in and not yet finished
// (by default one: handing in the next waits until the one before has finished). Without a thread
// (none could be made) a job runs on the caller's. Everything handed in has run when it is
// destroyed.
class SideThread {
 public:
  explicit SideThread(size_t inHand = 1) : inHand_(inHand < 1 ? 1 : inHand) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // Inline from here on.
    }
  }
  ~SideThread() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return IdleLocked(); });
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  void Hand(std::function<void()> job) {
    if (!thread_.joinable()) {
      job();
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return jobs_.size() + (running_ ? 1 : 0) < inHand_; });
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // Runs `fn` beside (as Hand does); its result comes through the future.
  template <class Fn>
  auto Start(Fn fn) -> std::future<decltype(fn())> {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    std::future<decltype(fn())> result = task->get_future();
    Hand([task] { (*task)(); });
    return result;
  }
  // Whether jobs run on a thread of their own (else on the caller's, at once).
  bool Threaded() const { return thread_.joinable(); }
  // Whether nothing handed in is still running (a job handed in now starts at once).
  bool Idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return IdleLocked();
  }
  // Waits until what was handed in has run.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return IdleLocked(); });
  }

 private:
  void Loop() {
    http::ReuseScope connections;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  }
  bool IdleLocked() const { return jobs_.empty() && !running_; }

  const size_t inHand_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace vt
