// Re-creating a task's entries under the save directory: directories, then links, then regular
// files (each fetched and verified object by object), five workers per phase, with a start and
// a done report of every entry on "download-with-progress".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/requester.h"
#include "download/safe_fs.h"
#include "transfer/records.h"
#include "utils/events.h"
#include "utils/result.h"

namespace vt {

// Lets a download end early when the program goes away: waits and transfers check it.
class StopSignal {
 public:
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_.store(true);
    }
    cv_.notify_all();
  }
  bool stopped() const { return stopped_.load(); }
  // Waits `seconds`; false when stopped meanwhile.
  bool WaitSeconds(int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_.load(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

// Object sign -> number of uses in the request, only signs used more than once.
using SharedShards = std::map<std::string, int64_t>;

// What the workers of one download share.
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
  // Waits before a repeated fetch; false when the download is being stopped. Tests shorten it.
  std::function<bool(int seconds)> retryWait;
  int workers = 5;
};

// The outcome of the link and file phases: the first failure added, and how many entries failed.
// The directory phase reports only the count (its failures are logged).
struct PhaseOutcome {
  std::optional<Error> first;
  int64_t failed = 0;
};

PhaseOutcome createAllDir(const std::vector<UploadTaskFile>& dirs, const DownloadContext& ctx);
PhaseOutcome createAllLink(const std::vector<UploadTaskFile>& links, const DownloadContext& ctx);
PhaseOutcome createAllFile(const std::vector<UploadTaskFile>& files, const DownloadContext& ctx);

// Re-creates one regular file at the save directory + its name (see download_file.cpp).
Status downloadFile(const UploadTaskFile& entry, const DownloadContext& ctx);

// Permission bits of a recorded mode word: the nine rwx bits plus set-user-id, set-group-id and
// sticky, in the local form.
unsigned LocalModeBits(int64_t recordedMode);

// Restore recorded permissions and owner on a path (links followed); failures are logged.
void ChangeMode(const std::string& path, int64_t mode);
void ChangeOwner(const std::string& path, uint32_t uid, uint32_t gid);

// The same on an entry already opened (any descriptor, O_PATH included); `path` is for the log.
// They act on that object itself, never on what a link points to.
void ChangeModeFd(int fd, const std::string& path, int64_t mode);
void ChangeOwnerFd(int fd, const std::string& path, uint32_t uid, uint32_t gid);

// Where an entry goes: its parent directory (opened without following links) and last name.
struct EntryPlace {
  safefs::UniqueFd parent;
  std::string leaf;
  std::string localPath;
};
enum class PlaceFailure { None, Refused, ThroughLink, Io };
struct PlaceResult {
  EntryPlace place;
  PlaceFailure failure = PlaceFailure::None;
  std::string message;  // final text for Refused / ThroughLink, the system's reason for Io
};
// `createParents`: make missing directories on the way (mode 0777 before the umask).
PlaceResult PlaceEntry(const DownloadContext& ctx, const std::string& name, bool createParents);

// A request header name in canonical form ("content-type" -> "Content-Type"); a name that is not
// a valid token is returned as it is.
std::string CanonicalHeaderKey(const std::string& s);

// The save directory joined with an entry name, as texts show it.
std::string LocalPathText(const std::string& saveDir, const std::string& name);

}  // namespace vt
