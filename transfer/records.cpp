#include "transfer/records.h"

#include <cmath>

namespace vt {

using nlohmann::json;

namespace jsonread {
namespace {
void TypeError(std::string& err, const json& v, const char* key, const char* want) {
  if (err.empty()) err = std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key + " of type " + want;
}
}  // namespace

void Text(const json& j, const char* key, std::string& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_string()) out = it->get<std::string>();
  else TypeError(err, *it, key, "string");
}

void Int(const json& j, const char* key, int64_t& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) TypeError(err, *it, key, "int64");
    else out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    // A whole number written with a fraction or exponent (1e+06) still fits an integer field.
    double d = it->get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) out = static_cast<int64_t>(d);
    else TypeError(err, *it, key, "int64");
  } else {
    TypeError(err, *it, key, "int64");
  }
}

void UInt32(const json& j, const char* key, uint32_t& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFFFFFFull) out = static_cast<uint32_t>(it->get<uint64_t>());
  else if (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 0xFFFFFFFFll)
    out = static_cast<uint32_t>(it->get<int64_t>());
  else TypeError(err, *it, key, "uint32");
}

void Bool(const json& j, const char* key, bool& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_boolean()) out = it->get<bool>();
  else TypeError(err, *it, key, "bool");
}

void Object(const json& j, const char* key, std::optional<json>& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_object()) out = *it;
  else TypeError(err, *it, key, "map[string]interface {}");
}

void TextList(const json& j, const char* key, std::optional<std::vector<std::string>>& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) {
    TypeError(err, *it, key, "[]string");
    return;
  }
  std::vector<std::string> items;
  for (const auto& e : *it) {
    if (e.is_string()) items.push_back(e.get<std::string>());
    else {
      TypeError(err, e, key, "string");
      items.emplace_back();
    }
  }
  out = std::move(items);
}

bool NotObject(const json& j, std::string& err, const char* what) {
  if (j.is_object()) return false;
  if (!j.is_null()) err = std::string("json: cannot unmarshal ") + j.type_name() + " into Go value of type " + what;
  return true;
}
}  // namespace jsonread

using namespace jsonread;

ojson TextListToJson(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  ojson a = ojson::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

ojson ObjectToJson(const std::optional<json>& v) {
  if (!v || v->is_null()) return nullptr;
  return ojson::parse(v->dump(-1, ' ', false, json::error_handler_t::replace));
}

// --- UploadSystemUserInfo

ojson ToJson(const UploadSystemUserInfo& v) {
  ojson j;
  j["sep"] = v.sep;
  j["os_name"] = v.osName;
  j["arch"] = v.arch;
  j["name"] = v.name;
  j["uid"] = v.uid;
  j["gid"] = v.gid;
  j["username"] = v.username;
  j["home_dir"] = v.homeDir;
  j["source"] = v.source;
  j["version"] = v.version;
  return j;
}

std::string FromJson(const json& j, UploadSystemUserInfo& o) {
  std::string err;
  if (NotObject(j, err, "UploadSystemUserInfo")) return err;
  Text(j, "sep", o.sep, err);
  Text(j, "os_name", o.osName, err);
  Text(j, "arch", o.arch, err);
  Text(j, "name", o.name, err);
  Text(j, "uid", o.uid, err);
  Text(j, "gid", o.gid, err);
  Text(j, "username", o.username, err);
  Text(j, "home_dir", o.homeDir, err);
  Text(j, "source", o.source, err);
  Text(j, "version", o.version, err);
  return err;
}

// --- UploadTaskFileShard

ojson ToJson(const UploadTaskFileShard& v) {
  ojson j;
  j["id"] = v.id;
  j["other"] = ObjectToJson(v.other);
  j["path"] = v.path;
  j["sign"] = v.sign;
  j["size"] = v.size;
  j["status"] = v.status;
  j["created_at"] = v.createdAt;
  j["updated_at"] = v.updatedAt;
  j["storage_id"] = v.storageId;
  j["progress"] = v.progress;
  return j;
}

std::string FromJson(const json& j, UploadTaskFileShard& o) {
  std::string err;
  if (NotObject(j, err, "UploadTaskFileShard")) return err;
  Int(j, "id", o.id, err);
  Object(j, "other", o.other, err);
  Text(j, "path", o.path, err);
  Text(j, "sign", o.sign, err);
  Int(j, "size", o.size, err);
  Text(j, "status", o.status, err);
  Text(j, "created_at", o.createdAt, err);
  Text(j, "updated_at", o.updatedAt, err);
  Int(j, "storage_id", o.storageId, err);
  Int(j, "progress", o.progress, err);
  return err;
}

// --- UploadTaskFile

ojson ToJson(const UploadTaskFile& v) {
  ojson j;
  j["full_path"] = v.fullPath;
  j["id"] = v.id;
  j["dir"] = v.dir;
  j["file"] = v.file;
  j["gid"] = v.gid;
  j["link"] = v.link;
  j["mode"] = v.mode;
  j["name"] = v.name;
  j["other"] = ObjectToJson(v.other);
  j["shard"] = TextListToJson(v.shard);
  j["sign"] = v.sign;
  j["size"] = v.size;
  j["status"] = v.status;
  j["uid"] = v.uid;
  j["created_at"] = v.createdAt;
  j["updated_at"] = v.updatedAt;
  j["task_id"] = v.taskId;
  j["storage_id"] = v.storageId;
  j["shard_size"] = v.shardSize;
  j["progress"] = v.progress;
  j["percent"] = v.percent;
  j["shards"] = ListToJson(v.shards);
  return j;
}

std::string FromJson(const json& j, UploadTaskFile& o) {
  std::string err;
  if (NotObject(j, err, "UploadTaskFile")) return err;
  Text(j, "full_path", o.fullPath, err);
  Int(j, "id", o.id, err);
  Bool(j, "dir", o.dir, err);
  Bool(j, "file", o.file, err);
  UInt32(j, "gid", o.gid, err);
  Bool(j, "link", o.link, err);
  Int(j, "mode", o.mode, err);
  Text(j, "name", o.name, err);
  Object(j, "other", o.other, err);
  TextList(j, "shard", o.shard, err);
  Text(j, "sign", o.sign, err);
  Int(j, "size", o.size, err);
  Text(j, "status", o.status, err);
  UInt32(j, "uid", o.uid, err);
  Text(j, "created_at", o.createdAt, err);
  Text(j, "updated_at", o.updatedAt, err);
  Int(j, "task_id", o.taskId, err);
  Int(j, "storage_id", o.storageId, err);
  Int(j, "shard_size", o.shardSize, err);
  Int(j, "progress", o.progress, err);
  Int(j, "percent", o.percent, err);
  List(j, "shards", o.shards, err);
  return err;
}

int64_t UploadTaskFile::CalcProgress() {
  int64_t total = 0;
  if (shards) {
    for (const auto& s : *shards) total += s.progress;
  }
  progress = total;
  if (size == progress) status = "complete";
  if (size == 0) {
    // Nothing to transfer: an empty entry is finished.
    percent = 100;
  } else {
    double ratio = static_cast<double>(progress) / static_cast<double>(size);
    percent = static_cast<int64_t>(std::ceil(ratio * 100.0));
  }
  return progress;
}

// --- UploadTask

ojson ToJson(const UploadTask& v) {
  ojson j;
  j["id"] = v.id;
  j["dir"] = v.dir;
  j["other"] = ToJson(v.other);
  j["path"] = v.path;
  j["status"] = v.status;
  j["uuid"] = v.uuid;
  j["file_count"] = v.fileCount;
  j["file_size"] = v.fileSize;
  j["task_files"] = ListToJson(v.taskFiles);
  return j;
}

std::string FromJson(const json& j, UploadTask& o) {
  std::string err;
  if (NotObject(j, err, "UploadTask")) return err;
  Int(j, "id", o.id, err);
  Bool(j, "dir", o.dir, err);
  Record(j, "other", o.other, err);
  Text(j, "path", o.path, err);
  Text(j, "status", o.status, err);
  Text(j, "uuid", o.uuid, err);
  Int(j, "file_count", o.fileCount, err);
  Int(j, "file_size", o.fileSize, err);
  List(j, "task_files", o.taskFiles, err);
  return err;
}

// --- PrepareUploadResponse

ojson ToJson(const PrepareUploadResponse& v) {
  ojson j;
  j["id"] = v.id;
  j["uuid"] = v.uuid;
  j["path"] = v.path;
  j["dir"] = v.dir;
  j["status"] = v.status;
  j["other"] = ToJson(v.other);
  j["expire"] = v.expire;
  j["file_count"] = v.fileCount;
  j["file_size"] = v.fileSize;
  j["user_id"] = v.userId;
  j["storage_id"] = v.storageId;
  j["created_at"] = v.createdAt;
  j["updated_at"] = v.updatedAt;
  return j;
}

std::string FromJson(const json& j, PrepareUploadResponse& o) {
  std::string err;
  if (NotObject(j, err, "PrepareUploadResponse")) return err;
  Int(j, "id", o.id, err);
  Text(j, "uuid", o.uuid, err);
  Text(j, "path", o.path, err);
  Bool(j, "dir", o.dir, err);
  Text(j, "status", o.status, err);
  Record(j, "other", o.other, err);
  Text(j, "expire", o.expire, err);
  Int(j, "file_count", o.fileCount, err);
  Int(j, "file_size", o.fileSize, err);
  Int(j, "user_id", o.userId, err);
  Int(j, "storage_id", o.storageId, err);
  Text(j, "created_at", o.createdAt, err);
  Text(j, "updated_at", o.updatedAt, err);
  return err;
}

// --- scan records

ojson ToJson(const GetFileTreeRequest& v) {
  ojson j;
  j["paths"] = TextListToJson(v.paths);
  j["skipHiddenFiles"] = v.skipHiddenFiles;
  j["excludePaths"] = TextListToJson(v.excludePaths);
  return j;
}

std::string FromJson(const json& j, GetFileTreeRequest& o) {
  std::string err;
  if (NotObject(j, err, "GetFileTreeRequest")) return err;
  TextList(j, "paths", o.paths, err);
  Bool(j, "skipHiddenFiles", o.skipHiddenFiles, err);
  TextList(j, "excludePaths", o.excludePaths, err);
  return err;
}

ojson ToJson(const FileInfo& v) {
  ojson j;
  j["fullPath"] = v.fullPath;
  j["relativePath"] = v.relativePath;
  j["size"] = v.size;
  j["isDir"] = v.isDir;
  j["modTime"] = v.modTime;
  return j;
}

std::string FromJson(const json& j, FileInfo& o) {
  std::string err;
  if (NotObject(j, err, "FileInfo")) return err;
  Text(j, "fullPath", o.fullPath, err);
  Text(j, "relativePath", o.relativePath, err);
  Int(j, "size", o.size, err);
  Bool(j, "isDir", o.isDir, err);
  Text(j, "modTime", o.modTime, err);
  return err;
}

ojson ToJson(const FileTree& v) {
  ojson j;
  j["paths"] = TextListToJson(v.paths);
  j["task_uuid"] = v.taskUuid;
  ojson files = ojson::array();
  for (const auto& f : v.files) files.push_back(ToJson(f));
  j["files"] = std::move(files);
  j["uploadFiles"] = ListToJson(v.uploadFiles);
  j["dirs"] = ListToJson(v.dirs);
  j["links"] = ListToJson(v.links);
  j["totalCount"] = v.totalCount;
  j["totalSize"] = v.totalSize;
  j["totalDirs"] = v.totalDirs;
  j["totalLinks"] = v.totalLinks;
  return j;
}

std::string FromJson(const json& j, FileTree& o) {
  std::string err;
  if (NotObject(j, err, "FileTree")) return err;
  TextList(j, "paths", o.paths, err);
  Text(j, "task_uuid", o.taskUuid, err);
  std::optional<std::vector<FileInfo>> files;
  List(j, "files", files, err);
  if (files) o.files = std::move(*files);
  List(j, "uploadFiles", o.uploadFiles, err);
  List(j, "dirs", o.dirs, err);
  List(j, "links", o.links, err);
  Int(j, "totalCount", o.totalCount, err);
  Int(j, "totalSize", o.totalSize, err);
  Int(j, "totalDirs", o.totalDirs, err);
  Int(j, "totalLinks", o.totalLinks, err);
  return err;
}

}  // namespace vt
