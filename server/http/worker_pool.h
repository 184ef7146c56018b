// The request workers of the HTTP server. The library serves a kept-alive connection on one
// worker until the connection closes, so idle connections (a balancer keeps many) would hold
// every worker of a fixed pool while new requests and health checks wait. Here a request that
// finds no idle worker starts another, up to a limit; workers above the kept number end after
// a minute without work.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vt::server {

struct WorkerStats {
  size_t threads = 0;  // running now
  size_t busy = 0;     // serving a connection
  size_t queued = 0;   // connections waiting for a worker (only at the limit)
  size_t limit = 0;
};

class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(size_t keep, size_t limit, std::chrono::milliseconds idleEnd = std::chrono::seconds(60));
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then ends and joins every worker.
  void shutdown() override;
  WorkerStats Stats() const;

 private:
  void StartLocked();
  void Run();
  void JoinRetiredLocked(std::vector<std::thread>& out);

  const size_t keep_;
  const size_t limit_;
  const std::chrono::milliseconds idleEnd_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;  // workers that ended on their own, joined later
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vt::server
