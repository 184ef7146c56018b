// Records of task queries, previews and download requests, with the JSON the page and the
// service exchange. Writers put every field in table order; readers are tolerant like those of
// transfer/records.h (missing keys stay zero, the first type problem is returned).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transfer/records.h"

namespace vt {

// Page window. Embedded in both filters: its keys stand at the filter's top level.
struct Pagination {
  int64_t page = 0;
  int64_t limit = 0;
};

struct TaskFilter {
  std::string path;
  std::string uuid;
  std::string status;
  bool exactUuid = false;
  Pagination pagination;
};

struct TaskFilesFilter {
  std::string uuid;
  std::string name;
  std::string fileType;
  std::string status;
  Pagination pagination;
};

struct TaskListResponse {
  int64_t page = 0;
  int64_t pages = 0;
  int64_t limit = 0;
  int64_t count = 0;
  std::optional<std::vector<PrepareUploadResponse>> records;
};

struct TaskFileListResponse {
  int64_t page = 0;
  int64_t pages = 0;
  int64_t limit = 0;
  int64_t count = 0;
  std::optional<std::vector<UploadTaskFile>> records;
};

struct DownloadSummary {
  int64_t totalFiles = 0;
  int64_t totalSize = 0;
  int64_t regularFiles = 0;
  int64_t directories = 0;
  std::string estimatedTime;
};

struct DownloadPreviewResponse {
  PrepareUploadResponse task;
  std::optional<std::vector<UploadTaskFile>> files;
  int64_t fileCount = 0;
  int64_t dirCount = 0;
  int64_t totalSize = 0;
  DownloadSummary summary;
};

// What is to be downloaded and where.
struct DownloadTaskFileRequest {
  PrepareUploadResponse task;
  std::optional<std::vector<UploadTaskFile>> files;
  std::string savePath;
  bool setDefault = false;
};

struct DownloadTaskFileResponse {
  std::string downloadId;
  std::string status;
  std::string message;
};

struct StartDownloadTaskResponse {
  bool success = false;
  std::string message;
  std::string downloadId;
  std::string taskUuid;
  std::string fileName;
  std::string savePath;
};

ojson ToJson(const TaskFilter& v);
ojson ToJson(const TaskFilesFilter& v);
ojson ToJson(const TaskListResponse& v);
ojson ToJson(const TaskFileListResponse& v);
ojson ToJson(const DownloadSummary& v);
ojson ToJson(const DownloadPreviewResponse& v);
ojson ToJson(const DownloadTaskFileRequest& v);
ojson ToJson(const DownloadTaskFileResponse& v);
ojson ToJson(const StartDownloadTaskResponse& v);

std::string FromJson(const nlohmann::json& j, TaskFilter& out);
std::string FromJson(const nlohmann::json& j, TaskFilesFilter& out);
std::string FromJson(const nlohmann::json& j, TaskListResponse& out);
std::string FromJson(const nlohmann::json& j, TaskFileListResponse& out);
std::string FromJson(const nlohmann::json& j, DownloadSummary& out);
std::string FromJson(const nlohmann::json& j, DownloadPreviewResponse& out);
std::string FromJson(const nlohmann::json& j, DownloadTaskFileRequest& out);

// The filters written as records with field names, the way the query log lines show them:
// {Path: Uuid:abc Status: ExactUuid:false Pagination:{Page:1 Limit:20}}
std::string GoRecord(const TaskFilter& v);
std::string GoRecord(const TaskFilesFilter& v);

// An entry list in its default form (values without field names), as the download log shows it.
std::string GoValue(const std::vector<UploadTaskFile>& files);

// Compact JSON text; text that is not valid UTF-8 (a hostile name) is replaced, never thrown on.
inline std::string DumpText(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }
inline std::string DumpText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// The record as a plain JSON value for the bridge and events.
inline nlohmann::json Plain(const ojson& j) { return nlohmann::json::parse(DumpText(j)); }

}  // namespace vt
