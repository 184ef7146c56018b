// The service behind POST /api/task/gui and the storage endpoints: accounts and tokens, tasks
// and entries, objects, signed storage URLs, expiry and garbage collection (SQLite + files).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/db.h"
#include "server/faults.h"
#include "server/options.h"
#include "utils/result.h"

namespace vt::server {

// Codes of the reply envelope.
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeBadRequest = 400;
inline constexpr int kCodeUnauthorized = 401;
inline constexpr int kCodeForbidden = 403;
inline constexpr int kCodeNotFound = 404;
inline constexpr int kCodeConflict = 409;
inline constexpr int kCodeInternal = 500;

// Storage URL parameters.
inline constexpr const char* kQueryExpires = "vt-expires";
inline constexpr const char* kQuerySize = "vt-size";
inline constexpr const char* kQuerySignature = "vt-signature";
inline constexpr const char* kDownloadAuthHeader = "Authorization";
inline constexpr const char* kDownloadAuthScheme = "VT-Storage ";
inline constexpr const char* kUploadFileField = "vt_object";

struct ApiHeaders {
  std::string contentType;
  std::string source;         // vt-source
  std::string version;        // vt-version
  std::string username;       // vt-username
  std::string sign;           // vt-sign
  std::string authorization;  // Authorization
};

struct ApiReply {
  int code = kCodeOk;
  std::string message;
  std::string data = "{}";  // JSON text, only meaningful with code 0
  // For the request log.
  std::string action;
  std::string username;
};

struct UploadTicket {
  std::string sign;
  int64_t size = 0;
};

struct DownloadTicket {
  std::string sign;
  int64_t size = 0;
  std::string path;
};

// What a storage request failed on: an HTTP status and a short reason (for the log and body).
struct StorageRefusal {
  int status = 400;
  std::string reason;
};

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
  // The body was written to tmpPath and matched size and MD5: move it into place and record it.
  Status CommitObject(const UploadTicket& ticket, const std::string& tmpPath);
  std::optional<StorageRefusal> CheckDownload(const std::string& sign, const std::map<std::string, std::string>& query,
                                              const std::string& authHeader, DownloadTicket& out);

  // Removes expired tasks, then objects that no task references (and no upload in progress).
  void RunCleanup();

  std::string ObjectPath(const std::string& sign) const;

 private:
  struct Caller {
    int64_t userId = 0;
    std::string name;
  };
  using json = nlohmann::json;

  ApiReply Dispatch(const std::string& action, const json& data, const Caller& caller);
  ApiReply Login(const json& data);
  Result<Caller> Authenticate(const ApiHeaders& h);

  ApiReply SelfUpdate(const json& data);
  ApiReply PrepareUpload(const Caller& c, const json& data);
  ApiReply PrepareUploadTaskFile(const Caller& c, const json& data);
  ApiReply PrepareUploadFileObjects(const Caller& c, const json& data);
  ApiReply FileObjectCompleted(const Caller& c, const json& data);
  ApiReply TaskFileCompleted(const Caller& c, const json& data);
  ApiReply TaskCompleted(const Caller& c, const json& data);
  ApiReply ListTask(const Caller& c, const json& data);
  ApiReply TaskDetail(const Caller& c, const json& data);
  ApiReply DeleteTask(const Caller& c, const json& data);
  ApiReply DownloadFileObject(const Caller& c, const json& data);

  // Helpers that expect mu_ held.
  Status InitSchema();
  Result<std::string> AllocateTaskCode(const std::string& proposed);
  Result<nlohmann::ordered_json> TaskJson(int64_t taskId);
  Result<nlohmann::ordered_json> EntryJson(int64_t entryId);
  void CollectGarbageLocked(int64_t now);
  bool ObjectStoredLocked(const std::string& sign, int64_t size);

  std::string SignUpload(UploadForm form, const std::string& sign, int64_t size, int64_t expires) const;
  std::string SignDownload(const char* part, const std::string& sign, int64_t expires) const;
  // Streams the stored objects of `signs` through MD5; "" when one is missing or unreadable.
  std::string ContentMd5(const std::vector<std::string>& signs) const;

  Options opt_;
  Faults& faults_;
  std::string publicUrl_;
  std::string key_;
  std::string objectsDir_;
  std::string tmpDir_;
  std::atomic<uint64_t> formCounter_{0};
  std::atomic<uint64_t> tmpCounter_{0};

  std::mutex mu_;  // guards db_ and the object files' lifetime (commit vs. collection)
  Db db_;
};

}  // namespace vt::server
