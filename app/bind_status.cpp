// The service's reachability as the page sees it (GetServiceStatus and its events), and the
// default save folder the page falls back on (GetDefaultDownloadDir).
#include "app/service_status.h"

#include "api/server_select.h"
#include "app/app.h"
#include "app/app_services.h"
#include "app/local_service.h"
#include "base/log.h"
#include "base/paths.h"
#include "shell/spawn.h"
#include "utils/timefmt.h"

namespace vt {

ServiceStatus::ServiceStatus(Probe probe, std::chrono::milliseconds probeEvery)
    : probe_(std::move(probe)), probeEvery_(probeEvery) {}

ServiceStatus::~ServiceStatus() { Stop(); }

void ServiceStatus::Start(Sink sink) {
  std::lock_guard lock(mu_);
  if (stopping_ || prober_.joinable()) return;
  sink_ = std::move(sink);
  prober_ = std::thread([this] { ProbeLoop(); });
}

void ServiceStatus::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    sink_ = nullptr;
  }
  cv_.notify_all();
  if (prober_.joinable() && prober_.get_id() != std::this_thread::get_id()) prober_.join();
}

nlohmann::json ServiceStatus::SnapshotLocked() const { return {{"state", state_}, {"last_ok", lastOk_}}; }

nlohmann::json ServiceStatus::Snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

void ServiceStatus::SetLocked(const char* state, bool answered) {
  if (answered) lastOk_ = LocalRfc3339(std::chrono::system_clock::now());
  if (state_ == state) return;
  state_ = state;
  // Told under the lock so the page hears changes in the order they happened.
  if (sink_) sink_("service-status", nlohmann::json::array({SnapshotLocked()}));
  if (state_ == "offline") cv_.notify_all();
}

void ServiceStatus::OnExchange(const api::ExchangeOutcome& o) {
  std::lock_guard lock(mu_);
  if (o.reached) {
    SetLocked("online", true);
  } else if (o.retrying) {
    SetLocked("connecting", false);
    if (sink_) {
      // The attempt about to be made, out of the attempts a call may make after the first.
      sink_("service-retrying",
            nlohmann::json::array({{{"action", o.action}, {"attempt", o.attempt + 1}, {"max", o.maxRetries}}}));
    }
  } else {
    SetLocked("offline", false);
  }
}

void ServiceStatus::ProbeLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (state_ != "offline") {
      cv_.wait(lock, [&] { return stopping_ || state_ == "offline"; });
      continue;
    }
    if (cv_.wait_for(lock, probeEvery_, [&] { return stopping_; })) break;
    if (state_ != "offline") continue;
    lock.unlock();
    bool answers = probe_ && probe_();
    lock.lock();
    // A call may have settled the state meanwhile; a probe only ever brings it back.
    if (answers && !stopping_ && state_ == "offline") SetLocked("online", true);
  }
}

void AttachStatus(App& app) {
  AppServices& s = *app.services;
  s.status = std::make_unique<ServiceStatus>([&s] { return api::isServerAccessible(s.servers->GetServer()); });
  s.client->SetObserver([st = s.status.get()](const api::ExchangeOutcome& o) { st->OnExchange(o); });
}

void StartServiceStatus(App& app, shell::Context& ctx) {
  app.services->status->Start([&ctx](const std::string& name, const nlohmann::json& args) { ctx.Emit(name, args); });
}

void StopServiceStatus(App& app) { app.services->status->Stop(); }

void BindStatus(App& app, shell::BindingTable& table) {
  table["GetServiceStatus"] = [&app](const nlohmann::json&) -> Result<nlohmann::json> {
    return app.services->status->Snapshot();
  };
  // The reference service on this machine for this user, as scripts/run.sh starts it, with its data
  // in home/.vt-server (the service's own default); it goes on running after the window closes.
  table["StartLocalService"] = [&app](const nlohmann::json&) -> Result<nlohmann::json> {
    LocalServiceRun run;
    run.serverUrl = app.config.Read([](const AppConfig& c) { return c.server; });
    run.executable = FindBesideOrOnPath("vantor-server");
    run.dataDir = Paths().home + "/.vt-server";
    run.logFile = run.dataDir + "/server.log";
    run.start = [](const std::vector<std::string>& argv, const std::string& logFile) {
      return shell::StartDetached(argv, logFile);
    };
    const std::string url = run.serverUrl;
    run.answers = [url] { return api::isServerAccessible(url); };
    auto got = StartLocalService(run);
    // The state turns "在线" at once rather than at the next probe.
    if (got.ok() && app.services->status) app.services->status->OnExchange(api::ExchangeOutcome{.reached = true});
    // The temporary account of this first start, which the service could not take until now.
    if (got.ok() && app.services->identity) {
      if (Status st = app.services->identity->RegisterAgain(); !st.ok()) log::Warn("注册临时用户失败: " + st.message());
    }
    return got;
  };
  // The folder a download goes to when the page has none: the setting, else home/Downloads/Vantor.
  table["GetDefaultDownloadDir"] = [&app](const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json(app.services->downloader->DefaultDownloadPath());
  };
}

}  // namespace vt
