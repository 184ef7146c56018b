// Background workers that never leak: every thread started here is joined,
// either when it is reaped after finishing or when the group is destroyed.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vt {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  ~WorkerGroup() { JoinAll(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs fn on a fresh thread. Finished threads are joined on the next Spawn.
  void Spawn(std::function<void()> fn);
  // Waits for every worker started so far (and any they start meanwhile).
  void JoinAll();
  // Number of workers not yet finished.
  size_t Running() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked(std::list<std::shared_ptr<Worker>>& finished);

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Worker>> workers_;
};

}  // namespace vt
