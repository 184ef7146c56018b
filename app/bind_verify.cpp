// Comparing a local folder with a task and repairing it, and the look before an upload, as bound
// methods:
//   VerifyLocalFolder(taskUuid, folder)             -> FolderVerification
//   RepairLocalFolder(taskUuid, folder, deleteExtra) -> FolderRepair
//   GetLastDownloadFolder(taskUuid)                 -> where it was last downloaded whole, or ""
//   GetUploadPreview(fileTree)                      -> UploadPreview (how much must be sent)
// An empty folder is where the task was last downloaded whole, else the default download folder. Each takes as long as
// reading the files (and, for a repair, fetching what differs); the page shows them as running.
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/app_services.h"
#include "base/log.h"
#include "download/download_folders.h"
#include "download/download_journal.h"
#include "download/verify.h"
#include "transfer/digest_cache.h"
#include "upload/dry_run.h"

namespace vt {

using nlohmann::json;

namespace {

Result<std::string> TextArg(const json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return std::string();
  if (!args[i].is_string()) return Error(fmt::format("参数 {} 应为文本，实际为 {}", i + 1, args[i].type_name()));
  return args[i].get<std::string>();
}

}  // namespace

std::string LastFolderOf(const std::string& taskUuid) {
  std::string folder = RememberedDownloadFolder(DefaultDownloadFoldersPath(), taskUuid);
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return folder;
}

namespace {

struct FolderArgs {
  std::string uuid;
  std::string folder;
};

Result<FolderArgs> ReadFolderArgs(App& app, const json& args) {
  auto uuid = TextArg(args, 0);
  if (!uuid) return uuid.error();
  auto folder = TextArg(args, 1);
  if (!folder) return folder.error();
  if (uuid->empty()) return Error("缺少任务编号");
  FolderArgs out{*uuid, *folder};
  // No folder: where the task was last downloaded whole, else the default download folder.
  if (out.folder.empty()) out.folder = LastFolderOf(out.uuid);
  if (out.folder.empty()) out.folder = app.services->downloader->DefaultDownloadPath();
  return out;
}

}  // namespace

void BindVerify(App& app, shell::BindingTable& table) {
  table["VerifyLocalFolder"] = [&app](const json& args) -> Result<ojson> {
    auto a = ReadFolderArgs(app, args);
    if (!a) return a.error();
    auto task = LoadTaskWithEntries(*app.services->requester, a->uuid);
    if (!task) return task.error();
    VerifyOptions vopts;
    vopts.digests = &ProcessDigestCache();
    auto v = VerifyFolder(task->task, task->entries, a->folder, app.systemUserInfo, vopts);
    if (!v) return v.error();
    log::Info(fmt::format("校验本地文件夹: 任务 {} 文件夹 {}: {}", log::TaskCode(a->uuid), v->folder,
                          VerificationSummary(*v)));
    return ToJson(*v);
  };
  table["RepairLocalFolder"] = [&app](const json& args) -> Result<ojson> {
    auto a = ReadFolderArgs(app, args);
    if (!a) return a.error();
    const bool deleteExtra = args.is_array() && args.size() > 2 && args[2].is_boolean() && args[2].get<bool>();
    auto task = LoadTaskWithEntries(*app.services->requester, a->uuid);
    if (!task) return task.error();
    RepairOptions opts;
    opts.deleteExtra = deleteExtra;
    opts.journalDir = DefaultJournalDir();
    opts.digests = &ProcessDigestCache();
    auto r = RepairFolder(*app.services->requester, task->task, task->entries, a->folder, app.systemUserInfo, opts);
    if (!r) return r.error();
    return ToJson(*r);
  };
  // The folder a whole download of the task last went to ("" when none is known or it is gone).
  table["GetLastDownloadFolder"] = [](const json& args) -> Result<json> {
    auto uuid = TextArg(args, 0);
    if (!uuid) return uuid.error();
    return json(LastFolderOf(*uuid));
  };
  table["GetUploadPreview"] = [&app](const json& args) -> Result<ojson> {
    FileTree tree;
    const json& a = args.is_array() && !args.empty() ? args[0] : json();
    // The page hands the tree as StartUpload takes it ({"fileTree": ...}) or the tree itself.
    const json& t = a.is_object() && a.contains("fileTree") ? a["fileTree"] : a;
    std::string err = FromJson(t, tree);
    if (!err.empty()) return Error(err);
    auto p = upload::PreviewUpload(*app.services->requester, tree, &ProcessDigestCache());
    if (!p) return p.error();
    log::Info(p->text);
    return ToJson(*p);
  };
}

}  // namespace vt
