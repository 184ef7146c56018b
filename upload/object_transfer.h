// Sending one shard to storage: ask the service about it, skip what the service holds, send the
// bytes where the service says (raw body or multipart form) with up to six attempts, meter the
// body into progress events and the progress display, then report the object done.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "api/requester.h"
#include "api/retry.h"
#include "transfer/digest_cache.h"
#include "transfer/records.h"
#include "transfer/transfer_control.h"
#include "upload/source_file.h"
#include "utils/events.h"
#include "utils/result.h"

namespace vt::upload {

// What a job's workers share while they run (read-only).
struct UploadEnv {
  api::Requester* requester = nullptr;
  EventSink* events = nullptr;
  // The wait before a retry of any request of the job; empty: through the job's signal (a cancel
  // cuts it short), or a plain sleep without one. Tests shorten it.
  http::RetryWait retryWait;
  // The job's outage gates: its workers wait out an unreachable service or storage together.
  // Null: each request on its own.
  std::shared_ptr<http::OutageGates> outages;
  // Files sent at once (clamped to 1..32).
  int workers = 5;
  // The job's id (carried by its progress events) and its signal; may be empty / null.
  std::string jobId;
  TransferSignal* stop = nullptr;
  // Signs of earlier read passes, by file stamp; may be null (every file is read).
  DigestCache* digests = nullptr;
  // Where registered, not yet completed tasks are recorded for a continuation ("" keeps none).
  std::string journalDir;
  // True once the job is being cancelled.
  bool stopped() const { return stop != nullptr && stop->stopped(); }
  // Bytes the service holds now for this job (a shard stored or found there, a whole file).
  void CountSent(int64_t bytes) const {
    if (stop != nullptr) stop->AddBytes(bytes);
  }
  // How the job's requests wait out failures.
  http::TransferRetry Retry() const { return {retryWait ? retryWait : RetryWaitOf(stop), outages}; }
};

// The failure of an upload that is being cancelled.
inline constexpr const char* kUploadCancelled = "上传已取消";

// "reader-with-progress" for entry `e` (and the shard, when given), the entry carrying "job_id".
void EmitUploadProgress(const UploadEnv& env, const UploadTaskFile& e, const UploadTaskFileShard* shard);

// Decodes a reply's data text into a record; a text that does not decode (or holds a value of
// the wrong type) is logged ("FromJsonString failed: %s") and leaves what was read.
template <class T>
void RecordFromJsonString(const std::string& text, T& out);

// The storage instructions of a prepared shard ("other" of the service's reply).
struct UploadInstructions {
  std::string url;
  std::string method;
  nlohmann::json query;  // object
  std::string fileContent;
  std::string fileField;
};
// Fails, naming the instruction, when one of the five is missing or of another type, when the
// URL is not http or https, or when the method or field name could break the request.
Result<UploadInstructions> ReadInstructions(const std::optional<nlohmann::json>& other);

// One storage request: method, URL (query already added), body as raw bytes or as the single
// file part of a multipart form.
struct StorageRequest {
  std::string method;
  std::string url;
  bool multipart = false;
  std::string field;     // multipart: the part's field name
  std::string fileName;  // multipart: the part's file name
  const char* data = nullptr;
  size_t size = 0;
  // When set, the body's bytes come from here instead of `data`, as the transport asks for them;
  // false aborts the request.
  std::function<bool(size_t pos, char* dst, size_t n)> read;
  TransferSignal* stop = nullptr;  // a stopped signal aborts the transfer within about a second
};
struct StorageResponse {
  long status = 0;
  std::string body;  // at most the first 64 KiB
};
// Called for every read of the body with the bytes read (0 at the end), and with the new position
// when the transport rewinds the body.
struct BodyMeter {
  std::function<void(size_t n)> onRead;
  std::function<void(int64_t position)> onRewind;
};
// Sends the request over the worker's libcurl handle (http::HandleLease: its open connection is
// reused, nothing of an earlier request is) with the storage transport (http::StorageTransport:
// no proxy, stall limit, a deadline from the size, redirects of the same scheme only), no
// "Expect: 100-continue", 2 MiB upload reads. A transport failure is an error worded for the
// retry rule (http::PerformFailure).
Result<StorageResponse> SendStorageRequest(const StorageRequest& req, const BodyMeter& meter);

// How a shard goes beyond its bytes in memory.
struct ShardSend {
  // The bytes are read from the file as they are sent; a reader that finds the file changed ends
  // the shard with its error, without a retry.
  ShardReader* reader = nullptr;
  // The stored object's id goes here, to be reported ("file_object_completed") by the caller
  // later, instead of now.
  std::vector<int64_t>* completions = nullptr;
  // The service's answer to "prepare_upload_file_objects" for this shard, asked for already
  // (AskToStoreShard) while the shard before it was sent; null: asked for here.
  Result<std::string>* asked = nullptr;
  // Held while the entry's record (its shards, its progress) is read or changed, when other
  // shards of the entry are sent at the same time; null when none are.
  std::mutex* entryMu = nullptr;
  // Called once, when the first kStartedAfter bytes of the body have gone to the transport (or
  // the whole body, or when the shard ends without sending).
  std::function<void()> started;
};
inline constexpr int64_t kStartedAfter = 4 << 20;

// "prepare_upload_file_objects" for a shard of `size` bytes signed `sign` on the storage
// `storage`: the service's answer (its data text).
Result<std::string> AskToStoreShard(const UploadEnv& env, const std::string& sign, int64_t size, int64_t storage);

// Sends one shard of entry `e` (appends its shard record to e.shards and keeps e's progress): its
// bytes from `data`, or as `how` says.
Status uploadFileObjects(const UploadEnv& env, const std::string& sign, int64_t size, const char* data, int64_t storage,
                         UploadTaskFile& e, const ShardSend& how = {});

}  // namespace vt::upload
