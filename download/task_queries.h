// Looking at what the user stored on the service: the task list, one task's entries, deleting a
// task, and a preview of what downloading a task would bring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/requester.h"
#include "download/download_records.h"
#include "utils/result.h"

namespace vt {

// "list_task" with defaults (page 1, limit 20 for values of 0 or less); errors unchanged.
Result<TaskListResponse> GetTaskList(api::Requester& requester, TaskFilter filter);
// "task_detail" with the filter as given; errors as "获取任务文件失败: %v".
Result<TaskFileListResponse> ViewTaskFiles(api::Requester& requester, const TaskFilesFilter& filter);
// "delete_task" {"id": id}; errors as "删除任务失败: %v".
Status DeleteTask(api::Requester& requester, int64_t id);
// The task (loosely matched by identifier) and a summary of all its entries.
Result<DownloadPreviewResponse> PreviewTaskForDownload(api::Requester& requester, const std::string& uuid);
// Download time at 1 MiB/s: "立即", "%d秒", "%d分钟", "%d小时", "%d小时%d分钟".
std::string estimateDownloadTime(int64_t size);

// The refusal of a download of a task whose upload never finished.
inline constexpr const char* kTaskNotFinished = "任务尚未上传完成";
// Whether the task's status says that its upload did not finish (still running, left
// unfinished, failed or not begun): such a task is not downloaded at all, rather than fetched
// and then refused file by file.
bool UploadNotFinished(const PrepareUploadResponse& task);

// Entries per "task_detail" page when a whole task is fetched.
inline constexpr int64_t kTaskDetailPageSize = 1000;

// Most entries a whole task may bring (the upload side allows 5,000 files per task; the margin
// covers directories and links).
inline constexpr int64_t kMaxTaskRecords = 20000;

// Every entry of a task, page after page of "task_detail" (a task may hold far more entries than
// one page). Errors are those of ViewTaskFiles, and one for a task of more than kMaxTaskRecords.
Result<std::vector<UploadTaskFile>> FetchAllTaskFiles(api::Requester& requester, const std::string& uuid);

}  // namespace vt
