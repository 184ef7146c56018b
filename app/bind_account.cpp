// Sign-in, identity, server choice and update check as bound methods. (Filled in by the service-client work.)
#include "app/app_services.h"

namespace vt {

void AttachAccount(App&) {}
std::string AppGetUsername(App& app) { return app.config.Read([](const AppConfig& c) { return c.username; }); }
UploadSystemUserInfo AppSystemUserInfo(App&) { return {}; }
void StartUpdateCheckWorker(App&) {}
Status AppUpdateLastActivity(App&) { return Status::Ok(); }
void BindAccount(App&, shell::BindingTable&) {}

}  // namespace vt
