// What the vt commands share: the back end of one process (Session), a command's outcome, small
// readers of the back end's JSON answers, and the commands themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/server_select.h"
#include "app/app.h"
#include "app/app_services.h"
#include "app/local_service.h"
#include "base/log.h"
#include "base/paths.h"
#include "cli/args.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/progress_view.h"
#include "utils/result.h"

namespace vt::cli {

using nlohmann::json;

inline constexpr auto kFrameInterval = std::chrono::milliseconds(100);  // at most ten redraws a second

std::string Bytes(int64_t n);
int64_t IntOf(const json& j, const char* key);
std::string TextOf(const json& j, const char* key);
bool BoolOf(const json& j, const char* key);
const json& First(const json& args);
std::string Absolute(const std::string& p);
// The folder a download goes into must be (or be creatable as) a writable directory.
Result<std::string> CheckWritableDir(const std::string& dir);
json Event(const std::string& name, const json& args);

// The back end and the window shell it knows, as one object per process.
class Session {
 public:
  explicit Session(Output& out) : out_(out) {}
  ~Session() {
    ForgetWake();
    if (opened_) SaveChangedSettings();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Settings, logging and the back end's listeners; no request.
  void Open(const std::string& command) {
    Mkdir(Paths().dataDir);
    log::SetStdoutEcho(false);
    app_.StartBackEnd(shell_);
    loaded_ = app_.config.Get();
    log::Info("=== vt " + command + " ===");
    if (command == "download") CleanUpInterruptedDownloads();
    if (command == "download" || command == "upload") ExpireKeptTransfers();
    table_ = app_.Bindings();
    opened_ = true;
  }

  // The service answers at all: a quick probe instead of a minute of retries.
  int Reach() {
    std::string server = app_.services->servers->GetServer();
    server_ = server;
    if (!api::isServerAccessible(server)) {
      out_.Error(fmt::format("cannot reach the service at {}", server));
      // The same two ways on as the window offers.
      if (auto listen = LocalListenAddress(server))
        out_.Error(
            fmt::format("  to start it on this machine: vantor-server --listen {} --data ~/.vt-server", *listen));
      out_.Error("  to use another service: vt settings server URL");
      return kExitService;
    }
    return kExitOk;
  }

  // Reach() and the user name, registering a temporary user on first use as the window does.
  int Connect() {
    if (int rc = Reach(); rc != kExitOk) return rc;
    username_ = AppGetUsername(app_);
    log::Info("当前用户: " + username_);
    SaveChangedSettings();  // a newly registered user must outlive this process
    app_.systemUserInfo = AppSystemUserInfo(app_);
    return kExitOk;
  }

  bool Has(const std::string& method) const { return table_.count(method) > 0; }

  Result<json> Call(const std::string& method, const json& args) {
    auto it = table_.find(method);
    if (it == table_.end()) return Error("the back end has no method " + method);
    return it->second(args);
  }

  // Writes back only the settings this process changed, onto the file as it is now: another vt or
  // the window may have changed other keys meanwhile.
  void SaveChangedSettings() {
    AppConfig now = app_.config.Get();
    if (now == loaded_) return;
    nlohmann::ordered_json before = ToJson(loaded_);
    nlohmann::ordered_json after = ToJson(now);
    json changed = json::object();
    for (auto it = after.begin(); it != after.end(); ++it)
      if (before[it.key()] != it.value()) changed[it.key()] = json::parse(it.value().dump());
    const std::string path = app_.config.path();
    int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
    ConfigStore fresh(path);
    fresh.Load();
    fresh.Update([&](AppConfig& c) { (void)FromJson(changed, c); });
    fresh.Save();
    if (lockFd >= 0) ::close(lockFd);
    loaded_ = now;
  }

  App& app() { return app_; }
  ConsoleShell& shell() { return shell_; }
  const std::string& server() const { return server_; }
  const std::string& username() const { return username_; }

 private:
  Output& out_;
  App app_;
  ConsoleShell shell_;  // after app_: destroyed first, waiting for listener calls that use app_
  shell::BindingTable table_;
  AppConfig loaded_;
  std::string server_;
  std::string username_;
  bool opened_ = false;
};

struct Outcome {
  int code = kExitOk;
  json summary = json::object();
};

int UsageError(Output& out, const std::string& command, const std::string& message, Outcome& o);
int Fail(Output& out, Outcome& o, const std::string& message, int code);
int FailService(Output& out, Outcome& o, const std::string& message);
// The task record of a code, exactly matched.
Result<json> FindTask(Session& s, const std::string& code);
// Every entry of a task, page by page.
Result<std::vector<json>> AllEntries(Session& s, const std::string& code);

// Waits for a transfer's end, redrawing the progress frame on a terminal.
template <class Done>
void WaitForTransfer(Session& s, Output& out, TransferModel& model, Done done) {
  auto lastFrame = std::chrono::steady_clock::time_point{};
  while (!done() && !Interrupted()) {
    auto now = std::chrono::steady_clock::now();
    if (out.DrawsProgress() && now - lastFrame >= kFrameInterval) {
      out.DrawFrame(model.Frame(out.Columns()));
      lastFrame = now;
    }
    s.shell().WaitChange(kFrameInterval);
  }
  out.ClearFrame();
}

// The commands (cmd_transfer.cpp, cmd_tasks.cpp, cmd_verify.cpp).
int Download(const Invocation& inv, Output& out, Outcome& o);
int Upload(const Invocation& inv, Output& out, Outcome& o);
int List(const Invocation& inv, Output& out, Outcome& o);
int Files(const Invocation& inv, Output& out, Outcome& o);
int Remove(const Invocation& inv, Output& out, Outcome& o);
int Login(const Invocation& inv, Output& out, Outcome& o);
int Logout(Output& out, Outcome& o);
int WhoAmI(Output& out, Outcome& o);
int Settings(const Invocation& inv, Output& out, Outcome& o);
int Verify(const Invocation& inv, Output& out, Outcome& o);  // cmd_verify.cpp
int Cache(const Invocation& inv, Output& out, Outcome& o);

}  // namespace vt::cli
