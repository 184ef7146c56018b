// Task queries and downloads as bound methods, and the back end's listener of
// "StartDownloadTaskFile".
#include <fmt/format.h>

#include "app/app_services.h"
#include "base/log.h"
#include "download/task_queries.h"

namespace vt {

using nlohmann::json;

namespace {

// Events of calls made before the window shell is there have nowhere to go.
class NoEvents : public EventSink {
 public:
  void Emit(const std::string&, const json&) override {}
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
  app.services->downloader = std::make_unique<Downloader>(*app.services->requester, app.config);
}

void onStartDownloadTaskFile(App& app, const json& args) {
  DownloadTaskFileRequest request;
  std::string err = FromJson(Arg(args, 0), request);
  if (!err.empty()) log::Error("FromJsonString failed: " + err);
  app.services->downloader->HandleDownload(Events(app), request, app.systemUserInfo);
}

void BindDownload(App& app, shell::BindingTable& table) {
  table["GetTaskList"] = [&app](const json& args) -> Result<json> {
    auto filter = ArgRecord<TaskFilter>(args, 0);
    if (!filter) return filter.error();
    auto got = GetTaskList(*app.services->requester, *filter);
    if (!got) return got.error();
    return Plain(ToJson(*got));
  };
  table["ViewTaskFiles"] = [&app](const json& args) -> Result<json> {
    auto filter = ArgRecord<TaskFilesFilter>(args, 0);
    if (!filter) return filter.error();
    auto got = ViewTaskFiles(*app.services->requester, *filter);
    if (!got) return got.error();
    return Plain(ToJson(*got));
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
  table["PreviewTaskForDownload"] = [&app](const json& args) -> Result<json> {
    auto uuid = ArgText(args, 0);
    if (!uuid) return uuid.error();
    auto got = PreviewTaskForDownload(*app.services->requester, *uuid);
    if (!got) return got.error();
    return Plain(ToJson(*got));
  };
  // The start methods never fail: a refusal comes back inside their result.
  table["StartDownloadTaskWithPath"] = [&app](const json& args) -> Result<json> {
    std::string uuid = Arg(args, 0).is_string() ? Arg(args, 0).get<std::string>() : "";
    std::string savePath = Arg(args, 1).is_string() ? Arg(args, 1).get<std::string>() : "";
    bool setDefault = Arg(args, 2).is_boolean() && Arg(args, 2).get<bool>();
    return Plain(ToJson(app.services->downloader->StartDownloadTaskWithPath(Events(app), uuid, savePath, setDefault)));
  };
  table["StartDownloadTask"] = [&app](const json& args) -> Result<json> {
    std::string uuid = Arg(args, 0).is_string() ? Arg(args, 0).get<std::string>() : "";
    return Plain(ToJson(app.services->downloader->StartDownloadTask(Events(app), uuid)));
  };
  table["StartDownloadTaskFile"] = [&app](const json& args) -> Result<json> {
    DownloadTaskFileRequest request;
    std::string err = FromJson(Arg(args, 0), request);
    if (!err.empty()) log::Error("FromJsonString failed: " + err);
    return Plain(ToJson(app.services->downloader->StartDownloadTaskFile(Events(app), request)));
  };
}

}  // namespace vt
