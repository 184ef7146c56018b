// The upload task pipeline: from a scanned file tree to a completed task on the service.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/side_thread.h"
#include "transfer/records.h"
#include "upload/object_transfer.h"
#include "upload/source_file.h"
#include "utils/json_record.h"
#include "utils/result.h"

namespace vt::upload {

inline constexpr int kUploadWorkers = 5;
inline constexpr int64_t kShardUnit = 1048576;  // the service's shard size is in MiB
// Each of five workers holds one shard in memory: larger shards are refused.
inline constexpr int64_t kMaxShardSizeMiB = 64;
// The reference service's shard size: what the first read pass cuts its shard signs at.
inline constexpr int64_t kDefaultShardSizeMiB = 8;

// "upload_<nanoseconds since the epoch>".
std::string NewUploadJobId();

// The bound method: answers at once and hands the tree to the job by the event "StartUpload".
// `args` is the page's argument list; its first item holds "fileTree". With a job id, the answer
// and the event (second argument {"job_id"}) carry it.
Result<nlohmann::json> StartUpload(EventSink& events, const nlohmann::json& args, const std::string& jobId = "");
// The job id carried by a "StartUpload" event ("" when none).
std::string UploadJobIdOf(const nlohmann::json& args);
// The task a "StartUpload" event continues ("" for a new upload).
std::string ResumedTaskOf(const nlohmann::json& args);
// Continues an interrupted upload (its record in `journalDir`) as the same task: hands its tree to
// the job by "StartUpload" with {"resume": taskUuid} (and the job id) as the second argument.
Result<nlohmann::json> ResumeUpload(EventSink& events, const std::string& journalDir, const std::string& taskUuid,
                                    const std::string& jobId = "");

// How an upload job ended: finished (every entry complete and the task completed on the service:
// its code can be downloaded), failed, or cancelled.
struct UploadOutcome {
  bool cancelled = false;
  bool completed = false;  // "task_completed" was sent and accepted
  int64_t finished = 0;    // regular files sent (or already held by the service)
  int64_t failed = 0;
  std::string code;    // the task's code ("" when the task was never registered)
  int64_t taskId = 0;  // the service's task number (0: none)
  std::string reason;  // why it did not finish
};

// The event of an upload that did not finish: one argument, an UploadUnfinishedEvent. The task
// (when there is one) is left unfinished on the service; "paths" are the chosen paths, for
// continuing.
inline constexpr const char* kUploadUnfinishedEvent = "upload-unfinished";

struct UploadUnfinishedEvent {
  std::string jobId;
  std::string state;  // "failed" or "cancelled"
  std::string reason;
  std::string taskUuid;
  int64_t taskId = 0;
  int64_t finished = 0;
  int64_t failed = 0;
  std::optional<std::vector<std::string>> paths;
};

// The job (listener of "StartUpload"): registers the task, uploads its regular files with five
// workers and, when every one is complete, completes the task and emits "task-completed".
// Otherwise the task is reported unfinished ("task_unfinished") and "upload-unfinished" is
// emitted instead; its code is never offered. Returns when every worker has ended. A cancelled
// job (env.stop) takes no new file and aborts the shards in flight.
UploadOutcome RunUploadJob(const UploadEnv& env, const UploadSystemUserInfo& systemUserInfo,
                           const nlohmann::json& args);

// Uploads one regular-file entry (owned by the calling worker).
// With `rest`, what is left once the entry's bytes are stored (reporting its objects and the entry
// to the service) is not done but handed back there, for the caller to run beside its next entry.
// With `aids`, service calls the entry need not wait for in turn run beside it, and a file of
// several shards sends up to kShardsAtOnce at once.
struct WorkerAids;
Status uploadTaskFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer,
                      std::function<Status()>* rest = nullptr, WorkerAids* aids = nullptr);

// Shards of one file in flight at once: the wait for each PUT's answer and TCP's start on each
// shard overlap on a link. Their bodies are streamed from the file, so memory stays small.
inline constexpr size_t kShardsAtOnce = 3;

// Threads beside one upload worker, each with its own kept connection.
struct WorkerAids {
  SideThread calls;  // service calls an entry need not wait for in turn
  SideThread senders[kShardsAtOnce];
  SideThread preparer;  // the next small entry made ready while one is sent
  SideThread asker;     // a large entry's shards asked about while its read pass goes on
  // Signs the worker read, kept in the digest cache a batch at a time (one write to it each).
  std::mutex signsMu;
  std::vector<std::pair<FileStamp, CachedSigns>> signsToKeep;
};
inline constexpr size_t kSignsKeptAtOnce = 64;
// Entries up to this size are made ready while the one before them is sent (a second buffer of
// at most this size per worker).
inline constexpr int64_t kPreparedAheadUpTo = 1 << 20;

// A six-digit task code, 100000 to 999999.
std::string RandomTaskCode();

}  // namespace vt::upload

namespace vt {

template <>
struct RecordFields<upload::UploadUnfinishedEvent> {
  using R = upload::UploadUnfinishedEvent;
  static constexpr const char* kName = "UploadUnfinishedEvent";
  static constexpr auto kFields =
      std::make_tuple(Field("job_id", &R::jobId, "JobID"), Field("state", &R::state, "State"),
                      Field("reason", &R::reason, "Reason"), Field("task_uuid", &R::taskUuid, "TaskUuid"),
                      Field("task_id", &R::taskId, "TaskID"), Field("finished", &R::finished, "Finished"),
                      Field("failed", &R::failed, "Failed"), Field("paths", &R::paths, "Paths"));
};

}  // namespace vt
