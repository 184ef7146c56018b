// The records that upload, download, the service and the page share. Each is described once by
// its field table below; JSON and log texts follow from it (utils/json_record.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_record.h"

namespace vt {

// Mode word: nine permission bits plus type and special bits (Go's os.FileMode layout).
namespace mode {
// The top bit, so a mode word needs an unsigned 32-bit type or a wider one: a directory with
// permissions 0755 is 0x800001ED, which does not fit a signed 32-bit integer.
inline constexpr uint32_t kDir = 0x80000000u;
inline constexpr uint32_t kAppend = 0x40000000u;
inline constexpr uint32_t kExclusive = 0x20000000u;
inline constexpr uint32_t kTemporary = 0x10000000u;
inline constexpr uint32_t kSymlink = 0x08000000u;
inline constexpr uint32_t kDevice = 0x04000000u;
inline constexpr uint32_t kNamedPipe = 0x02000000u;
inline constexpr uint32_t kSocket = 0x01000000u;
// Setuid, setgid and sticky sit far above the permission bits here, while POSIX st_mode has them
// at 04000, 02000 and 01000. A system mode must therefore be translated bit by bit, not copied.
inline constexpr uint32_t kSetuid = 0x00800000u;
inline constexpr uint32_t kSetgid = 0x00400000u;
// In Go's layout a character device carries this bit together with kDevice; a block device carries
// kDevice alone.
inline constexpr uint32_t kCharDevice = 0x00200000u;
inline constexpr uint32_t kSticky = 0x00100000u;
inline constexpr uint32_t kIrregular = 0x00080000u;
// The union of kDir, kSymlink, kDevice, kNamedPipe and kSocket (0x8F000000) with kCharDevice and
// kIrregular (0x00280000). A word with none of these bits is a regular file. Append, setuid and
// the like are left out because they do not change the type; a new type bit has to be added here
// as well.
inline constexpr uint32_t kTypeMask = 0x8F280000u;
// Octal; these nine bits have the same layout as in st_mode.
inline constexpr uint32_t kPerm = 0777u;
}  // namespace mode

// UploadTask and PrepareUploadResponse both hold one of these as `other`, so a changed key alters
// the JSON of both. uid and gid are text here, whereas UploadTaskFile has them as numbers.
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
  // Compares member by member, so a new member takes part in equality without further code.
  bool operator==(const UploadSystemUserInfo&) const = default;
};

// One part of an UploadTaskFile, held in its `shards`. CalcProgress reads only `progress` from it;
// the shard's own size and status do not affect the sum.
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

// One entry of an upload, used for files, directories and links alike. The flags dir, file and
// link are independent members that the record does not keep exclusive, so whoever fills it in
// must set them consistently.
struct UploadTaskFile {
  std::string fullPath;
  int64_t id = 0;
  bool dir = false;
  bool file = false;
  uint32_t gid = 0;
  bool link = false;
  // 64 bits wide, so a mode word with kDir set stays positive: 0x800001ED is 2147484141.
  int64_t mode = 0;
  std::string name;
  std::optional<nlohmann::json> other;  // {"target": ...} for links, else null
  // Not to be confused with `shards` below: this is a list of strings under its own JSON key, and
  // CalcProgress does not look at it.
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
  // Overwritten by CalcProgress with the sum over `shards`, so a value set directly lasts only
  // until the next call.
  int64_t progress = 0;
  int64_t percent = 0;
  // When absent, CalcProgress counts it as zero progress, the same as an empty list.
  std::optional<std::vector<UploadTaskFileShard>> shards;

  // Sums the shards' progress, marks "complete" at Size, sets Percent; returns the new Progress.
  int64_t CalcProgress();
};

struct UploadTask {
  int64_t id = 0;
  // Starts as true, unlike `dir` in UploadTaskFile and PrepareUploadResponse, so code that needs
  // false has to set it.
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
  std::optional<UploadSystemUserInfo> other;  // the uploading machine; a task may come without it
  std::string expire;
  int64_t fileCount = 0;
  int64_t fileSize = 0;
  int64_t userId = 0;
  int64_t storageId = 0;
  std::string createdAt;
  std::string updatedAt;
};

struct GetFileTreeRequest {
  // Optional, so an absent list stays distinct from an empty one.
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
  // A plain vector has no absent state, in contrast to the optional lists around it.
  std::vector<FileInfo> files;  // always a list
  std::optional<std::vector<UploadTaskFile>> uploadFiles;
  std::optional<std::vector<UploadTaskFile>> dirs;
  std::optional<std::vector<UploadTaskFile>> links;
  // The totals are stored figures that nothing in the record ties to the lists, so code that
  // changes a list has to update them too.
  int64_t totalCount = 0;
  int64_t totalSize = 0;
  int64_t totalDirs = 0;
  int64_t totalLinks = 0;
};

// Field tables: JSON key, member, and the field name the "%+v" log texts show.
template <>
struct RecordFields<UploadSystemUserInfo> {
  using R = UploadSystemUserInfo;
  static constexpr const char* kName = "UploadSystemUserInfo";
  // A member without an entry here still compiles but has no JSON key or log name, so a new member
  // needs its Field as well.
  static constexpr auto kFields = std::make_tuple(
      Field("sep", &R::sep, "Sep"), Field("os_name", &R::osName, "OsName"), Field("arch", &R::arch, "Arch"),
      Field("name", &R::name, "Name"), Field("uid", &R::uid, "Uid"), Field("gid", &R::gid, "Gid"),
      Field("username", &R::username, "Username"), Field("home_dir", &R::homeDir, "HomeDir"),
      Field("source", &R::source, "Source"), Field("version", &R::version, "Version"));
};

template <>
struct RecordFields<UploadTaskFileShard> {
  using R = UploadTaskFileShard;
  static constexpr const char* kName = "UploadTaskFileShard";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &R::id, "ID"), Field("other", &R::other, "Other"), Field("path", &R::path, "Path"),
      Field("sign", &R::sign, "Sign"), Field("size", &R::size, "Size"), Field("status", &R::status, "Status"),
      Field("created_at", &R::createdAt, "CreatedAt"), Field("updated_at", &R::updatedAt, "UpdatedAt"),
      Field("storage_id", &R::storageId, "StorageID"), Field("progress", &R::progress, "Progress"));
};

// Follows the table of UploadTaskFileShard, its element type: a specialization must be declared
// before any use that would instantiate it. Keep tables of nested records ahead of those that hold
// them.
template <>
struct RecordFields<UploadTaskFile> {
  using R = UploadTaskFile;
  static constexpr const char* kName = "UploadTaskFile";
  static constexpr auto kFields = std::make_tuple(
      Field("full_path", &R::fullPath, "FullPath"), Field("id", &R::id, "ID"), Field("dir", &R::dir, "Dir"),
      Field("file", &R::file, "File"), Field("gid", &R::gid, "Gid"), Field("link", &R::link, "Link"),
      Field("mode", &R::mode, "Mode"), Field("name", &R::name, "Name"), Field("other", &R::other, "Other"),
      Field("shard", &R::shard, "Shard"), Field("sign", &R::sign, "Sign"), Field("size", &R::size, "Size"),
      Field("status", &R::status, "Status"), Field("uid", &R::uid, "Uid"),
      Field("created_at", &R::createdAt, "CreatedAt"), Field("updated_at", &R::updatedAt, "UpdatedAt"),
      Field("task_id", &R::taskId, "TaskID"), Field("storage_id", &R::storageId, "StorageID"),
      Field("shard_size", &R::shardSize, "ShardSize"), Field("progress", &R::progress, "Progress"),
      Field("percent", &R::percent, "Percent"), Field("shards", &R::shards, "Shards"));
};

template <>
struct RecordFields<UploadTask> {
  using R = UploadTask;
  static constexpr const char* kName = "UploadTask";
  static constexpr auto kFields =
      std::make_tuple(Field("id", &R::id, "ID"), Field("dir", &R::dir, "Dir"), Field("other", &R::other, "Other"),
                      Field("path", &R::path, "Path"), Field("status", &R::status, "Status"),
                      Field("uuid", &R::uuid, "UUID"), Field("file_count", &R::fileCount, "FileCount"),
                      Field("file_size", &R::fileSize, "FileSize"), Field("task_files", &R::taskFiles, "TaskFiles"));
};

template <>
struct RecordFields<PrepareUploadResponse> {
  using R = PrepareUploadResponse;
  static constexpr const char* kName = "PrepareUploadResponse";
  static constexpr auto kFields =
      std::make_tuple(Field("id", &R::id, "ID"), Field("uuid", &R::uuid, "UUID"), Field("path", &R::path, "Path"),
                      Field("dir", &R::dir, "Dir"), Field("status", &R::status, "Status"),
                      Field("other", &R::other, "Other"), Field("expire", &R::expire, "Expire"),
                      Field("file_count", &R::fileCount, "FileCount"), Field("file_size", &R::fileSize, "FileSize"),
                      Field("user_id", &R::userId, "UserID"), Field("storage_id", &R::storageId, "StorageID"),
                      Field("created_at", &R::createdAt, "CreatedAt"), Field("updated_at", &R::updatedAt, "UpdatedAt"));
};

template <>
struct RecordFields<GetFileTreeRequest> {
  using R = GetFileTreeRequest;
  static constexpr const char* kName = "GetFileTreeRequest";
  // These keys are camelCase, while the upload records use snake_case; the key is given as text
  // and not derived from the member name.
  static constexpr auto kFields = std::make_tuple(Field("paths", &R::paths, "Paths"),
                                                  Field("skipHiddenFiles", &R::skipHiddenFiles, "SkipHiddenFiles"),
                                                  Field("excludePaths", &R::excludePaths, "ExcludePaths"));
};

template <>
struct RecordFields<FileInfo> {
  using R = FileInfo;
  static constexpr const char* kName = "FileInfo";
  static constexpr auto kFields = std::make_tuple(
      Field("fullPath", &R::fullPath, "FullPath"), Field("relativePath", &R::relativePath, "RelativePath"),
      Field("size", &R::size, "Size"), Field("isDir", &R::isDir, "IsDir"), Field("modTime", &R::modTime, "ModTime"));
};

template <>
struct RecordFields<FileTree> {
  using R = FileTree;
  static constexpr const char* kName = "FileTree";
  // Both key styles meet here: task_uuid stands among camelCase names. The log name is "TaskUuid",
  // though UploadTask shows its own as "UUID", so neither text can be worked out from a general
  // rule.
  static constexpr auto kFields = std::make_tuple(
      Field("paths", &R::paths, "Paths"), Field("task_uuid", &R::taskUuid, "TaskUuid"),
      Field("files", &R::files, "Files"), Field("uploadFiles", &R::uploadFiles, "UploadFiles"),
      Field("dirs", &R::dirs, "Dirs"), Field("links", &R::links, "Links"),
      Field("totalCount", &R::totalCount, "TotalCount"), Field("totalSize", &R::totalSize, "TotalSize"),
      Field("totalDirs", &R::totalDirs, "TotalDirs"), Field("totalLinks", &R::totalLinks, "TotalLinks"));
};

}  // namespace vt
