#include "download/task_queries.h"
#include "utils/strings.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/json_util.h"
#include "base/log.h"

namespace vt {

using nlohmann::json;

namespace {

// The reply's data text into a record. A field of the wrong type is logged and left at zero;
// text beyond the reply limits (size, nesting) or not JSON at all is an error.
template <class T>
Status DecodeData(const std::string& text, T& out) {
  auto j = api::ParseReplyJson(text);
  if (!j.ok()) {
    log::Error("FromJsonString failed: " + j.message());
    return j.error().WithLead("服务响应无法解析: ");
  }
  std::string err = FromJson(*j, out);
  if (!err.empty()) log::Error("FromJsonString failed: " + err);
  return {};
}

// Sizes come from the service: negative ones count as nothing and the sum stops at the largest
// value instead of wrapping.
int64_t AddSize(int64_t total, int64_t size) {
  if (size <= 0) return total;
  if (total > std::numeric_limits<int64_t>::max() - size) return std::numeric_limits<int64_t>::max();
  return total + size;
}

size_t RecordCount(const auto& records) { return records ? records->size() : 0; }

// A service that never stops paging is cut off here (a task holds at most a few thousand files).
constexpr int64_t kMaxPages = 10000;

}  // namespace

Result<TaskListResponse> GetTaskList(api::Requester& requester, TaskFilter filter) {
  {
    TaskFilter shown = filter;
    shown.uuid = log::TaskCode(shown.uuid);
    log::Info("获取任务列表，筛选条件: " + gofmt::Record(shown));
  }
  if (filter.pagination.page <= 0) filter.pagination.page = 1;
  if (filter.pagination.limit <= 0) filter.pagination.limit = 20;
  auto reply = requester.SendRequest("list_task", api::ToJsonString(ToJson(filter)));
  if (!reply.ok()) return reply.error();
  TaskListResponse out;
  if (Status d = DecodeData(*reply, out); !d.ok()) return d.error();
  log::Info(fmt::format("获取到 {} 个任务", RecordCount(out.records)));
  return out;
}

Result<TaskFileListResponse> ViewTaskFiles(api::Requester& requester, const TaskFilesFilter& filter) {
  {
    TaskFilesFilter shown = filter;
    shown.uuid = log::TaskCode(shown.uuid);
    log::Info("查看任务文件，筛选条件: " + gofmt::Record(shown));
  }
  auto reply = requester.SendRequest("task_detail", api::ToJsonString(ToJson(filter)));
  if (!reply.ok()) return reply.error().WithLead("获取任务文件失败: ");
  TaskFileListResponse out;
  if (Status d = DecodeData(*reply, out); !d.ok()) return d.error().WithLead("获取任务文件失败: ");
  log::Info(fmt::format("获取到 {} 个任务文件", RecordCount(out.records)));
  return out;
}

Status DeleteTask(api::Requester& requester, int64_t id) {
  log::Info(fmt::format("删除任务: {}", id));
  ojson payload;
  payload["id"] = id;
  auto reply = requester.SendRequest("delete_task", api::ToJsonString(payload));
  if (!reply.ok()) return reply.error().WithLead("删除任务失败: ");
  log::Info(fmt::format("任务 {} 删除成功", id));
  return {};
}

Result<std::vector<UploadTaskFile>> FetchAllTaskFiles(api::Requester& requester, const std::string& uuid) {
  std::vector<UploadTaskFile> all;
  for (int64_t page = 1; page <= kMaxPages; ++page) {
    TaskFilesFilter filter;
    filter.uuid = uuid;
    filter.pagination = {page, kTaskDetailPageSize};
    auto got = ViewTaskFiles(requester, filter);
    if (!got.ok()) return got.error();
    size_t n = RecordCount(got->records);
    // A task can hold at most a few thousand files: a larger one is refused before it is kept.
    if (got->count > kMaxTaskRecords || all.size() + n > static_cast<size_t>(kMaxTaskRecords))
      return Error(fmt::format("任务条目过多: 服务报告 {} 个，超过上限 {} 个",
                               std::max<int64_t>(got->count, static_cast<int64_t>(all.size() + n)), kMaxTaskRecords));
    if (n > 0) {
      all.insert(all.end(), std::make_move_iterator(got->records->begin()),
                 std::make_move_iterator(got->records->end()));
    }
    if (n == 0) break;
    // The service's own totals decide when they are there; else a short page is the last one.
    if (got->count > 0) {
      if (static_cast<int64_t>(all.size()) >= got->count) break;
    } else if (got->pages > 0) {
      if (page >= got->pages) break;
    } else if (static_cast<int64_t>(n) < kTaskDetailPageSize) {
      break;
    }
  }
  return all;
}

Result<DownloadPreviewResponse> PreviewTaskForDownload(api::Requester& requester, const std::string& uuid) {
  log::Info("预览任务用于下载: " + log::TaskCode(uuid));
  TaskFilter tf;
  tf.uuid = uuid;
  tf.exactUuid = false;
  tf.pagination = {1, 1};
  auto tasks = GetTaskList(requester, tf);
  if (!tasks.ok()) return tasks.error().WithLead("获取任务信息失败: ");
  if (RecordCount(tasks->records) == 0) return Error("未找到指定的任务");

  auto files = FetchAllTaskFiles(requester, uuid);
  if (!files.ok()) return files.error().WithLead("获取任务文件失败: ");

  DownloadPreviewResponse out;
  out.task = tasks->records->front();
  for (const auto& f : *files) {
    // A link's size is that of its target text: it is not content that a download brings.
    if (f.dir) {
      ++out.dirCount;
    } else if (!f.link) {
      ++out.fileCount;
      out.totalSize = AddSize(out.totalSize, f.size);
    }
  }
  out.summary.totalFiles = static_cast<int64_t>(files->size());
  out.summary.totalSize = out.totalSize;
  out.summary.regularFiles = out.fileCount;
  out.summary.directories = out.dirCount;
  out.summary.estimatedTime = estimateDownloadTime(out.totalSize);
  out.files = std::move(*files);
  log::Info(fmt::format("任务预览完成: 文件数={}, 目录数={}, 总大小={}", out.fileCount, out.dirCount,
                        formatFileSize(out.totalSize)));
  return out;
}

std::string estimateDownloadTime(int64_t size) {
  if (size <= 0) return "立即";
  int64_t s = size / 1048576;
  if (s < 60) return fmt::format("{}秒", s);
  if (s < 3600) return fmt::format("{}分钟", s / 60);
  int64_t h = s / 3600;
  int64_t m = (s - h * 3600) / 60;
  if (m <= 0) return fmt::format("{}小时", h);
  return fmt::format("{}小时{}分钟", h, m);
}

bool UploadNotFinished(const PrepareUploadResponse& task) {
  return task.status == "processing" || task.status == "unfinished" || task.status == "failed" ||
         task.status == "pending";
}

}  // namespace vt
