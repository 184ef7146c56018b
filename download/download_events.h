// The records a download sends to the page as events, described by field tables like the other
// records (utils/json_record.h): keys in table order, keys a report holds only sometimes as
// optional fields that are left out when unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/records.h"
#include "utils/json_record.h"

namespace vt {

// "download-started": a whole task was accepted and its entries are being fetched.
struct DownloadStartedEvent {
  std::string downloadId;
  std::string taskUuid;
  std::string fileName;
  std::string savePath;
  int64_t fileCount = 0;
};

// "download-task-started": the entries are known and handed to the download.
struct DownloadTaskStartedEvent {
  std::string taskUuid;
  std::string savePath;
  int64_t fileCount = 0;
  int64_t totalSize = 0;
  std::optional<std::vector<UploadTaskFile>> files;
};

// "download-task-failed": the download could not be handed over.
struct DownloadTaskFailedEvent {
  std::string taskUuid;
  std::string error;
};

// "start-download": the download runs, with the names its entries are saved under.
struct DownloadRunStartedEvent {
  std::string taskUuid;
  std::string savePath;
  int64_t totalFiles = 0;
  int64_t totalDirs = 0;
  int64_t totalLinks = 0;
  int64_t totalSize = 0;
  std::optional<std::vector<UploadTaskFile>> files;
  std::string status;
  std::string message;
};

// "download-completed": how the download ended and what it did to the entries it wrote.
struct DownloadCompletedEvent {
  std::string taskUuid;
  std::string savePath;
  int64_t totalFiles = 0;
  int64_t completedFiles = 0;
  int64_t finishedFiles = 0;
  int64_t failedFiles = 0;
  int64_t totalSize = 0;
  std::string state;
  std::string status;
  std::string message;
  std::string downloadTime;
  int64_t modesRestored = 0;
  int64_t ownersRestored = 0;
  int64_t keptBoth = 0;
  int64_t skippedExisting = 0;
  int64_t specialBitsDropped = 0;
  int64_t modesLeftOut = 0;
  int64_t existingDirsKept = 0;
  int64_t renamedDuplicates = 0;
};

// "download-with-progress": one entry started, moved on or ended. The counts come with the
// phase's reports, the bytes with a large file's, the failure with a failed entry's.
struct DownloadEntryEvent {
  std::optional<int64_t> completed;
  std::string currentFile;
  std::optional<std::string> error;
  std::optional<std::string> errorKind;
  std::string fileName;
  int64_t fileSize = 0;
  std::optional<std::string> fileType;
  std::optional<double> percent;
  int64_t progress = 0;
  std::optional<int64_t> receivedBytes;
  std::string status;
  std::string taskUuid;
  std::optional<int64_t> total;
};

template <>
struct RecordFields<DownloadStartedEvent> {
  using R = DownloadStartedEvent;
  static constexpr const char* kName = "DownloadStartedEvent";
  static constexpr auto kFields =
      std::make_tuple(Field("download_id", &R::downloadId, "DownloadID"), Field("task_uuid", &R::taskUuid, "TaskUuid"),
                      Field("file_name", &R::fileName, "FileName"), Field("save_path", &R::savePath, "SavePath"),
                      Field("file_count", &R::fileCount, "FileCount"));
};

template <>
struct RecordFields<DownloadTaskStartedEvent> {
  using R = DownloadTaskStartedEvent;
  static constexpr const char* kName = "DownloadTaskStartedEvent";
  static constexpr auto kFields =
      std::make_tuple(Field("task_uuid", &R::taskUuid, "TaskUuid"), Field("save_path", &R::savePath, "SavePath"),
                      Field("file_count", &R::fileCount, "FileCount"), Field("total_size", &R::totalSize, "TotalSize"),
                      Field("files", &R::files, "Files"));
};

template <>
struct RecordFields<DownloadTaskFailedEvent> {
  using R = DownloadTaskFailedEvent;
  static constexpr const char* kName = "DownloadTaskFailedEvent";
  static constexpr auto kFields =
      std::make_tuple(Field("task_uuid", &R::taskUuid, "TaskUuid"), Field("error", &R::error, "Error"));
};

template <>
struct RecordFields<DownloadRunStartedEvent> {
  using R = DownloadRunStartedEvent;
  static constexpr const char* kName = "DownloadRunStartedEvent";
  static constexpr auto kFields =
      std::make_tuple(Field("taskUuid", &R::taskUuid, "TaskUuid"), Field("savePath", &R::savePath, "SavePath"),
                      Field("totalFiles", &R::totalFiles, "TotalFiles"), Field("totalDirs", &R::totalDirs, "TotalDirs"),
                      Field("totalLinks", &R::totalLinks, "TotalLinks"), Field("totalSize", &R::totalSize, "TotalSize"),
                      Field("files", &R::files, "Files"), Field("status", &R::status, "Status"),
                      Field("message", &R::message, "Message"));
};

template <>
struct RecordFields<DownloadCompletedEvent> {
  using R = DownloadCompletedEvent;
  static constexpr const char* kName = "DownloadCompletedEvent";
  static constexpr auto kFields = std::make_tuple(
      Field("taskUuid", &R::taskUuid, "TaskUuid"), Field("savePath", &R::savePath, "SavePath"),
      Field("totalFiles", &R::totalFiles, "TotalFiles"), Field("completedFiles", &R::completedFiles, "CompletedFiles"),
      Field("finishedFiles", &R::finishedFiles, "FinishedFiles"), Field("failedFiles", &R::failedFiles, "FailedFiles"),
      Field("totalSize", &R::totalSize, "TotalSize"), Field("state", &R::state, "State"),
      Field("status", &R::status, "Status"), Field("message", &R::message, "Message"),
      Field("downloadTime", &R::downloadTime, "DownloadTime"),
      Field("modes_restored", &R::modesRestored, "ModesRestored"),
      Field("owners_restored", &R::ownersRestored, "OwnersRestored"), Field("kept_both", &R::keptBoth, "KeptBoth"),
      Field("skipped_existing", &R::skippedExisting, "SkippedExisting"),
      Field("special_bits_dropped", &R::specialBitsDropped, "SpecialBitsDropped"),
      Field("modes_left_out", &R::modesLeftOut, "ModesLeftOut"),
      Field("existing_dirs_kept", &R::existingDirsKept, "ExistingDirsKept"),
      Field("renamed_duplicates", &R::renamedDuplicates, "RenamedDuplicates"));
};

// In the order of the keys' bytes, as the report has always been written.
template <>
struct RecordFields<DownloadEntryEvent> {
  using R = DownloadEntryEvent;
  static constexpr const char* kName = "DownloadEntryEvent";
  static constexpr auto kFields =
      std::make_tuple(Field("completed", &R::completed, "Completed"),
                      Field("currentFile", &R::currentFile, "CurrentFile"), Field("error", &R::error, "Error"),
                      Field("error_kind", &R::errorKind, "ErrorKind"), Field("fileName", &R::fileName, "FileName"),
                      Field("fileSize", &R::fileSize, "FileSize"), Field("fileType", &R::fileType, "FileType"),
                      Field("percent", &R::percent, "Percent"), Field("progress", &R::progress, "Progress"),
                      Field("receivedBytes", &R::receivedBytes, "ReceivedBytes"), Field("status", &R::status, "Status"),
                      Field("taskUuid", &R::taskUuid, "TaskUuid"), Field("total", &R::total, "Total"));
};

}  // namespace vt
