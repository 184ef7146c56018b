// Task queries and downloads as bound methods, and the back end's listener of
// "StartDownloadTaskFile".
#include <fmt/format.h>

#include "app/app_services.h"
#include "base/log.h"
#include "download/conflicts.h"
#include "download/download_folders.h"
#include "download/task_queries.h"
#include "transfer/digest_cache.h"

namespace vt {

using nlohmann::json;

namespace {

// Events of calls made before the window shell is there have nowhere to go.
class NoEvents : public EventSink {
 public:
  void Emit(const std::string&, const nlohmann::ordered_json&) override {}
};

EventSink& Events(App& app) {
  static NoEvents none;
  if (app.ctx != nullptr) return *app.ctx;
  return none;
}

const json& Arg(const json& args, size_t i) {
  static const json null;
  if (!args.is_array() || i >= args.size()) return null;
  return args[i];
}

// Positional text argument; missing or null is the empty text.
Result<std::string> ArgText(const json& args, size_t i) {
  const json& a = Arg(args, i);
  if (a.is_null()) return std::string();
  if (!a.is_string()) return Error(fmt::format("参数 {} 应为文本，实际为 {}", i + 1, a.type_name()));
  return a.get<std::string>();
}

// The optional conflict policy argument: missing, null or "" is the behaviour without a choice.
Result<ConflictPolicy> ArgPolicy(const json& args, size_t i) {
  auto text = ArgText(args, i);
  if (!text) return text.error();
  auto policy = ParseConflictPolicy(*text);
  if (!policy) return Error(fmt::format("未知的同名文件处理方式 \"{}\"（可选 overwrite、keep_both、skip）", *text));
  return *policy;
}

// A record argument decoded like a reply: missing keys stay zero, a type problem is an error.
template <class T>
Result<T> ArgRecord(const json& args, size_t i) {
  T out{};
  std::string err = FromJson(Arg(args, i), out);
  if (!err.empty()) return Error(err);
  return out;
}

}  // namespace

void AttachDownload(App& app) {
  DownloaderOptions opts;
  opts.digests = [] { return &ProcessDigestCache(); };
  app.services->downloader = std::make_unique<Downloader>(*app.services->requester, app.config, opts);
}

void onStartDownloadTaskFile(App& app, const json& args) {
  DownloadTaskFileRequest request;
  std::string err = FromJson(Arg(args, 0), request);
  if (!err.empty()) log::Error("FromJsonString failed: " + err);
  // The entry points checked the policy; an event raised by an older caller has none.
  auto policy = ParseConflictPolicy(Arg(args, 1).is_string() ? Arg(args, 1).get<std::string>() : "");
  app.services->downloader->HandleDownload(Events(app), {request, policy.value_or(ConflictPolicy::Default)},
                                           app.systemUserInfo);
  // Where a whole task went, for a later check of that folder against the task.
  if (request.files && CoversWholeTask(request.task, *request.files))
    RememberDownloadFolder(DefaultDownloadFoldersPath(), request.task.uuid, request.savePath);
}

void BindDownload(App& app, shell::BindingTable& table) {
  table["GetTaskList"] = [&app](const json& args) -> Result<ojson> {
    auto filter = ArgRecord<TaskFilter>(args, 0);
    if (!filter) return filter.error();
    auto got = GetTaskList(*app.services->requester, *filter);
    if (!got) return got.error();
    return ToJson(*got);
  };
  table["ViewTaskFiles"] = [&app](const json& args) -> Result<ojson> {
    auto filter = ArgRecord<TaskFilesFilter>(args, 0);
    if (!filter) return filter.error();
    auto got = ViewTaskFiles(*app.services->requester, *filter);
    if (!got) return got.error();
    return ToJson(*got);
  };
  table["DeleteTask"] = [&app](const json& args) -> Result<json> {
    int64_t id = 0;
    std::string err;
    jsonread::Int(json{{"id", Arg(args, 0)}}, "id", id, err);
    if (!err.empty()) return Error(err);
    Status st = DeleteTask(*app.services->requester, id);
    if (!st) return st.error();
    return json(nullptr);
  };
  table["PreviewTaskForDownload"] = [&app](const json& args) -> Result<ojson> {
    auto uuid = ArgText(args, 0);
    if (!uuid) return uuid.error();
    auto got = PreviewTaskForDownload(*app.services->requester, *uuid);
    if (!got) return got.error();
    return ToJson(*got);
  };
  // The start methods never fail: a refusal comes back inside their result.
  table["StartDownloadTaskWithPath"] = [&app](const json& args) -> Result<ojson> {
    std::string uuid = Arg(args, 0).is_string() ? Arg(args, 0).get<std::string>() : "";
    std::string savePath = Arg(args, 1).is_string() ? Arg(args, 1).get<std::string>() : "";
    bool setDefault = Arg(args, 2).is_boolean() && Arg(args, 2).get<bool>();
    auto policy = ArgPolicy(args, 3);
    if (!policy) {
      StartDownloadTaskResponse refused;
      refused.message = policy.message();
      return ToJson(refused);
    }
    return ToJson(
        app.services->downloader->StartDownloadTaskWithPath(Events(app), uuid, savePath, setDefault, *policy));
  };
  // {"count": N, "conflicts": [{"path", "existing_size", "new_size"}, ...]}: what a download of the
  // task (or of its one entry `filePath`) into `savePath` would replace.
  table["GetDownloadConflicts"] = [&app](const json& args) -> Result<ojson> {
    auto uuid = ArgText(args, 0);
    if (!uuid) return uuid.error();
    auto savePath = ArgText(args, 1);
    if (!savePath) return savePath.error();
    auto filePath = ArgText(args, 2);
    if (!filePath) return filePath.error();
    if (uuid->empty()) return Error("缺少任务编号");
    std::string dir = savePath->empty() ? app.services->downloader->DefaultDownloadPath() : *savePath;
    auto got = FindDownloadConflicts(*app.services->requester, *uuid, dir, *filePath, app.systemUserInfo);
    if (!got) return got.error();
    return ToJson(*got);
  };
  table["StartDownloadTask"] = [&app](const json& args) -> Result<ojson> {
    std::string uuid = Arg(args, 0).is_string() ? Arg(args, 0).get<std::string>() : "";
    return ToJson(app.services->downloader->StartDownloadTask(Events(app), uuid));
  };
  table["StartDownloadTaskFile"] = [&app](const json& args) -> Result<ojson> {
    DownloadTaskFileRequest request;
    std::string err = FromJson(Arg(args, 0), request);
    if (!err.empty()) log::Error("FromJsonString failed: " + err);
    auto policy = ArgPolicy(args, 1);
    if (!policy) {
      DownloadTaskFileResponse refused;
      refused.status = "error";
      refused.message = policy.message();
      return ToJson(refused);
    }
    return ToJson(app.services->downloader->StartDownloadTaskFile(Events(app), request, *policy));
  };
}

}  // namespace vt
