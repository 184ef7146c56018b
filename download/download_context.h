// What the workers of one download share.
#pragma once

#include <atomic>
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

  // How the download's requests wait out failures.
  http::TransferRetry Retry() const { return {retryWait ? retryWait : RetryWaitOf(stop), outages}; }
};

}  // namespace vt
