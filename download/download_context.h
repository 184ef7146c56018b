// What the workers of one download share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/requester.h"
#include "api/retry.h"
#include "download/stop_signal.h"
#include "utils/events.h"

namespace vt {

class DownloadJournal;
class ResumableFiles;
class ObjectsAskedAhead;
class PendingSigns;

// Object sign -> number of uses in the request, only signs used more than once.
using SharedShards = std::map<std::string, int64_t>;

// What becomes of an entry whose name is already taken by something different. Default is the
// behaviour without a choice: a different file is rewritten (an identical one is always kept).
enum class ConflictPolicy { Default, Overwrite, KeepBoth, Skip };

// "overwrite", "keep_both", "skip"; "" is Default; anything else is nullopt.
std::optional<ConflictPolicy> ParseConflictPolicy(std::string_view text);

// What a download restored and left out, for the completion report.
struct DownloadTally {
  std::atomic<int64_t> modesRestored{0};
  std::atomic<int64_t> ownersRestored{0};
  std::atomic<int64_t> keptBoth{0};
  std::atomic<int64_t> skippedExisting{0};
  std::atomic<int64_t> specialBitsDropped{0};
  std::atomic<int64_t> modesLeftOut{0};      // a mode that could not be set
  std::atomic<int64_t> existingDirsKept{0};  // folders that were there before keep their own modes
};

// Directories beneath the save directory (paths with "/" between components) that this download
// made, which alone get their final modes at the end, and those that received files, which are
// synced at the end.
class DirRegistry {
 public:
  void AddCreated(const std::vector<std::string>& rels) {
    std::lock_guard<std::mutex> lock(mu_);
    created_.insert(rels.begin(), rels.end());
  }
  void Touch(const std::string& rel) {
    std::lock_guard<std::mutex> lock(mu_);
    touched_.insert(rel);
  }
  std::set<std::string> Created() const {
    std::lock_guard<std::mutex> lock(mu_);
    return created_;
  }
  std::set<std::string> Touched() const {
    std::lock_guard<std::mutex> lock(mu_);
    return touched_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> created_;
  std::set<std::string> touched_;
};

// How far the storage is, judged from the round trips a download has made and shared by its
// files: several objects of a file at once pay on a link, while on a loopback one stream digested
// as it arrives is faster. A large object's GET says it best (the share of its time spent waiting
// for the first byte); before one, the shortest wait for any object or service answer.
class LinkJudge {
 public:
  // Objects from this size judge the link by their share of waiting.
  static constexpr int64_t kJudgedFrom = 4 << 20;
  // Several at once pay when a large object's GET spends at least this share of its time waiting
  // for its first byte.
  static constexpr double kFarFromShare = 1.0 / 16;
  // Without such a GET: a link when no answer came sooner than this.
  static constexpr std::chrono::microseconds kFarFromWait{5000};

  // A "download_file_object" call was answered after `took`.
  void Answered(std::chrono::microseconds took) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shortestWait_ || took < *shortestWait_) shortestWait_ = took;
  }
  // An object's GET of `bytes` waited `firstByte` of its `total` time for its first byte.
  void Fetched(int64_t bytes, std::chrono::microseconds firstByte, std::chrono::microseconds total) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shortestWait_ || firstByte < *shortestWait_) shortestWait_ = firstByte;
    if (bytes >= kJudgedFrom && total.count() > 0)
      largeShare_ = static_cast<double>(firstByte.count()) / static_cast<double>(total.count());
  }
  // Whether anything has been heard yet.
  bool Judged() const {
    std::lock_guard<std::mutex> lock(mu_);
    return shortestWait_ || largeShare_;
  }
  // Whether the objects of a file are better fetched several at once.
  bool Far() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (largeShare_) return *largeShare_ >= kFarFromShare;
    return shortestWait_ && *shortestWait_ >= kFarFromWait;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::microseconds> shortestWait_;
  std::optional<double> largeShare_;  // of the latest large object's GET
};

struct DownloadContext {
  api::Requester* requester = nullptr;
  EventSink* events = nullptr;
  std::string taskUuid;
  std::string saveDir;  // for texts; every access goes through rootFd
  int rootFd = -1;      // the save directory
  bool needChangeOwner = false;
  bool needChangeMode = false;
  SharedShards sharedShards;
  std::string cacheDir;  // object cache directory (cached copies of shared objects)
  StopSignal* stop = nullptr;
  DownloadJournal* journal = nullptr;  // temporaries under the save folder, for clean-up after a kill
  ResumableFiles* resume = nullptr;    // partial files an earlier run left to continue; may be null
  // The wait before a retry of any request of the download; false when the download is being
  // stopped. Empty: through the stop signal. Tests shorten it.
  http::RetryWait retryWait;
  // The download's outage gates: its workers wait out an unreachable service or storage
  // together. Null: each request on its own.
  std::shared_ptr<http::OutageGates> outages;
  int workers = 5;
  ConflictPolicy policy = ConflictPolicy::Default;
  DownloadTally* tally = nullptr;  // may be null (nothing counted)
  DirRegistry* dirs = nullptr;     // may be null (nothing re-moded or synced at the end)
  // Each file worker asks the service about its next file's first object while it fetches the
  // current one; the answers wait here. May be null (every object asked for in turn).
  ObjectsAskedAhead* askedAhead = nullptr;
  // Where the signs of the files written are kept, so that verifying them does not read them
  // again (and signs of files already there are looked up); may be null (nothing kept).
  PendingSigns* pendingSigns = nullptr;
  // The download's judgement of its link; may be null (each file judges on its own).
  LinkJudge* link = nullptr;

  // How the download's requests wait out failures.
  http::TransferRetry Retry() const { return {retryWait ? retryWait : RetryWaitOf(stop), outages}; }
};

}  // namespace vt
