/*
 * Turns the records of task queries, previews and download requests into JSON and back, and
 * renders filters and file lists as text in the style of Go's %+v and %v verbs. A ToJson overload
 * writes its keys in a fixed order; a FromJson hands one error string through its field reads and
 * returns it, so an empty result means that nothing was reported. The replies to starting a
 * download are only written here. Keys repeat those of the RecordFields tables in the header, so a
 * renamed key has to change in both places.
 */
#include "download/download_records.h"


#include <fmt/format.h>

#include "transfer/go_format.h"

namespace vt {

using nlohmann::json;
using namespace jsonread;

namespace {

// Writes the window straight into the caller's object, so page and limit stand beside the filter's
// own keys, as in {"uuid":"u1","page":1,"limit":20}. A filter key with one of these two names
// would be overwritten, since this runs last.
void PaginationInto(ojson& j, const Pagination& p) {
  j["page"] = p.page;
  j["limit"] = p.limit;
}

}  // namespace

// --- filters

ojson ToJson(const TaskFilter& v) {
  ojson j;
  j["path"] = v.path;
  j["uuid"] = v.uuid;
  j["status"] = v.status;
  j["exact_uuid"] = v.exactUuid;
  PaginationInto(j, v.pagination);
  return j;
}

// Fills `o` field by field. NotObject comes first because the reads below look up keys; on that
// return `o` is untouched. When a later read reports an error, earlier fields may already hold new
// values, so a caller should drop `o` after a non-empty result.
std::string FromJson(const json& j, TaskFilter& o) {
  std::string err;
  if (NotObject(j, err, "TaskFilter")) return err;
  Text(j, "path", o.path, err);
  Text(j, "uuid", o.uuid, err);
  Text(j, "status", o.status, err);
  Bool(j, "exact_uuid", o.exactUuid, err);
  // Read from the same object as the other keys, to mirror PaginationInto; no nested pagination
  // object is looked for.
  Int(j, "page", o.pagination.page, err);
  Int(j, "limit", o.pagination.limit, err);
  return err;
}

ojson ToJson(const TaskFilesFilter& v) {
  ojson j;
  j["uuid"] = v.uuid;
  j["name"] = v.name;
  j["file_type"] = v.fileType;
  j["status"] = v.status;
  PaginationInto(j, v.pagination);
  return j;
}

std::string FromJson(const json& j, TaskFilesFilter& o) {
  std::string err;
  if (NotObject(j, err, "TaskFilesFilter")) return err;
  Text(j, "uuid", o.uuid, err);
  Text(j, "name", o.name, err);
  Text(j, "file_type", o.fileType, err);
  Text(j, "status", o.status, err);
  Int(j, "page", o.pagination.page, err);
  Int(j, "limit", o.pagination.limit, err);
  return err;
}

// --- pages

ojson ToJson(const TaskListResponse& v) {
  ojson j;
  j["page"] = v.page;
  j["pages"] = v.pages;
  j["limit"] = v.limit;
  j["count"] = v.count;
  // ListToJson takes the optional itself, so the form of an absent list is decided there and not
  // here.
  j["records"] = ListToJson(v.records);
  return j;
}

std::string FromJson(const json& j, TaskListResponse& o) {
  std::string err;
  if (NotObject(j, err, "TaskListResponse")) return err;
  Int(j, "page", o.page, err);
  Int(j, "pages", o.pages, err);
  Int(j, "limit", o.limit, err);
  Int(j, "count", o.count, err);
  List(j, "records", o.records, err);
  return err;
}

ojson ToJson(const TaskFileListResponse& v) {
  ojson j;
  j["page"] = v.page;
  j["pages"] = v.pages;
  j["limit"] = v.limit;
  j["count"] = v.count;
  j["records"] = ListToJson(v.records);
  return j;
}

std::string FromJson(const json& j, TaskFileListResponse& o) {
  std::string err;
  if (NotObject(j, err, "TaskFileListResponse")) return err;
  Int(j, "page", o.page, err);
  Int(j, "pages", o.pages, err);
  Int(j, "limit", o.limit, err);
  Int(j, "count", o.count, err);
  List(j, "records", o.records, err);
  return err;
}

// --- preview

ojson ToJson(const DownloadSummary& v) {
  ojson j;
  // The preview keys are camelCase, unlike the snake_case ones of filters and requests; the reader
  // below expects the same spelling.
  j["totalFiles"] = v.totalFiles;
  j["totalSize"] = v.totalSize;
  j["regularFiles"] = v.regularFiles;
  j["directories"] = v.directories;
  j["estimatedTime"] = v.estimatedTime;
  return j;
}

std::string FromJson(const json& j, DownloadSummary& o) {
  std::string err;
  if (NotObject(j, err, "DownloadSummary")) return err;
  Int(j, "totalFiles", o.totalFiles, err);
  Int(j, "totalSize", o.totalSize, err);
  Int(j, "regularFiles", o.regularFiles, err);
  Int(j, "directories", o.directories, err);
  Text(j, "estimatedTime", o.estimatedTime, err);
  return err;
}

ojson ToJson(const DownloadPreviewResponse& v) {
  ojson j;
  // Nested records go through their own ToJson. totalSize therefore occurs twice, at this level
  // and inside summary, each written from its own member.
  j["task"] = ToJson(v.task);
  j["files"] = ListToJson(v.files);
  j["fileCount"] = v.fileCount;
  j["dirCount"] = v.dirCount;
  j["totalSize"] = v.totalSize;
  j["summary"] = ToJson(v.summary);
  return j;
}

std::string FromJson(const json& j, DownloadPreviewResponse& o) {
  std::string err;
  if (NotObject(j, err, "DownloadPreviewResponse")) return err;
  Record(j, "task", o.task, err);
  List(j, "files", o.files, err);
  Int(j, "fileCount", o.fileCount, err);
  Int(j, "dirCount", o.dirCount, err);
  Int(j, "totalSize", o.totalSize, err);
  Record(j, "summary", o.summary, err);
  return err;
}

// --- download requests and replies

ojson ToJson(const DownloadTaskFileRequest& v) {
  ojson j;
  // The conflict policy is not part of this record; the downloader sends it beside the request as
  // a second event argument.
  j["task"] = ToJson(v.task);
  j["files"] = ListToJson(v.files);
  j["save_path"] = v.savePath;
  j["set_default"] = v.setDefault;
  return j;
}

std::string FromJson(const json& j, DownloadTaskFileRequest& o) {
  std::string err;
  if (NotObject(j, err, "DownloadTaskFileRequest")) return err;
  Record(j, "task", o.task, err);
  List(j, "files", o.files, err);
  Text(j, "save_path", o.savePath, err);
  Bool(j, "set_default", o.setDefault, err);
  return err;
}

ojson ToJson(const DownloadTaskFileResponse& v) {
  ojson j;
  j["download_id"] = v.downloadId;
  j["status"] = v.status;
  j["message"] = v.message;
  return j;
}

ojson ToJson(const StartDownloadTaskResponse& v) {
  ojson j;
  j["success"] = v.success;
  j["message"] = v.message;
  j["download_id"] = v.downloadId;
  j["task_uuid"] = v.taskUuid;
  j["file_name"] = v.fileName;
  j["save_path"] = v.savePath;
  return j;
}

// --- log renderings

std::string GoRecord(const TaskFilter& v) {
  // fmt reads {{ and }} as literal braces, so the last five closing braces are the end of one
  // placeholder and two literals. Uuid u1 with exact match, page 1 and limit 20 gives {Path:
  // Uuid:u1 Status: ExactUuid:true Pagination:{Page:1 Limit:20}}.
  return fmt::format("{{Path:{} Uuid:{} Status:{} ExactUuid:{} Pagination:{{Page:{} Limit:{}}}}}", v.path, v.uuid,
                     v.status, v.exactUuid ? "true" : "false", v.pagination.page, v.pagination.limit);
}

std::string GoRecord(const TaskFilesFilter& v) {
  return fmt::format("{{Uuid:{} Name:{} FileType:{} Status:{} Pagination:{{Page:{} Limit:{}}}}}", v.uuid, v.name,
                     v.fileType, v.status, v.pagination.page, v.pagination.limit);
}

namespace {

// Values only, without field names, so their order alone carries the meaning. An absent `other`
// prints as map[], the way Go prints a nil map.
std::string GoShard(const UploadTaskFileShard& s) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", s.id, s.other ? gofmt::Value(*s.other) : "map[]", s.path, s.sign,
                     s.size, s.status, s.createdAt, s.updatedAt, s.storageId, s.progress);
}

// Builds the two bracketed lists first, then places them among the scalar values. An absent list
// and an empty one both come out as [].
std::string GoEntry(const UploadTaskFile& f) {
  std::string shard = "[";
  if (f.shard) {
    // The space goes before each item but the first: shards ab and cd give [ab cd].
    for (size_t i = 0; i < f.shard->size(); ++i) shard += (i ? " " : "") + (*f.shard)[i];
  }
  shard += "]";
  std::string shards = "[";
  if (f.shards) {
    for (size_t i = 0; i < f.shards->size(); ++i) shards += (i ? " " : "") + GoShard((*f.shards)[i]);
  }
  shards += "]";
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", f.fullPath, f.id,
                     f.dir ? "true" : "false", f.file ? "true" : "false", f.gid, f.link ? "true" : "false", f.mode,
                     f.name, f.other ? gofmt::Value(*f.other) : "map[]", shard, f.sign, f.size, f.status, f.uid,
                     f.createdAt, f.updatedAt, f.taskId, f.storageId, f.shardSize, f.progress, f.percent, shards);
}

}  // namespace

// Applies the same separator rule one level up: no files give [], two give [{...} {...}]. The text
// grows with the number of entries.
std::string GoValue(const std::vector<UploadTaskFile>& files) {
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) out += (i ? " " : "") + GoEntry(files[i]);
  return out + "]";
}

}  // namespace vt
