// The service behind POST /api/task/gui and the storage endpoints: accounts and tokens, tasks
// and entries, objects, signed storage URLs, expiry and garbage collection (SQLite + files).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/actions/running_digests.h"
#include "server/common/faults.h"
#include "server/common/options.h"
#include "server/db/db.h"
#include "server/guards/code_guard.h"
#include "server/guards/shared_code_guard.h"
#include "server/guards/token_cache.h"
#include "server/store/object_store.h"
#include "server/store/url_signer.h"
#include "utils/result.h"

namespace vt::server {

// Codes of the reply envelope.
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeBadRequest = 400;
inline constexpr int kCodeUnauthorized = 401;
inline constexpr int kCodeForbidden = 403;
inline constexpr int kCodeNotFound = 404;
inline constexpr int kCodeConflict = 409;
inline constexpr int kCodeTooMany = 429;
inline constexpr int kCodeInternal = 500;
// The database or the store cannot answer now: the reply says when to try again.
inline constexpr int kCodeUnavailable = 503;
inline constexpr int kCodeInsufficientStorage = 507;
inline constexpr int kRetryAfterSeconds = 1;
inline constexpr const char* kUnavailableMessage = "服务暂时不可用，请稍后重试";
inline constexpr const char* kStorageFullMessage = "存储空间不足";

struct ApiHeaders {
  std::string contentType;
  std::string source;         // vt-source
  std::string version;        // vt-version
  std::string username;       // vt-username
  std::string sign;           // vt-sign
  std::string authorization;  // Authorization
  std::string remoteAddr;     // the peer's address (limits of lookups by code)
};

struct ApiReply {
  int code = kCodeOk;
  std::string message;
  std::string data = "{}";  // JSON text, only meaningful with code 0
  // For the request log.
  std::string action;
  std::string username;
  std::string note;   // e.g. a task opened by its code
  std::string error;  // an internal fault's detail: logged, never sent
};

struct UploadTicket {
  std::string sign;
  int64_t size = 0;
  int64_t uploader = 0;  // the account the URL was issued to
};

struct DownloadTicket {
  std::string sign;
  int64_t size = 0;
  std::string path;
};

struct TaskRow;

class Service {
 public:
  Service(Options options, Faults& faults);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Creates the data directory layout, opens the database and loads (or makes) the signing key.
  Status Open();
  void Close();
  // The base of storage URLs, known once the listening port is.
  void SetPublicUrl(std::string url);
  const Options& options() const { return opt_; }

  // Whether the headers alone carry a valid sign and a token of the named user; the endpoint
  // reads large bodies only for such callers.
  bool HeadersAuthorised(const ApiHeaders& headers);
  // One envelope: body text and headers in, reply out (never throws).
  ApiReply HandleEnvelope(const std::string& body, const ApiHeaders& headers);

  // Storage: check a request before its body is read.
  std::optional<StorageRefusal> CheckUpload(UploadForm form, const std::string& sign,
                                            const std::map<std::string, std::string>& query, UploadTicket& out);
  // A fresh temporary file path under the data directory (the file is created exclusively).
  Result<std::pair<int, std::string>> CreateTempFile();
  // The digest of the file this shard most likely continues (null: none), to be fed with the
  // body as it arrives (running_digests.h).
  std::unique_ptr<ShardDigest> TakeShardDigest(const UploadTicket& ticket);
  // The body was written to tmpPath and matched size and MD5: move it into place and record it;
  // the file's digest fed with it moves on.
  Status CommitObject(const UploadTicket& ticket, const std::string& tmpPath,
                      std::unique_ptr<ShardDigest> digest = nullptr);
  std::optional<StorageRefusal> CheckDownload(const std::string& sign, const std::map<std::string, std::string>& query,
                                              const std::string& authHeader, DownloadTicket& out);

  // Removes expired tasks, then objects that no task references (and no upload in progress).
  // With PostgreSQL one process at a time does it: a pass runs only in the process that holds
  // the cleanup lease (a session advisory lock) and is skipped elsewhere.
  void RunCleanup();

  // Health (health.cpp). Whether the database answers and the store answers and has room; the
  // answer is kept for a second so that frequent health checks cost little.
  struct Readiness {
    bool ready = true;
    std::string reason;  // why not
  };
  Readiness CheckReadiness();
  // Whether the store is known to be full: the data directory's free space, or for a remote
  // store what the last readiness check found.
  bool StoreFull();
  // A write the store refused for want of space: StoreFull() says so until the next check of
  // the store finds room.
  void NoteStoreFull(const std::string& detail);
  DbPoolStats DatabasePool() const { return db_.PoolStats(); }
  // Requests of the service to the object store that failed (unreachable, refused, full).
  uint64_t StoreErrors() const { return storeErrors_.load(); }

  // The check command (check.cpp): compares the database with the store and prints to `out`
  // what differs; with `repair`, removes orphans from the store and records of missing objects
  // that nothing uses. The number of differences found.
  Result<int64_t> CheckStore(bool repair, std::FILE* out);

  std::string ObjectPath(const std::string& sign) const { return local_.Path(sign); }

 private:
  struct Caller {
    int64_t userId = 0;
    std::string name;
    std::string address;
  };
  using json = nlohmann::json;

  ApiReply Dispatch(const std::string& action, const json& data, const Caller& caller);
  // `fault` (when given) receives the detail of a database failure, which is not the caller's.
  Result<Caller> Authenticate(const ApiHeaders& h, std::string* fault = nullptr);

  // Accounts and the update check (accounts.cpp).
  ApiReply Login(const json& data, const std::string& address);
  // The sign-in and registration limits (`shared` with PostgreSQL, else `local`): 0 to go on,
  // else the seconds to wait, or an error of the database.
  Result<int64_t> AdmitTo(CodeGuard& local, SharedCodeGuard* shared, int64_t userId, const std::string& address);
  Status MissAt(CodeGuard& local, SharedCodeGuard* shared, int64_t userId, const std::string& address);
  ApiReply SelfUpdate(const json& data);
  // Tasks and their entries (upload_tasks.cpp).
  ApiReply PrepareUpload(const Caller& c, const json& data);
  ApiReply PrepareUploadTaskFile(const Caller& c, const json& data);
  ApiReply TaskCompleted(const Caller& c, const json& data);
  // The client's word that its upload ended before every entry was complete.
  ApiReply TaskUnfinished(const Caller& c, const json& data);
  // Objects and shard lists (upload_objects.cpp).
  ApiReply PrepareUploadFileObjects(const Caller& c, const json& data);
  // The answer about an object of the caller's (its record and hold made): "completed" when held,
  // else where to send it. A refusal instead when it cannot be had.
  std::optional<ApiReply> ObjectAnswerLocked(const Caller& c, const std::string& sign, int64_t size, int64_t now,
                                             nlohmann::ordered_json& reply);
  ApiReply FileObjectCompleted(const Caller& c, const json& data);
  ApiReply TaskFileCompleted(const Caller& c, const json& data);
  // Lists, details, deletion and download URLs (task_queries.cpp).
  ApiReply ListTask(const Caller& c, const json& data);
  ApiReply TaskDetail(const Caller& c, const json& data);
  ApiReply DeleteTask(const Caller& c, const json& data);
  ApiReply DownloadFileObject(const Caller& c, const json& data);
  // Which whole-file signs the caller may reuse (reusable_files.cpp).
  ApiReply ReusableFiles(const Caller& c, const json& data);

  // Helpers that expect mu_ held.
  Status InitSchema();
  // The caller's own live task (open for changes when mustBeOpen), or the reply that refuses it.
  // An open task is one still being uploaded or one left unfinished (which a further upload call
  // continues); such a call keeps it alive (KeepUploadOpenLocked).
  // With `lockRow` (inside a transaction), the task's row is held until its end (Db::LockRow).
  std::optional<ApiReply> OwnTaskLocked(const Caller& c, int64_t taskId, int64_t now, bool mustBeOpen, TaskRow& out,
                                        bool lockRow = false);
  // The same for a request that names the task by its only key "id" (deleting it, ending its
  // upload or leaving it unfinished): a malformed request is refused as well.
  std::optional<ApiReply> OwnTaskOfRequestLocked(const Caller& c, const json& data, const char* action, int64_t now,
                                                 TaskRow& out);
  // Upload activity on a task: it is "processing" again and lives for the unfinished lifetime
  // from now (never beyond its full lifetime). Written at most every few seconds per task.
  void KeepUploadOpenLocked(const TaskRow& task, int64_t now);
  // The same for every task of the account still being uploaded (object calls name no task).
  void KeepUserUploadsOpenLocked(int64_t userId, int64_t now);
  // When a task that has not completed expires if nothing more happens from `now`.
  int64_t UnfinishedExpiry(int64_t createdAt, int64_t now) const;
  Result<std::string> AllocateTaskCode();
  Result<nlohmann::ordered_json> TaskJson(int64_t taskId);
  // A task's status as lists show it.
  std::string ListedStatus(const std::string& status, int64_t updatedAt, int64_t now) const;
  Result<nlohmann::ordered_json> EntryJson(int64_t entryId);
  void CollectGarbageLocked(int64_t now);
  // An account's upload copy in the remote store, whose kept copy is recorded, is deleted off the
  // answer's path by one thread of the process (RemovalLoop); its row in store_removals goes
  // with it. Rows older than `cutoff` (a process stopped before it got to them) are finished by
  // the cleanup.
  void QueueRemoval(int64_t userId, const std::string& sign);
  void RemovalLoop();
  void StopRemovals();
  void CollectLeftRemovalsLocked(int64_t cutoff);
  // Forgets the rows of removals done.
  void ForgetRemovalsLocked(const std::vector<std::pair<int64_t, std::string>>& done);
  // Holds untouched since `cutoff` (uploads never reported) end, with their remote copies.
  void ReleaseStaleHoldsLocked(int64_t cutoff);
  // A database failure reads as false, with its detail in `fault` (when given): callers that can
  // tell the caller so must not answer it as "not there".
  bool ObjectStoredLocked(const std::string& sign, int64_t size, std::string* fault = nullptr);
  // The instant upload's rule: a checked, completed entry (other than `exceptEntry`) of a live
  // task with this content, whose objects are all stored and were all sent by the caller. Its
  // shard list text and shard size, or nullopt (reusable_files.cpp).
  Result<std::optional<std::pair<std::string, int64_t>>> HeldContentLocked(const Caller& c, const std::string& sign,
                                                                           int64_t size, int64_t exceptEntry,
                                                                           int64_t now);
  // An object's record (made when there is none; its id) and the account's hold on it, in one
  // transaction; whether it is stored (`present`) and was sent by the account (`stored`), or the
  // reply that refuses it.
  std::optional<ApiReply> RecordObjectAndHoldLocked(int64_t userId, const std::string& sign, int64_t size, int64_t now,
                                                    int64_t& objectId, bool& present, bool& stored);
  // An entry's shard references, in order, to an entry that has none.
  Status InsertShardRefsLocked(int64_t entryId, const std::vector<std::string>& shards);
  // The account's upload holds on `signs` end by one use each (a sign listed twice, two): a hold
  // used up is removed, one that another of its files still uses is counted down.
  Status ReleaseHoldsLocked(int64_t userId, const std::vector<std::string>& signs);
  // Whether the account has sent this object's bytes itself (only then is it offered as held).
  bool UploadedByLocked(int64_t userId, const std::string& sign, std::string* fault = nullptr);
  // A lookup of a live task by its code by someone who neither owns it nor has opened it: counted
  // against the caller's limits (the refusal when over them). Sets taskId (0: no such task) and,
  // when the task is another's, records the opening and says so in `note`.
  std::optional<ApiReply> OpenByCodeLocked(const Caller& c, const std::string& code, int64_t now, int64_t& taskId,
                                           std::string& note);

  Options opt_;
  Faults& faults_;
  UrlSigner signer_;
  LocalObjectStore local_{signer_};
  std::unique_ptr<ObjectStore> remote_;
  ObjectStore* store_ = &local_;  // local_ or remote_
  std::atomic<uint64_t> formCounter_{0};
  std::atomic<uint64_t> storeErrors_{0};
  CodeGuard guard_;                               // lookup limits with SQLite (one process)
  std::unique_ptr<SharedCodeGuard> sharedGuard_;  // with PostgreSQL: kept in the database
  CodeGuard signInGuard_;                         // failed sign-ins, likewise
  std::unique_ptr<SharedCodeGuard> sharedSignInGuard_;
  CodeGuard registrationGuard_;  // new accounts per address, likewise
  std::unique_ptr<SharedCodeGuard> sharedRegistrationGuard_;
  RunningDigests digests_;
  TokenCache tokens_;

  std::mutex keptOpenMu_;
  std::unordered_map<int64_t, int64_t> keptOpenAt_;  // account -> when its uploads were last kept open

  std::mutex healthMu_;  // the kept readiness answer
  std::chrono::steady_clock::time_point checkedAt_{};
  Readiness lastReadiness_;
  StoreState lastStore_;
  std::chrono::steady_clock::time_point storeCheckedAt_{};

  std::mutex removalMu_;
  std::condition_variable removalCv_;
  std::deque<std::pair<int64_t, std::string>> removals_;  // (account, sign) of copies to delete
  bool removalsStopping_ = false;
  std::thread removalThread_;  // started with the first removal, ended by Close()

  Db db_;
  // Held around every use of db_: it leases one of the database's connections to the thread
  // (SQLite has one, so there it also orders object commits against collection).
  ConnectionLock mu_{db_};
};

}  // namespace vt::server
