// Helpers shared by the service's action files: reply constructors, time, text checks, the
// task and entry rows and the paging of lists. Internal to server/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/actions/service.h"
#include "server/db/db.h"
#include "transfer/records.h"
#include "utils/result.h"

namespace vt::server {

using ojson = nlohmann::ordered_json;

inline constexpr int64_t kMiB = 1024 * 1024;
inline constexpr int64_t kMaxPageLimit = 1000;
inline constexpr int64_t kDefaultPageLimit = 20;

int64_t Now();
std::string TimeText(int64_t unixSeconds);

ApiReply Fail(int code, std::string message);
ApiReply Bad(const std::string& message);
// A fault of the service itself (database, store, a broken invariant): the caller is told only
// that it happened; the detail goes to the request log. A database that cannot answer now
// makes it Unavailable.
ApiReply Internal(const std::string& detail);
// 503 with a retry hint: the database or the store is away for the moment.
ApiReply Unavailable(const std::string& detail);
template <class J>
ApiReply Ok(const J& data) {
  ApiReply r;
  r.data = data.dump();
  return r;
}

std::string Lower(std::string s);
std::string Trim(const std::string& s);
bool IsSixDigitCode(const std::string& s);
// Names travel to other machines that join them under a save folder: refuse the forms that
// would leave it (absolute paths, drive letters, ".." components), NUL bytes, and names no
// file system takes (longer than PATH_MAX, a component over NAME_MAX) or that cost a directory
// step for each of thousands of levels.
inline constexpr size_t kMaxNameBytes = 4096;
inline constexpr size_t kMaxNameComponentBytes = 255;
inline constexpr size_t kMaxNameLevels = 256;
bool IsSafeRelativeName(const std::string& name);

// The task states the service keeps: being uploaded, left unfinished by its client, completed
// (every entry complete), failed (reported complete with entries missing). A task still
// "processing" whose upload has been quiet for a while is listed as "unfinished".
inline constexpr const char* kTaskStatusProcessing = "processing";
inline constexpr const char* kTaskStatusUnfinished = "unfinished";
inline bool IsOpenTaskStatus(const std::string& s) { return s == "processing" || s == "unfinished"; }

struct TaskRow {
  int64_t id = 0, userId = 0, storageId = 0, expireAt = 0;
  std::string status, uuid;
  int64_t createdAt = 0, updatedAt = 0;
};
// With `lock` (inside a transaction), the row is held against other processes' changes until
// its end, as Db::LockRow holds it.
Result<std::optional<TaskRow>> LoadTask(Db& db, int64_t id, bool lock = false);

// The columns EntryFromRow reads, in its order.
extern const char* const kEntryColumns;
UploadTaskFile EntryFromRow(const Stmt& st);

// The keys of an entry record as the client writes it (for "prepare_upload_task_file" and
// "task_file_completed", whose other fields are sent empty).
struct EntryKeys {
  std::string fullPath, name, sign, status;
  int64_t id = 0, mode = 0, size = 0, taskId = 0, storageId = 0, shardSize = 0, progress = 0, percent = 0;
  bool dir = false, file = false, link = false;
  uint32_t gid = 0, uid = 0;
  std::optional<nlohmann::json> other;
  std::optional<std::vector<std::string>> shard;
  bool shardsNull = true;
};
std::string ReadEntryKeys(const nlohmann::json& data, const std::string& what, EntryKeys& k);

// A fault met where no request is there to carry it (collection): one line on stderr.
void LogFault(const char* what, const std::string& detail);

ojson PageJson(int64_t page, int64_t limit, int64_t count, ojson records);
void NormalisePage(int64_t& page, int64_t& limit);

}  // namespace vt::server
