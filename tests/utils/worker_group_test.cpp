#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "utils/worker_group.h"

namespace vt {
namespace {

// Destruction waits for every worker, including workers started by workers while it waits.
TEST(WorkerGroup, DestructionJoinsNestedWorkers) {
  std::atomic<int> ran{0};
  {
    WorkerGroup group;
    for (int i = 0; i < 8; ++i) {
      group.Spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        group.Spawn([&] { ran.fetch_add(1); });
        ran.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ran.load(), 16);
}

// Running counts unfinished workers; finished ones are reaped by later spawns, never leaked.
TEST(WorkerGroup, RunningCountsUnfinishedWorkers) {
  WorkerGroup group;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  group.Spawn([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_EQ(group.Running(), 1u);
  for (int i = 0; i < 50; ++i) group.Spawn([] {});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  group.JoinAll();
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace vt
