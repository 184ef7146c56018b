// Fetching one object over HTTP from the address the storage names: the request plan read from
// the service's object record, and the transfer with its repeats, streamed into the output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/transport.h"
#include "download/download_context.h"
#include "download/file_digest.h"
#include "transfer/progress.h"
#include "transfer/records.h"
#include "utils/result.h"

namespace vt {

// A request header name in canonical form ("content-type" -> "Content-Type").
using http::CanonicalHeaderKey;

struct FetchPlan {
  std::string url;                   // with the query added
  std::vector<std::string> headers;  // "Name: value" lines
};

// Reads "download_url", "download_header" and "download_query" from an object record.
Result<FetchPlan> PlanFetch(const UploadTaskFileShard& rec, const std::string& sign);

// "download_file_object" for one object on the storage `storageId`: the service's record of it
// (its size and download instructions), or the answer asked for ahead (ctx.askedAhead) when there
// is one. A reply that cannot be read is logged and leaves the record empty (the fetch then fails
// its check).
Result<UploadTaskFileShard> AskForObject(const std::string& sign, int64_t storageId, const DownloadContext& ctx);

// Answers to "download_file_object" asked for ahead (a worker's next files' first objects while it
// fetches the current one), by storage and sign; each taken once. An answer expected (asked for
// on another thread, or about to be) is waited for by Take instead of asked again.
class ObjectsAskedAhead {
 public:
  // The answer for this object will be asked for: Take waits for it.
  void Expect(const std::string& sign, int64_t storageId);
  // Asks the service now and keeps the answer.
  void Ask(const std::string& sign, int64_t storageId, const DownloadContext& ctx);
  // Asks unless an answer is kept or expected already.
  void AskUnlessKept(const std::string& sign, int64_t storageId, const DownloadContext& ctx);
  std::optional<Result<UploadTaskFileShard>> Take(const std::string& sign, int64_t storageId);

 private:
  using Key = std::pair<int64_t, std::string>;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Result<UploadTaskFileShard>> answers_;
  std::map<Key, int> expected_;  // asks under way or about to be, by count
};

// Where the object's bytes go.
struct ObjectTarget {
  int outFd = -1;
  int64_t offset = 0;  // where the object starts in the output
  int64_t cap = 0;     // an object never holds more than what is left of its file
  int cacheFd = -1;    // a cached copy's temporary file, or -1
  std::string cachePath;
  ProgressTracker* tracker = nullptr;
  // The file's running digest, fed with the bytes as they are written; may be null.
  RunningFileDigest* whole = nullptr;
  // Whether the object is checked against its own sign here. Without it the caller checks the
  // object through the whole file's digest (one digest pass per byte instead of two).
  bool checkObject = true;
  // Later objects of the file are being written at the same time: a repeat writes the object's
  // range again instead of cutting the file at its start.
  bool othersFollow = false;
  // Told of the successful GET's wait for its first byte against its time; may be null.
  LinkJudge* link = nullptr;
  // For a reader that follows the object's bytes on the disk while they arrive (both null: none).
  // `written` is what the current attempt has written from the object's start; it is set to 0
  // before `attempt` grows, and `attempt` grows before an attempt writes anything.
  std::atomic<int>* attempt = nullptr;
  std::atomic<int64_t>* written = nullptr;
};

// Fetches the object, retrying a retryable failure by the retry policy, writing it at the target;
// checks it against its sign (when the target asks for it). Returns the number of bytes written.
Result<int64_t> FetchObject(const FetchPlan& plan, const std::string& sign, int64_t objectSize,
                            const ObjectTarget& target, const DownloadContext& ctx);

// The failure of a download that is being stopped.
inline constexpr const char* kStopped = "下载已停止";

std::string ObjectCheckFailed(const std::string& sign);

}  // namespace vt
