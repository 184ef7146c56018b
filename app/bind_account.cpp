// Sign-in, identity, server choice and update check as bound methods, and the start-up steps
// that use them.
#include <fmt/format.h>

#include "app/app_services.h"
#include "app/log.h"

namespace vt {

using nlohmann::json;

void AttachAccount(App& app) {
  AppServices& s = *app.services;
  s.servers = std::make_unique<api::ServerSelector>(app.config);
  s.client = std::make_unique<api::ServiceClient>(
      app.config, [&s] { return s.servers->GetServer(); },
      [&app] { return app.config.Read([](const AppConfig& c) { return c.username; }); });
  s.requester = s.client.get();
}

std::string AppGetUsername(App& app) { return app.config.Read([](const AppConfig& c) { return c.username; }); }
UploadSystemUserInfo AppSystemUserInfo(App&) { return {}; }
void StartUpdateCheckWorker(App&) {}
Status AppUpdateLastActivity(App&) { return Status::Ok(); }

namespace {

// The page's positional argument `i` as text; a missing or null argument is the empty text.
Result<std::string> ArgText(const json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return std::string();
  if (!args[i].is_string()) return Error(fmt::format("参数 {} 应为文本，实际为 {}", i + 1, args[i].type_name()));
  return args[i].get<std::string>();
}

}  // namespace

void BindAccount(App& app, shell::BindingTable& table) {
  table["GetServer"] = [&app](const json&) -> Result<json> { return json(app.services->servers->GetServer()); };
  table["SendRequest"] = [&app](const json& args) -> Result<json> {
    auto action = ArgText(args, 0);
    if (!action) return action.error();
    auto data = ArgText(args, 1);
    if (!data) return data.error();
    auto got = app.services->client->SendRequest(*action, *data);
    if (!got) return got.error();
    return json(*got);
  };
}

}  // namespace vt
