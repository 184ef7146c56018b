// The records that upload, download, the service and the page share, with their exact JSON.
// Writers put every field in table order; lists and objects never filled are written as null.
// Readers take what they find: missing keys stay zero, unknown keys are ignored, and a value of
// the wrong type leaves its field at zero (the first such problem is reported by the decoder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

using ojson = nlohmann::ordered_json;

// Mode word: nine permission bits plus type and special bits (Go's os.FileMode layout).
namespace mode {
inline constexpr uint32_t kDir = 0x80000000u;
inline constexpr uint32_t kAppend = 0x40000000u;
inline constexpr uint32_t kExclusive = 0x20000000u;
inline constexpr uint32_t kTemporary = 0x10000000u;
inline constexpr uint32_t kSymlink = 0x08000000u;
inline constexpr uint32_t kDevice = 0x04000000u;
inline constexpr uint32_t kNamedPipe = 0x02000000u;
inline constexpr uint32_t kSocket = 0x01000000u;
inline constexpr uint32_t kSetuid = 0x00800000u;
inline constexpr uint32_t kSetgid = 0x00400000u;
inline constexpr uint32_t kCharDevice = 0x00200000u;
inline constexpr uint32_t kSticky = 0x00100000u;
inline constexpr uint32_t kIrregular = 0x00080000u;
inline constexpr uint32_t kTypeMask = 0x8F280000u;
inline constexpr uint32_t kPerm = 0777u;
}  // namespace mode

struct UploadSystemUserInfo {
  std::string sep;
  std::string osName;
  std::string arch;
  std::string name;
  std::string uid;
  std::string gid;
  std::string username;
  std::string homeDir;
  std::string source;
  std::string version;
  bool operator==(const UploadSystemUserInfo&) const = default;
};

struct UploadTaskFileShard {
  int64_t id = 0;
  std::optional<nlohmann::json> other;  // object of transfer instructions, or null
  std::string path;
  std::string sign;
  int64_t size = 0;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
  int64_t storageId = 0;
  int64_t progress = 0;
};

struct UploadTaskFile {
  std::string fullPath;
  int64_t id = 0;
  bool dir = false;
  bool file = false;
  uint32_t gid = 0;
  bool link = false;
  int64_t mode = 0;
  std::string name;
  std::optional<nlohmann::json> other;  // {"target": ...} for links, else null
  std::optional<std::vector<std::string>> shard;
  std::string sign;
  int64_t size = 0;
  std::string status;
  uint32_t uid = 0;
  std::string createdAt;
  std::string updatedAt;
  int64_t taskId = 0;
  int64_t storageId = 0;
  int64_t shardSize = 0;
  int64_t progress = 0;
  int64_t percent = 0;
  std::optional<std::vector<UploadTaskFileShard>> shards;

  // Sums the shards' progress, marks "complete" at Size, sets Percent; returns the new Progress.
  int64_t CalcProgress();
};

struct UploadTask {
  int64_t id = 0;
  bool dir = true;
  UploadSystemUserInfo other;
  std::string path;
  std::string status;
  std::string uuid;
  int64_t fileCount = 0;
  int64_t fileSize = 0;
  std::optional<std::vector<UploadTaskFile>> taskFiles;
};

struct PrepareUploadResponse {
  int64_t id = 0;
  std::string uuid;
  std::string path;
  bool dir = false;
  std::string status;
  UploadSystemUserInfo other;
  std::string expire;
  int64_t fileCount = 0;
  int64_t fileSize = 0;
  int64_t userId = 0;
  int64_t storageId = 0;
  std::string createdAt;
  std::string updatedAt;
};

struct GetFileTreeRequest {
  std::optional<std::vector<std::string>> paths;
  bool skipHiddenFiles = false;
  std::optional<std::vector<std::string>> excludePaths;
};

struct FileInfo {
  std::string fullPath;
  std::string relativePath;
  int64_t size = 0;
  bool isDir = false;
  std::string modTime;
};

struct FileTree {
  std::optional<std::vector<std::string>> paths;
  std::string taskUuid;
  std::vector<FileInfo> files;  // always a list
  std::optional<std::vector<UploadTaskFile>> uploadFiles;
  std::optional<std::vector<UploadTaskFile>> dirs;
  std::optional<std::vector<UploadTaskFile>> links;
  int64_t totalCount = 0;
  int64_t totalSize = 0;
  int64_t totalDirs = 0;
  int64_t totalLinks = 0;
};

ojson ToJson(const UploadSystemUserInfo& v);
ojson ToJson(const UploadTaskFileShard& v);
ojson ToJson(const UploadTaskFile& v);
ojson ToJson(const UploadTask& v);
ojson ToJson(const PrepareUploadResponse& v);
ojson ToJson(const GetFileTreeRequest& v);
ojson ToJson(const FileInfo& v);
ojson ToJson(const FileTree& v);

// Decoders: fill `out` from `j`; return the first type problem met ("" when none). A non-object
// `j` (null included) leaves `out` untouched and is reported unless it is null.
std::string FromJson(const nlohmann::json& j, UploadSystemUserInfo& out);
std::string FromJson(const nlohmann::json& j, UploadTaskFileShard& out);
std::string FromJson(const nlohmann::json& j, UploadTaskFile& out);
std::string FromJson(const nlohmann::json& j, UploadTask& out);
std::string FromJson(const nlohmann::json& j, PrepareUploadResponse& out);
std::string FromJson(const nlohmann::json& j, GetFileTreeRequest& out);
std::string FromJson(const nlohmann::json& j, FileInfo& out);
std::string FromJson(const nlohmann::json& j, FileTree& out);

// Reading helpers for other records built the same way.
namespace jsonread {
// True when `j` is not an object (nothing to read); a non-null value is reported in `err`.
bool NotObject(const nlohmann::json& j, std::string& err, const char* what);
void Text(const nlohmann::json& j, const char* key, std::string& out, std::string& err);
void Int(const nlohmann::json& j, const char* key, int64_t& out, std::string& err);
void UInt32(const nlohmann::json& j, const char* key, uint32_t& out, std::string& err);
void Bool(const nlohmann::json& j, const char* key, bool& out, std::string& err);
void Object(const nlohmann::json& j, const char* key, std::optional<nlohmann::json>& out, std::string& err);
void TextList(const nlohmann::json& j, const char* key, std::optional<std::vector<std::string>>& out, std::string& err);
// A nested record under `key`, read with its own FromJson.
template <class T>
void Record(const nlohmann::json& j, const char* key, T& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end()) return;
  std::string e = FromJson(*it, out);
  if (err.empty()) err = e;
}
template <class T>
void List(const nlohmann::json& j, const char* key, std::optional<std::vector<T>>& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) {
    if (err.empty()) err = std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key;
    return;
  }
  std::vector<T> items;
  items.reserve(it->size());
  for (const auto& e : *it) {
    T item{};
    std::string e2 = FromJson(e, item);
    if (err.empty() && !e2.empty()) err = e2;
    items.push_back(std::move(item));
  }
  out = std::move(items);
}
}  // namespace jsonread

// JSON helpers: optional lists and objects write null when never filled.
template <class T>
ojson ListToJson(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  ojson a = ojson::array();
  for (const auto& e : *v) a.push_back(ToJson(e));
  return a;
}
ojson TextListToJson(const std::optional<std::vector<std::string>>& v);
ojson ObjectToJson(const std::optional<nlohmann::json>& v);

}  // namespace vt
