// Helpers for the service's own tests: a signed-in user talking to the task endpoint, the
// records the client would send, and storage requests that follow the service's instructions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/server/server_fixture.h"
#include "transfer/records.h"

namespace vt::test {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Bytes that differ per seed, so objects of different tests never share content by accident.
std::string Bytes(size_t n, uint32_t seed);

// A user with a token on a running server.
class User {
 public:
  User(const ReferenceServer& server, std::string name, std::string token)
      : server_(&server), name_(std::move(name)), token_(std::move(token)) {}
  // Signs a user in (creating it); fails the current test when that is refused.
  static User SignIn(ReferenceServer& server, const std::string& name);

  const std::string& name() const { return name_; }
  const std::string& token() const { return token_; }

  // The reply envelope.
  json Call(const std::string& action, const json& data) const;
  // The reply's data (key order kept) for a call that must succeed; fails the test otherwise.
  ojson Ok(const std::string& action, const json& data) const;
  // The code of a call that must fail.
  int Code(const std::string& action, const json& data) const;

 private:
  const ReferenceServer* server_;
  std::string name_;
  std::string token_;
};

// Records as the client writes them.
UploadTaskFile FileEntry(const std::string& name, int64_t size);
UploadTaskFile DirEntry(const std::string& name);
UploadTaskFile LinkEntry(const std::string& name, const std::string& target);
json TaskPayload(const std::vector<UploadTaskFile>& entries, const std::string& path = "/home/u/data",
                 const std::string& uuid = "123456");
json ShardPayload(const std::string& sign, int64_t size, int64_t storageId = 1);
json TaskFilter(const std::string& uuid = "", bool exact = false, int64_t page = 1, int64_t limit = 20,
                const std::string& path = "", const std::string& status = "");
json FilesFilter(const std::string& uuid, int64_t page = 1, int64_t limit = 20, const std::string& name = "",
                 const std::string& fileType = "", const std::string& status = "");

struct HttpResult {
  int status = 0;     // 0: no response (transport failure)
  std::string error;  // the transport failure
  std::string body;
};

// Sends bytes as the upload instructions say (method, URL, query in key order, raw or form).
HttpResult UploadByInstructions(const json& other, const std::string& sign, const std::string& bytes);
// A multipart upload with a chosen field and file name (for refusals).
HttpResult UploadMultipart(const json& other, const std::string& field, const std::string& filename,
                           const std::string& bytes);
// GET as the download instructions say.
HttpResult DownloadByInstructions(const json& other);
// Any request to a URL (for refusals).
HttpResult Request(const std::string& method, const std::string& url, const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {});

// The same with libcurl, as the client sends it (large bodies announce "Expect: 100-continue").
HttpResult CurlUpload(const json& other, const std::string& sign, const std::string& bytes);

// The URL with the instructions' query appended the way the client does it.
std::string UploadUrl(const json& other);
std::string DownloadUrl(const json& other);

struct UploadedFile {
  ojson prepared;                   // reply of "prepare_upload_task_file"
  std::vector<std::string> shards;  // signs in order
  std::vector<std::string> forms;   // "raw"/"multipart" per shard sent ("" when already held)
  std::vector<json> sent;           // the upload instructions of each shard sent
};

// The client's whole road for one regular file of a prepared task: prepare the entry, cut it
// into shards of the chosen size, prepare/send/complete every shard, then the entry.
UploadedFile UploadFile(const User& u, const ojson& task, UploadTaskFile entry, const std::string& content);

// Object files under a data directory.
std::vector<std::string> StoredObjects(const std::string& dataDir);

// Whether the store still has the copy that upload instructions of `server` write to: the file
// under its data directory (its own storage), or in the S3 bucket the key the URL names or, once
// confirmed, its kept key (asked with a URL presigned by the keys in S3_ACCESS_KEY /
// S3_SECRET_KEY).
bool CopyExists(const ReferenceServer& server, const json& instructions, const std::string& sign);

}  // namespace vt::test
