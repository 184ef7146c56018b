/*
 * Runs each callback on its own thread and joins it later, with mu_ guarding the worker list and
 * the done flags.
 */
#include "utils/worker_group.h"

namespace vt {

void WorkerGroup::ReapLocked(std::list<std::shared_ptr<Worker>>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      finished.push_back(*it);
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerGroup::Spawn(std::function<void()> fn) {
  std::list<std::shared_ptr<Worker>> finished;
  auto w = std::make_shared<Worker>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked(finished);
    workers_.push_back(w);
    // Assigned under mu_, so whoever takes this worker off the list finds its thread handle set.
    w->thread = std::thread([this, w, fn = std::move(fn)]() {
      fn();
      std::lock_guard<std::mutex> l(mu_);
      w->done = true;
    });
  }
  for (auto& f : finished) {
    if (f->thread.joinable()) f->thread.join();
  }
}

void WorkerGroup::JoinAll() {
  while (true) {
    std::list<std::shared_ptr<Worker>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (workers_.empty()) return;
      // Joined after unlocking, since workers need mu_ to set done; the loop catches workers
      // spawned meanwhile.
      all.swap(workers_);
    }
    for (auto& w : all) {
      if (w->thread.joinable()) w->thread.join();
    }
  }
}

size_t WorkerGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // Workers that JoinAll has swapped out are not counted, even if still running.
  for (auto& w : workers_) n += w->done ? 0 : 1;
  return n;
}

}  // namespace vt
