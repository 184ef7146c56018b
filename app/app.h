// The one back-end object: where the window shell, the settings, the service client, the upload
// and the download meet. Every bound method is reachable through Bindings() and callable without
// a window (tests drive it with a fake shell context).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "shell/shell.h"
#include "transfer/records.h"
#include "utils/worker_group.h"

namespace vt {

class App;

// Each group of bound methods lives in its own source file and adds itself to the table.
void BindSettings(App& app, shell::BindingTable& table);   // app/bind_settings.cpp
void BindAccount(App& app, shell::BindingTable& table);    // app/bind_account.cpp: sign-in, server, updates
void BindDesktop(App& app, shell::BindingTable& table);    // app/desktop.cpp: dialogs, folder opening, drops
void BindUpload(App& app, shell::BindingTable& table);     // app/bind_upload.cpp
void BindDownload(App& app, shell::BindingTable& table);   // app/bind_download.cpp
void BindStatus(App& app, shell::BindingTable& table);     // app/bind_status.cpp: service reachability
void BindTransfers(App& app, shell::BindingTable& table);  // app/bind_transfers.cpp: pause, cancel, retry
void BindVerify(App& app, shell::BindingTable& table);     // app/bind_verify.cpp: a folder against a task

struct AppServices;  // module objects owned by App (app/app_services.h)

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's hooks.
  void startup(shell::Context& ctx);
  // What every start of the back end does, the window's (startup) and each vt command's: the
  // settings, logging and transfer limits, and the back end's own listeners on `ctx`.
  void StartBackEnd(shell::Context& ctx);
  void Shutdown(shell::Context& ctx);
  // Asked before the user's close: what a close would stop ("" when nothing runs).
  std::string CloseQuestion();

  shell::BindingTable Bindings();

  // Internal steps of start-up.
  void toggleDebug();
  void onFileDrop(int x, int y, const std::vector<std::string>& paths);

  shell::Context* ctx = nullptr;
  UploadSystemUserInfo systemUserInfo;
  ConfigStore config;

  // Module objects (service client, identity, upload, download), created by the constructor.
  std::unique_ptr<AppServices> services;

  // Background work the back end starts itself (the start-up update check); joined on destruction.
  WorkerGroup workers;
};

}  // namespace vt
