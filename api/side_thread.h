// One call sequence at a time beside a transfer worker, on a thread of its own with its own kept
// connection (http::ReuseScope): the worker hands in what it need not wait for (the last reports
// of an entry, the service call about its next entry) and goes on.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/http_common.h"

namespace vt {

// Handing in the next job waits until the one before has finished. Without a thread (none could
// be made) a job runs on the caller's. Everything handed in has run when it is destroyed.
class SideThread {
 public:
  SideThread() {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // Inline from here on.
    }
  }
  ~SideThread() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !job_; });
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
      cv_.wait(lock, [&] { return !job_; });
      job_ = std::move(job);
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
    return !job_;
  }
  // Waits until what was handed in has run.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void Loop() {
    http::ReuseScope connections;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closing_ || job_; });
      if (!job_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace vt
