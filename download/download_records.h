// Records of task queries, previews and download requests, described by field tables like those
// of transfer/records.h.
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
  // The member order matters for brace initialisation: the downloader writes {1, 1} for page 1
  // with one record. Swapping the members would still compile but change what such a list means.
  int64_t page = 0;
  int64_t limit = 0;
};

struct TaskFilter {
  std::string path;
  std::string uuid;
  std::string status;
  // The downloader sets this when it looks up one task, because it then takes the first record as
  // the task asked for.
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
  // Optional, so that a reply without a list differs from one with an empty list. Test for both
  // before calling front(), as StartDownloadTaskWithPath does.
  std::optional<std::vector<PrepareUploadResponse>> records;
};

struct TaskFileListResponse {
  int64_t page = 0;
  int64_t pages = 0;
  int64_t limit = 0;
  int64_t count = 0;
  // Holds one page, which may be less than the whole task; a download has to gather the entries of
  // every page.
  std::optional<std::vector<UploadTaskFile>> records;
};

struct DownloadSummary {
  int64_t totalFiles = 0;
  int64_t totalSize = 0;
  int64_t regularFiles = 0;
  int64_t directories = 0;
  // Ready-made text, not a number: it is read and written as a string.
  std::string estimatedTime;
};

// Joins a task record, its entries and their totals. The totals are stored beside the list, not
// computed from it, so whoever fills the record has to keep them in step.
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
  // PlanDownload takes path, uuid and `other` from here; `other` gives the recorded separator and
  // the system name, uid and gid that are compared with the local user.
  PrepareUploadResponse task;
  // The order matters: a plan refers back to these entries by index, and a retry uses the indexes
  // to recover the originals. An absent list is handled as no entries.
  std::optional<std::vector<UploadTaskFile>> files;
  // With two or more entries, a folder for the task is put under this path; a single entry goes
  // directly into it.
  std::string savePath;
  // When true, savePath is stored as the configured default as the download starts, before an
  // entry is written.
  bool setDefault = false;
};

// Returned once the work is handed to a worker, so a status of success says that the download
// started. How it ended is told later by the download-completed event.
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
  std::optional<std::string> errorKind;  // a refusal's kind, when it has one (ErrorKindName)
};

// Field tables: JSON key, member, and the field name the "%+v" log texts show.
template <>
struct RecordFields<Pagination> {
  using R = Pagination;
  static constexpr const char* kName = "Pagination";
  static constexpr auto kFields = std::make_tuple(Field("page", &R::page, "Page"), Field("limit", &R::limit, "Limit"));
};

template <>
struct RecordFields<TaskFilter> {
  using R = TaskFilter;
  static constexpr const char* kName = "TaskFilter";
  // Embedded takes a log name but no JSON key: the log text nests the window under Pagination,
  // while the JSON form does not.
  static constexpr auto kFields = std::make_tuple(
      Field("path", &R::path, "Path"), Field("uuid", &R::uuid, "Uuid"), Field("status", &R::status, "Status"),
      Field("exact_uuid", &R::exactUuid, "ExactUuid"), Embedded(&R::pagination, "Pagination"));
};

template <>
struct RecordFields<TaskFilesFilter> {
  using R = TaskFilesFilter;
  static constexpr const char* kName = "TaskFilesFilter";
  static constexpr auto kFields = std::make_tuple(
      Field("uuid", &R::uuid, "Uuid"), Field("name", &R::name, "Name"), Field("file_type", &R::fileType, "FileType"),
      Field("status", &R::status, "Status"), Embedded(&R::pagination, "Pagination"));
};

template <>
struct RecordFields<TaskListResponse> {
  using R = TaskListResponse;
  static constexpr const char* kName = "TaskListResponse";
  static constexpr auto kFields = std::make_tuple(
      Field("page", &R::page, "Page"), Field("pages", &R::pages, "Pages"), Field("limit", &R::limit, "Limit"),
      Field("count", &R::count, "Count"), Field("records", &R::records, "Records"));
};

template <>
struct RecordFields<TaskFileListResponse> {
  using R = TaskFileListResponse;
  static constexpr const char* kName = "TaskFileListResponse";
  static constexpr auto kFields = std::make_tuple(
      Field("page", &R::page, "Page"), Field("pages", &R::pages, "Pages"), Field("limit", &R::limit, "Limit"),
      Field("count", &R::count, "Count"), Field("records", &R::records, "Records"));
};

template <>
struct RecordFields<DownloadSummary> {
  using R = DownloadSummary;
  static constexpr const char* kName = "DownloadSummary";
  static constexpr auto kFields = std::make_tuple(
      Field("totalFiles", &R::totalFiles, "TotalFiles"), Field("totalSize", &R::totalSize, "TotalSize"),
      Field("regularFiles", &R::regularFiles, "RegularFiles"), Field("directories", &R::directories, "Directories"),
      Field("estimatedTime", &R::estimatedTime, "EstimatedTime"));
};

template <>
struct RecordFields<DownloadPreviewResponse> {
  using R = DownloadPreviewResponse;
  static constexpr const char* kName = "DownloadPreviewResponse";
  static constexpr auto kFields =
      std::make_tuple(Field("task", &R::task, "Task"), Field("files", &R::files, "Files"),
                      Field("fileCount", &R::fileCount, "FileCount"), Field("dirCount", &R::dirCount, "DirCount"),
                      Field("totalSize", &R::totalSize, "TotalSize"), Field("summary", &R::summary, "Summary"));
};

template <>
struct RecordFields<DownloadTaskFileRequest> {
  using R = DownloadTaskFileRequest;
  static constexpr const char* kName = "DownloadTaskFileRequest";
  static constexpr auto kFields =
      std::make_tuple(Field("task", &R::task, "Task"), Field("files", &R::files, "Files"),
                      Field("save_path", &R::savePath, "SavePath"), Field("set_default", &R::setDefault, "SetDefault"));
};

template <>
struct RecordFields<DownloadTaskFileResponse> {
  using R = DownloadTaskFileResponse;
  static constexpr const char* kName = "DownloadTaskFileResponse";
  // The three names of a field are independent: here the log says DownloadID, the member is
  // downloadId and the key download_id.
  static constexpr auto kFields =
      std::make_tuple(Field("download_id", &R::downloadId, "DownloadID"), Field("status", &R::status, "Status"),
                      Field("message", &R::message, "Message"));
};

template <>
struct RecordFields<StartDownloadTaskResponse> {
  using R = StartDownloadTaskResponse;
  static constexpr const char* kName = "StartDownloadTaskResponse";
  static constexpr auto kFields =
      std::make_tuple(Field("success", &R::success, "Success"), Field("message", &R::message, "Message"),
                      Field("download_id", &R::downloadId, "DownloadID"), Field("task_uuid", &R::taskUuid, "TaskUuid"),
                      Field("file_name", &R::fileName, "FileName"), Field("save_path", &R::savePath, "SavePath"),
                      Field("error_kind", &R::errorKind, "ErrorKind"));
};

}  // namespace vt
