// Steering of running transfers: every upload job and every download has an id, a state and a
// signal that its workers look at between objects and that a running HTTP transfer's progress
// callback looks at, so that a cancel ends the transfer within about a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace vt {

enum class TransferState { Running, Paused, Cancelled, Finished, Failed };
const char* StateName(TransferState s);

// The signal of one transfer (also used alone, for "stop everything of this object").
class TransferSignal {
 public:
  // Ends the transfer: waits and paused workers wake, running transfers abort.
  void Stop();
  bool stopped() const { return stopped_.load(); }
  // Stops because the user cancelled this transfer (not because the program ends): what it
  // would keep for a later continuation is not kept.
  void Cancel() {
    cancelled_.store(true);
    Stop();
  }
  bool cancelled() const { return cancelled_.load(); }
  void Pause();
  void Resume();
  bool paused() const { return paused_.load(); }
  // Blocks while paused; false once stopped (also when it was stopped while paused).
  bool WaitWhilePaused();
  // Waits `seconds` (for a retry); false when stopped meanwhile.
  bool WaitSeconds(int seconds);
  bool WaitFor(std::chrono::milliseconds delay);
  // For libcurl's progress callback: non-zero aborts the transfer.
  static int OnCurlProgress(void* signal, int64_t, int64_t, int64_t, int64_t);

  // Bytes this run has received or sent (negative to take back what a failed file counted) and
  // the bytes it is to move, for listing the transfer and for the close question.
  void AddBytes(int64_t n) { doneBytes_.fetch_add(n, std::memory_order_relaxed); }
  void SetTotalBytes(int64_t n) { totalBytes_.store(n, std::memory_order_relaxed); }
  int64_t DoneBytes() const { return doneBytes_.load(std::memory_order_relaxed); }
  int64_t TotalBytes() const { return totalBytes_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<int64_t> doneBytes_{0};
  std::atomic<int64_t> totalBytes_{0};
};

// Transfers of one kind ("download" or "upload"), by id. Ids of downloads are task codes: the
// page knows a download by its task. Finished records stay (the last few) for retry and listing.
class TransferController {
 public:
  struct Info {
    std::string id;
    std::string kind;
    TransferState state = TransferState::Running;
    std::string label;  // save folder or first path, for listing
    int64_t finishedEntries = 0;
    int64_t failedEntries = 0;
    int64_t doneBytes = 0;   // received (download) or sent (upload) so far
    int64_t totalBytes = 0;  // 0 while not yet known
  };

  // The answer to a steering call: whether it changed anything, and the state after it.
  struct Answer {
    bool applied = false;
    std::string message;
    TransferState state = TransferState::Running;
  };

  explicit TransferController(std::string kind) : kind_(std::move(kind)) {}

  // A new running transfer under `id`; an earlier finished record of the same id is replaced.
  // A transfer of that id that is still running or paused gets a fresh signal beside it: both
  // are steered together.
  std::shared_ptr<TransferSignal> Begin(const std::string& id, const std::string& label);
  // The end of a transfer begun with that signal.
  void End(const std::string& id, const std::shared_ptr<TransferSignal>& signal, TransferState state,
           int64_t finishedEntries, int64_t failedEntries);

  // Steering by id: an unknown id is an error; a transfer that has already ended answers with a
  // message of its own and no change (a second cancel is harmless).
  Result<Answer> Pause(const std::string& id) { return Steer(id, Verb::Pause); }
  Result<Answer> Resume(const std::string& id) { return Steer(id, Verb::Resume); }
  Result<Answer> Cancel(const std::string& id) { return Steer(id, Verb::Cancel); }

  // Stops every running transfer (closing the program); waits up to `limit` for them to end.
  // False when some are still running after it.
  bool CancelAllAndWait(std::chrono::milliseconds limit);
  bool AnyRunning() const;

  std::vector<Info> List() const;
  std::optional<Info> Find(const std::string& id) const;

 private:
  enum class Verb { Pause, Resume, Cancel };
  Result<Answer> Steer(const std::string& id, Verb verb);

  struct Entry {
    Info info;
    std::vector<std::shared_ptr<TransferSignal>> signals;  // running ones
  };
  // The record with the bytes of the runs still going added.
  static Info InfoOf(const Entry& e);
  std::string kind_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> endedOrder_;  // ended ids, oldest first (bounded)
};

// The retry wait (http::RetryWait) of the transfer of `signal`: waits through the signal, so that
// a stop ends it at once. Empty (the usual wait) without a signal.
std::function<bool(std::chrono::milliseconds)> RetryWaitOf(TransferSignal* signal);

// {"id", "kind", "state", "label", "finished_entries", "failed_entries", "done_bytes",
// "total_bytes"} for the page.
nlohmann::ordered_json ToJson(const TransferController::Info& info);
// {"success", "message", "state"} for the page.
nlohmann::ordered_json ToJson(const TransferController::Answer& answer);

}  // namespace vt
