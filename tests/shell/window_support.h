// Driving a real window in tests: a display (our own Xvfb when there is none), WebKitWebDriver on a
// free 127.0.0.1 port, and a small WebDriver client over libcurl. Every process started here is
// ended here, by its PID.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace vt::test {

// A child process started with posix_spawn. Output goes to `logFile` when given.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // `extraFd` becomes the child's descriptor 3; `stdoutFd` its standard output.
  Status Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logFile = "", int extraFd = -1, int stdoutFd = -1);
  // SIGTERM, then SIGKILL after `grace`; waits for it. Safe to call twice.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool Running();
  // Waits for the process to end by itself; false on timeout.
  bool WaitExit(std::chrono::milliseconds timeout, int* status = nullptr);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The environment of this process with `changes` applied (an empty value removes the variable).
std::map<std::string, std::string> EnvWith(const std::map<std::string, std::string>& changes);

// A display for the window: $DISPLAY when set, else an Xvfb of our own for the object's lifetime.
class Display {
 public:
  Display() = default;
  Status Open();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Process xvfb_;
};

int FreePort();

// Children of `parent` (from /proc), e.g. the program WebKitWebDriver launched.
std::vector<pid_t> ChildrenOf(pid_t parent);
bool Alive(pid_t pid);

// The W3C WebDriver protocol, just as much as the tests need.
class WebDriver {
 public:
  ~WebDriver();
  // Starts WebKitWebDriver with `env` (which the launched program inherits) and waits until ready.
  Status Start(const std::map<std::string, std::string>& env, const std::string& logFile);
  // Launches `binary` through the driver and opens a session on its window.
  Status NewSession(const std::string& binary, const std::vector<std::string>& args = {});
  Status DeleteSession();
  Status CloseWindow();

  Result<nlohmann::json> Execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The script gets a callback as its last argument (arguments[arguments.length - 1]).
  Result<nlohmann::json> ExecuteAsync(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Polls `expression` (a JS expression) until it is truthy; returns its last value.
  Result<nlohmann::json> WaitFor(const std::string& expression,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Result<std::string> Url();
  Result<std::string> FindCss(const std::string& selector);  // element id
  Status Click(const std::string& elementId);
  Result<std::string> ScreenshotPng();  // decoded PNG bytes

  // The program the driver launched for the session (if it is still there).
  std::vector<pid_t> BrowserPids() const { return ChildrenOf(driver_.pid()); }
  pid_t driverPid() const { return driver_.pid(); }

 private:
  Result<nlohmann::json> Send(const std::string& method, const std::string& path, const nlohmann::json* body,
                              long timeoutSeconds = 90);
  std::string base_;
  std::string session_;
  Process driver_;
};

// xdotool: ids of visible windows whose title is exactly `title`, and a window's geometry.
std::vector<std::string> WindowsTitled(const std::string& display, const std::string& title);
Result<std::pair<int, int>> WindowSize(const std::string& display, const std::string& windowId);
// Runs xdotool with `args` on `display` (input goes through XTest, like a user's).
Status Xdo(const std::string& display, const std::vector<std::string>& args);
// The text the clipboard of `display` holds (xclip).
Result<std::string> ClipboardText(const std::string& display);

}  // namespace vt::test
