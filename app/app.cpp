#include "app/app.h"

#include <fmt/format.h>

#include "app/app_services.h"
#include "base/constants.h"
#include "base/log.h"
#include "base/paths.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace vt {

App::App() : config(Paths().configFile), services(std::make_unique<AppServices>()) {
  AttachAccount(*this);
  AttachUpload(*this);
  AttachDownload(*this);
  AttachStatus(*this);
}

App::~App() {
  // Background work may still use the services; wait for it before they go.
  workers.JoinAll();
}

void App::toggleDebug() {
  std::string username = config.Read([](const AppConfig& c) { return c.username; });
  const AppPaths& p = Paths();
  // The data directory holds the login record, logs and journals: the owner's only.
  if (!p.home.empty()) SecureDataDir(p.dataDir);
  log::Configure(p.jsonLogFile, p.plainLogFile, p.DebugMarker(username));
}

void App::StartBackEnd(shell::Context& shellCtx) {
  ctx = &shellCtx;
  config.Load();
  toggleDebug();
  ApplyTransferSettings(*this);
  shellCtx.EventsOn("StartUpload", [this](const nlohmann::json& args) { onStartUpload(*this, args); });
  shellCtx.EventsOn("StartDownloadTaskFile",
                    [this](const nlohmann::json& args) { onStartDownloadTaskFile(*this, args); });
}

void App::startup(shell::Context& shellCtx) {
  // The page's calls wait until start-up is done, so the listeners may come first.
  StartBackEnd(shellCtx);

  log::Info("=== Vantor应用启动 ===");
  log::Info("启动时间: " + NowLocalYmdHms());
  log::Info(std::string("操作系统: ") + kOsName);
  log::Info(std::string("架构: ") + kArchName);
  log::Info("Debug 模式: " + GoBool(log::DebugEnabled()));

  // First, so that the page hears at once when the service does not answer the registration below.
  StartServiceStatus(*this, shellCtx);
  if (std::string user = config.Read([](const AppConfig& c) { return c.username; }); !user.empty()) {
    log::Info("当前用户: " + user);
  } else {
    // A first start registers a temporary user with the service, which may take its retries when
    // the service does not answer: the window is usable meanwhile (calls that need the name wait).
    workers.Spawn([this] { log::Info("当前用户: " + AppGetUsername(*this)); });
  }

  systemUserInfo = AppSystemUserInfo(*this);
  CleanUpInterruptedDownloads();
  ExpireKeptTransfers();
  StartCompletionNotices(*this, shellCtx);
  StartUpdateCheckWorker(*this);

  shellCtx.OnFileDrop([this](int x, int y, const std::vector<std::string>& paths) { onFileDrop(x, y, paths); });

  log::Info("=== Vantor应用启动完成 ===");
}

void App::Shutdown(shell::Context& /*ctx*/) {
  // Running transfers end through their own signals (temporaries removed, finished files kept);
  // the window does not wait long for them. Other calls waiting to retry end at once.
  services->closing.Stop();
  if (!CancelAllTransfers(*this, std::chrono::seconds(3))) log::Warn("关闭时仍有传输未结束");
  StopServiceStatus(*this);
  config.Save();
  log::Info("=== Vantor应用退出 ===");
  log::Info("退出时间: " + NowLocalYmdHms());
  Status st = AppUpdateLastActivity(*this);
  if (!st.ok()) log::Error("更新最后活动时间失败: " + st.message());
  log::Info("应用清理完成，再见！");
  log::Info("=== Vantor应用退出完成 ===");
}

shell::BindingTable App::Bindings() {
  shell::BindingTable table;
  BindSettings(*this, table);
  BindAccount(*this, table);
  BindDesktop(*this, table);
  BindUpload(*this, table);
  BindDownload(*this, table);
  BindStatus(*this, table);
  BindTransfers(*this, table);
  BindVerify(*this, table);
  return table;
}

}  // namespace vt
