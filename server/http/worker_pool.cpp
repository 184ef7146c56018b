/*
 * Runs queued jobs on threads that grow and shrink with demand. enqueue adds a job and perhaps a
 * thread, Run takes jobs in order of arrival, and shutdown drains the queue and joins the threads.
 * mu_ guards the queue, the thread lists and idle_; jobs and joins run outside it.
 */
#include "server/http/worker_pool.h"

namespace vt::server {

WorkerPool::WorkerPool(size_t keep, size_t limit, std::chrono::milliseconds idleEnd)
    : keep_(std::max<size_t>(1, keep)), limit_(std::max(limit, std::max<size_t>(1, keep))), idleEnd_(idleEnd) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < keep_; ++i) StartLocked();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::StartLocked() {
  // The caller holds mu_, so the new worker cannot look itself up in threads_ before its entry is
  // there.
  std::thread t([this] { Run(); });
  const auto id = t.get_id();
  threads_.emplace(id, std::move(t));
}

void WorkerPool::JoinRetiredLocked(std::vector<std::thread>& out) {
  for (auto& t : retired_) out.push_back(std::move(t));
  retired_.clear();
}

void WorkerPool::enqueue(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    // A woken worker's job stays in jobs_ until idle_ drops, so with one idle worker a second
    // queued job starts a thread.
    if (jobs_.size() > idle_ && threads_.size() < limit_) StartLocked();
    JoinRetiredLocked(done);
  }
  work_.notify_one();
  for (auto& t : done) t.join();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    const bool got = work_.wait_for(lock, idleEnd_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    // Checked after the queue, so jobs queued before shutdown still run.
    if (stopping_) break;
    if (!got && threads_.size() > keep_) {
      // Idle past its time above the kept number: this worker ends; a later call joins it.
      auto self = threads_.find(std::this_thread::get_id());
      if (self != threads_.end()) {
        retired_.push_back(std::move(self->second));
        threads_.erase(self);
      }
      ended_.notify_all();
      return;
    }
  }
}

void WorkerPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    JoinRetiredLocked(all);
  }
  work_.notify_all();
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

WorkerStats WorkerPool::Stats() const {
  std::lock_guard lock(mu_);
  WorkerStats s;
  s.threads = threads_.size();
  // shutdown empties threads_ while idle_ may still count waiting workers; min keeps the
  // subtraction from wrapping.
  s.busy = threads_.size() - std::min(idle_, threads_.size());
  s.queued = jobs_.size();
  s.limit = limit_;
  return s;
}

}  // namespace vt::server
