// Dialogs, folder opening and dropped files: the back end's small desktop services for the page.
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/app.h"
#include "base/log.h"
#include "shell/spawn.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

// The file manager of this platform.
constexpr const char* kFileManager = "xdg-open";

shell::OpenDialogOptions Dialog(const char* title, bool canCreateDirectories = false) {
  shell::OpenDialogOptions o;
  o.title = title;
  o.canCreateDirectories = canCreateDirectories;
  o.showHiddenFiles = false;
  return o;
}

// The window shell is there once start-up has run; a call before that is a dialog failure.
Error NoShell(const char* format) { return Error(fmt::format(fmt::runtime(format), "window shell not ready")); }

Result<std::string> PathArg(const json& args) {
  if (!args.is_array() || args.empty() || args[0].is_null()) return std::string();
  if (!args[0].is_string()) return Error(fmt::format("参数 1 应为文本，实际为 {}", args[0].type_name()));
  return args[0].get<std::string>();
}

Result<json> OpenDirectoryInFinder(const std::string& path) {
  log::Info("尝试打开目录: " + path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error("目录不存在: " + path);
  // A relative path that starts with "-" would be read as an option; "./" keeps it a path.
  std::string arg = !path.empty() && path[0] == '-' ? "./" + path : path;
  Status started = shell::StartDetached({kFileManager, arg});
  if (!started.ok()) {
    log::Error(fmt::format("打开目录失败: {}, 错误: {}", path, started.message()));
    return started.error().WithLead("打开目录失败: ");
  }
  log::Info("成功打开目录: " + path);
  return json(nullptr);
}

}  // namespace

void App::onFileDrop(int x, int y, const std::vector<std::string>& paths) {
  ctx->LogInfo(fmt::format("File dropped at coordinates: x={}, y={}", x, y));
  for (const auto& p : paths) ctx->LogInfo("Dropped file: " + p);
  ctx->Emit("file-dropped", json::array({json(paths)}));
}

void BindDesktop(App& app, shell::BindingTable& table) {
  table["SelectFiles"] = [&app](const json&) -> Result<json> {
    if (!app.ctx) return NoShell("选择文件失败: {}");
    auto files = app.ctx->OpenMultipleFilesDialog(Dialog("选择要上传的文件"));
    if (!files) return files.error().WithLead("选择文件失败: ");
    log::Info("选择的文件: " + GoList(*files));
    if (files->empty()) return json(nullptr);  // cancelled: no list at all
    return json(*files);
  };

  table["SelectDirectories"] = [&app](const json&) -> Result<json> {
    if (!app.ctx) return NoShell("选择文件夹失败: {}");
    auto dir = app.ctx->OpenDirectoryDialog(Dialog("选择要上传的文件夹"));
    if (!dir) return dir.error().WithLead("选择文件夹失败: ");
    if (dir->empty()) return json::array();
    log::Info("用户选择了文件夹: " + *dir);
    return json::array({*dir});
  };

  table["SelectSaveDirectory"] = [&app](const json&) -> Result<json> {
    if (!app.ctx) return NoShell("选择保存目录失败: {}");
    auto dir = app.ctx->OpenDirectoryDialog(Dialog("选择文件保存目录", true));
    if (!dir) return dir.error().WithLead("选择保存目录失败: ");
    if (!dir->empty()) log::Info("用户选择了保存目录: " + *dir);
    return json(*dir);
  };

  table["SelectDirectory"] = [&app](const json&) -> Result<json> {
    if (!app.ctx) return NoShell("选择目录失败: {}");
    auto dir = app.ctx->OpenDirectoryDialog(Dialog("选择下载目录"));
    if (!dir) return dir.error().WithLead("选择目录失败: ");
    return json(*dir);
  };

  table["OpenDirectoryInFinder"] = [](const json& args) -> Result<json> {
    auto path = PathArg(args);
    if (!path) return path.error();
    return OpenDirectoryInFinder(*path);
  };

  // Bound but unused by the page: each call adds one more drop callback that only logs.
  table["UploadFile"] = [&app](const json&) -> Result<json> {
    if (!app.ctx) return Error("window shell not ready");
    shell::Context* ctx = app.ctx;
    ctx->OnFileDrop([ctx](int x, int y, const std::vector<std::string>& paths) {
      ctx->LogInfo(fmt::format("UploadFile x {}, y {}, paths {}", x, y, GoList(paths)));
    });
    return json(fmt::format("Hello {}, It's show time!", "UploadFile"));
  };
}

}  // namespace vt
