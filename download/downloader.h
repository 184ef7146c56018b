// Download orchestration: the entry points that accept a download, the hand-over by the event
// "StartDownloadTaskFile", and the handler that plans the download and runs its three phases.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/requester.h"
#include "config/app_config.h"
#include "download/download_journal.h"
#include "download/download_records.h"
#include "download/materialize.h"
#include "transfer/transfer_control.h"
#include "utils/events.h"
#include "utils/worker_group.h"

namespace vt {

class DigestCache;

// The handler's plan for one download.
struct DownloadPlan {
  std::string sep;
  bool needReplace = false;
  bool needChangeMode = false;
  bool needChangeOwner = false;
  SharedShards sharedShards;
  std::string saveDir;
  // The folder made under the save path for a download of several entries ("" for none).
  std::string folder;
  // A task of several chosen paths: its entries' first names stand directly under the save path.
  bool topNames = false;
  // Files and links whose names the task repeated, saved beside as "name (n)".
  int64_t renamedDuplicates = 0;
  // The entries by kind, each with its place in the request's list.
  std::vector<PlannedEntry> dirs;
  std::vector<PlannedEntry> links;
  std::vector<PlannedEntry> files;
};

// One download as the downloader runs it: the task's entries, where they go, and what becomes of
// names already taken.
struct DownloadRequest {
  DownloadTaskFileRequest record;  // as the page and `vt` send it
  ConflictPolicy policy = ConflictPolicy::Default;
};

// Owners recorded in a task are restored only when this environment variable is "1" (and the
// machines match as for modes); modes are always kept within the umask and never group- or
// other-writable.
inline constexpr const char* kRestoreOwnersEnv = "VT_RESTORE_OWNERS";
bool RestoreOwnersAllowed();

// Works out separators, mode and owner restoration, shared objects, the save directory and the
// three entry lists; `local` describes this machine.
DownloadPlan PlanDownload(const DownloadTaskFileRequest& request, const UploadSystemUserInfo& local);

// Entry names as paths with "/" between components ("" when the name is refused later anyway).
std::string NameKey(const std::string& name);

// The plan's entries, with the names they are saved under, in the order of the request.
std::optional<std::vector<UploadTaskFile>> PlannedEntries(const DownloadPlan& plan);

// The text of a policy as ParseConflictPolicy reads it ("" for Default).
std::string ConflictPolicyText(ConflictPolicy policy);

// "download_<nanoseconds since the epoch>".
std::string NewDownloadId();

struct DownloaderOptions {
  std::string cacheDir;  // object cache directory; empty: the data directory's
  // The wait before a retry of a download's requests; empty: the real wait (cut short when
  // stopping).
  http::RetryWait retryWait;
  int workers = 0;  // per phase; 0: from the settings (DownloadWorkers)
  // Where running downloads keep their journals; empty: the data directory's; "-": none.
  std::string journalDir;
  // Where the signs of the files written are kept, asked for when a download starts (the process's
  // cache is opened at its first use); empty: nowhere.
  std::function<DigestCache*()> digests;
};

class Downloader {
 public:
  // The outcome of a download's three phases.
  struct PhasesDone;

  Downloader(api::Requester& requester, ConfigStore& config, DownloaderOptions opts = {});
  // Stops running downloads at their next step and waits for every worker of this object.
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Whole task into savePath (or the default download directory). Never an error: refusals come
  // back with success false.
  // `policy` decides what becomes of entries whose names are taken by something different.
  StartDownloadTaskResponse StartDownloadTaskWithPath(EventSink& events, const std::string& uuid,
                                                      const std::string& savePath, bool setDefault,
                                                      ConflictPolicy policy = ConflictPolicy::Default);
  StartDownloadTaskResponse StartDownloadTask(EventSink& events, const std::string& uuid);
  // Hands a ready request to the handler by raising "StartDownloadTaskFile" on `events`.
  // The policy travels as the event's second argument (its text, "" for Default).
  DownloadTaskFileResponse StartDownloadTaskFile(EventSink& events, const DownloadTaskFileRequest& request,
                                                 ConflictPolicy policy = ConflictPolicy::Default);

  // The handler: runs one download to its end on the calling thread.
  void HandleDownload(EventSink& events, const DownloadRequest& request, const UploadSystemUserInfo& local);

  // The default download directory: the setting, or home/Downloads/Vantor.
  std::string DefaultDownloadPath() const;

  // Transfer control by task code (the page knows a download by its task). An unknown code is
  // an error; steering a download that has ended changes nothing and says so.
  Result<TransferController::Answer> PauseDownload(const std::string& uuid);
  Result<TransferController::Answer> ResumeDownload(const std::string& uuid);
  Result<TransferController::Answer> CancelDownload(const std::string& uuid);
  // Downloads again only the entries that failed in the last download of that task, into the
  // same places. Refused (success false) when nothing failed or the task is still downloading.
  StartDownloadTaskResponse RetryFailedDownload(EventSink& events, const std::string& uuid);
  std::vector<TransferController::Info> ListDownloads() const { return downloads_.List(); }
  // Downloads that stopped midway and left partial files to continue (a download of the same task
  // into the same folder continues them); and giving one up, which removes its partial files.
  std::vector<InterruptedDownload> ListInterrupted() const { return ListInterruptedDownloads(opts_.journalDir); }
  int DiscardInterrupted(const std::string& uuid, const std::string& saveDir) {
    return DiscardInterruptedDownload(opts_.journalDir, uuid, saveDir);
  }
  // Cancels every download and waits up to `limit` for them to end (closing the program).
  bool CancelAllAndWait(std::chrono::milliseconds limit) { return downloads_.CancelAllAndWait(limit); }

  // Waits for the background hand-overs started so far (tests).
  void JoinWorkers() { workers_.JoinAll(); }

 private:
  void SetDefaultPath(const std::string& path);
  struct Run;
  // Runs a planned download to its end under `signal`, in the steps below.
  void RunPlanned(EventSink& events, const DownloadRequest& request, const DownloadPlan& plan,
                  const std::shared_ptr<TransferSignal>& signal);
  // Counts the download as running while the object lives; false (nothing counted) once stopping.
  bool Enter();
  void Leave();
  // Directories, links, then files; then the directories' final modes, except those that lead to
  // a failed entry.
  PhasesDone RunPhases(EventSink& events, const DownloadPlan& plan, Run& run);
  // The cached copies of the download's shared objects are removed at its end.
  void DropCachedCopies(const DownloadPlan& plan);
  // What failed is kept for a retry of those entries alone (or forgotten when nothing did).
  void KeepFailedForRetry(const DownloadRequest& request, const DownloadPlan& plan, const PhasesDone& done);
  std::shared_ptr<TransferSignal> TakePending(const std::string& uuid);

  api::Requester& requester_;
  ConfigStore& config_;
  DownloaderOptions opts_;
  StopSignal stop_;
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int active_ = 0;
  TransferController downloads_{"download"};
  // Signals of downloads handed over but not yet taken up by the handler, by task code.
  std::mutex pendingMu_;
  std::map<std::string, std::vector<std::shared_ptr<TransferSignal>>> pending_;
  // The last download of each task that had failures: the request and the plan cut down to the
  // failed entries.
  struct FailedEntries {
    DownloadRequest request;
    DownloadPlan plan;
  };
  std::mutex failedMu_;
  std::map<std::string, FailedEntries> failed_;
  WorkerGroup workers_;
};

}  // namespace vt
