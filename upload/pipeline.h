// The upload task pipeline: from a scanned file tree to a completed task on the service.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "transfer/records.h"
#include "upload/object_transfer.h"
#include "utils/result.h"

namespace vt::upload {

inline constexpr int kUploadWorkers = 5;
inline constexpr int64_t kShardUnit = 1048576;  // the service's shard size is in MiB
// Shards beyond this cannot be held by five workers at once on an ordinary machine.
inline constexpr int64_t kMaxShardSizeMiB = 1024;

// The bound method: answers at once and hands the tree to the job by the event "StartUpload".
// `args` is the page's argument list; its first item holds "fileTree".
Result<nlohmann::json> StartUpload(EventSink& events, const nlohmann::json& args);

// The job (listener of "StartUpload"): registers the task, uploads its regular files with five
// workers, completes the task and emits "task-completed". Returns when every worker has ended.
void RunUploadJob(const UploadEnv& env, const UploadSystemUserInfo& systemUserInfo, const nlohmann::json& args);

// One worker's shard buffer, reused from entry to entry; its pages are only touched by reads.
// A small scratch area lets the worker digest the next shard from the file while the current one
// is being sent (the shard's bytes themselves are only ever held in the one buffer).
class ShardBuffer {
 public:
  static constexpr size_t kScratchSize = 1 << 20;
  // A buffer of at least n bytes, or nullptr when it cannot be had.
  char* Get(size_t n);
  size_t Capacity() const { return cap_; }
  char* Scratch();

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  std::unique_ptr<char[]> scratch_;
};

// Uploads one regular-file entry (owned by the calling worker).
Status uploadTaskFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer);

// A six-digit task code, 100000 to 999999.
std::string RandomTaskCode();

}  // namespace vt::upload
