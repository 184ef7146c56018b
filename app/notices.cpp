// Desktop notifications when an upload or a download finishes while the window is not in front:
// the back end hears its own completion events and asks the shell for a notice.
#include <fmt/format.h>

#include "app/app_services.h"

namespace vt {

namespace {

std::string Text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

int64_t Count(const nlohmann::json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::pair<std::string, std::string> UploadNotice(const std::string& uuid) {
  return {"上传完成", fmt::format("任务 {} 已上传完成，下载命令: vt download {}", uuid, uuid)};
}

// Empty title: nothing to tell (a record without a task, or a cancelled download).
std::pair<std::string, std::string> DownloadNotice(const nlohmann::json& rec) {
  if (!rec.is_object() || Text(rec.value("taskUuid", nlohmann::json())).empty()) return {};
  if (Text(rec.value("state", nlohmann::json())) == "cancelled") return {};
  std::string uuid = Text(rec["taskUuid"]);
  std::string where = Text(rec.value("savePath", nlohmann::json()));
  int64_t failed = std::max(Count(rec, "failedFiles"), Count(rec, "failed_files"));
  if (failed > 0) return {"下载部分失败", fmt::format("任务 {} 有 {} 个文件未能下载", uuid, failed)};
  return {"下载完成",
          where.empty() ? fmt::format("任务 {} 已下载完成", uuid) : fmt::format("任务 {} 已下载到 {}", uuid, where)};
}

void StartCompletionNotices(App& /*app*/, shell::Context& ctx) {
  ctx.EventsOn("task-completed", [&ctx](const nlohmann::json& args) {
    if (!args.is_array() || args.empty() || Text(args[0]).empty()) return;
    auto [title, body] = UploadNotice(Text(args[0]));
    ctx.Notify(title, body);
  });
  ctx.EventsOn("download-completed", [&ctx](const nlohmann::json& args) {
    if (!args.is_array() || args.empty()) return;
    auto [title, body] = DownloadNotice(args[0]);
    if (!title.empty()) ctx.Notify(title, body);
  });
}

}  // namespace vt
