// The retry policy and the outage gate: the waits it asks for, and several workers of one
// transfer waiting out one outage together.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/retry.h"

namespace vt::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(RetryPolicy, WaitsDoubleUpToTheCapWithinTheBudget) {
  RetryPolicy p;
  std::vector<long> waits;
  for (int i = 1; i <= 8; ++i) waits.push_back(static_cast<long>(p.DelayBefore(i).count() / 1000));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));

  // Instant waits: the count ends it. A transfer's wait that says "stopped" ends it at once.
  struct Case {
    const char* what;
    int maxRetries;
    Error failure;
    size_t waitsAsked;
  } cases[] = {
      {"refused, three retries", 3, Error("x", ErrorKind::ConnectRefused), 3},
      {"0 is no retry", 0, Error("x", ErrorKind::ConnectRefused), 0},
      {"a full store is never waited out", 3, Error("x", ErrorKind::StorageFull), 0},
      {"a final failure is not retried again", 3, Error("x", ErrorKind::Unreachable), 0},
      {"another failure", 3, Error("no such host"), 0},
  };
  for (const auto& c : cases) {
    RetryPolicy policy;
    policy.maxRetries = c.maxRetries;
    std::vector<milliseconds> asked;
    Retrier retry(policy, TransferRetry([&](milliseconds d) {
                    asked.push_back(d);
                    return true;
                  }),
                  "http://127.0.0.1:1/");
    while (auto d = retry.NextDelay(c.failure)) ASSERT_TRUE(retry.Wait(*d));
    EXPECT_EQ(asked.size(), c.waitsAsked) << c.what;
  }

  // The budget runs from the first failure: once spent, no further wait (a real clock here).
  RetryPolicy shortBudget;
  shortBudget.firstDelay = milliseconds(40);
  shortBudget.budget = milliseconds(200);
  Retrier retry(shortBudget, TransferRetry(&SleepWait), "http://127.0.0.1:1/");
  int retries = 0;
  milliseconds waited{0};
  while (auto d = retry.NextDelay(Error("x", ErrorKind::ConnectionReset))) {
    waited += *d;
    ASSERT_TRUE(retry.Wait(*d));
    ++retries;
  }
  EXPECT_GE(retries, 2);
  EXPECT_LE(waited.count(), 200) << "the waits stay within the budget";
}

// Five workers of one transfer meet one outage: one waits it out, the others hold without
// spending retries, and all go on when the address answers again.
TEST(OutageGate, WorkersWaitOutOneOutageTogether) {
  RetryPolicy policy;
  policy.maxRetries = 20;
  policy.firstDelay = milliseconds(20);
  policy.maxDelay = milliseconds(80);
  policy.budget = milliseconds(20000);

  struct Run {
    int failures = 0;
    bool ok = false;
  };
  auto runWorkers = [&](milliseconds outage, std::shared_ptr<OutageGates> gates, RetryPolicy p) {
    const auto backAt = Clock::now() + outage;
    std::vector<Run> runs(5);
    std::vector<std::thread> threads;
    for (auto& run : runs) {
      threads.emplace_back([&, gates] {
        Retrier retry(p, TransferRetry(&SleepWait, gates), "http://127.0.0.1:9/api/task/gui");
        for (;;) {
          if (!retry.BeforeAttempt()) return;
          if (Clock::now() >= backAt) {
            retry.Reached();
            run.ok = true;
            return;
          }
          ++run.failures;
          auto d = retry.NextDelay(Error("dial tcp: connection refused", ErrorKind::ConnectRefused));
          if (!d || !retry.Wait(*d)) return;
        }
      });
    }
    for (auto& t : threads) t.join();
    return runs;
  };

  auto together = runWorkers(milliseconds(600), std::make_shared<OutageGates>(), policy);
  int probing = 0;
  for (const Run& r : together) {
    EXPECT_TRUE(r.ok);
    if (r.failures > 1) ++probing;
  }
  EXPECT_LE(probing, 1) << "one worker waits the outage out; the others hold after their first failure";

  auto alone = runWorkers(milliseconds(600), nullptr, policy);
  for (const Run& r : alone) {
    EXPECT_TRUE(r.ok);
    EXPECT_GT(r.failures, 1) << "without a gate every worker spends retries of its own";
  }

  // An outage longer than the budget: the prober gives up and the holders then fail at once
  // instead of each waiting out a budget of its own.
  RetryPolicy shortBudget = policy;
  shortBudget.budget = milliseconds(300);
  auto gaveUp = runWorkers(milliseconds(60000), std::make_shared<OutageGates>(), shortBudget);
  int failuresAfterTheFirst = 0;
  for (const Run& r : gaveUp) {
    EXPECT_FALSE(r.ok);
    failuresAfterTheFirst += r.failures - 1;
  }
  EXPECT_LT(failuresAfterTheFirst, 5 * 8) << "holders did not probe on their own";
}

TEST(OutageGate, AStoppedTransferEndsAHoldingWorker) {
  auto gates = std::make_shared<OutageGates>();
  RetryPolicy policy;
  policy.firstDelay = milliseconds(10000);
  // The prober: waits 10 s before its next attempt.
  Retrier prober(policy, TransferRetry(&SleepWait, gates), "http://127.0.0.1:9/");
  ASSERT_TRUE(prober.NextDelay(Error("x", ErrorKind::ConnectRefused)));
  // Another worker of the transfer holds until its transfer is stopped.
  std::atomic<bool> stopped{false};
  Retrier holder(policy,
                 TransferRetry(
                     [&](milliseconds d) {
                       std::this_thread::sleep_for(std::min(d, milliseconds(20)));
                       return !stopped.load();
                     },
                     gates),
                 "http://127.0.0.1:9/other");
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stopped = true;
  });
  EXPECT_FALSE(holder.BeforeAttempt());
  EXPECT_TRUE(holder.stopped());
  stopper.join();
  // Another address is not held by this outage.
  Retrier elsewhere(policy, TransferRetry(&SleepWait, gates), "http://127.0.0.1:10/");
  EXPECT_TRUE(elsewhere.BeforeAttempt());
}

}  // namespace
}  // namespace vt::http
