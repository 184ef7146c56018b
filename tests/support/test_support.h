// Helpers for tests: a fake window shell, temporary directories and scoped environment changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "utils/worker_group.h"

namespace vt::test {

// Deterministic pseudo-random bytes (xorshift), different for each seed.
std::string Pattern(size_t n, unsigned seed);
// The whole content of a file ("" when it cannot be read).
std::string Slurp(const std::string& path);
// Writes a file (creating its parent folders) and gives it `mode`.
void WriteFile(const std::string& path, const std::string& bytes, unsigned mode);
// Temporary files of downloads (".vtdl-" names) left anywhere under `root`.
std::vector<std::string> Leftovers(const std::string& root);

// A directory under the system's temp dir, removed with everything beneath it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullptr) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Points HOME at a fresh temporary directory and reloads the path table; restores both after.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_;
};

// A bare TCP listener on 127.0.0.1 (free port): connection `index` (from 0) is handed to
// `onConnection(index, fd)` on the listener's thread and closed afterwards.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int index, int fd)> onConnection);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }
  // Makes the coming close of `fd` a reset (RST) instead of an orderly shutdown.
  static void ResetOnClose(int fd);

 private:
  std::function<void(int, int)> onConnection_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The window shell without a window: records events, runs listeners on fresh workers like the
// real shell, answers dialogs with scripted results and keeps the shell's own log.
class FakeShell : public shell::Context {
 public:
  struct Event {
    std::string name;
    nlohmann::json args;
  };
  ~FakeShell() override;

  void Emit(const std::string& name, const nlohmann::ordered_json& args) override;
  void EventsOn(const std::string& name, shell::EventListener listener) override;
  void LogInfo(const std::string& msg) override;
  void LogError(const std::string& msg) override;
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const shell::OpenDialogOptions& opts) override;
  Result<std::string> OpenDirectoryDialog(const shell::OpenDialogOptions& opts) override;
  void OnFileDrop(shell::FileDropHandler handler) override;
  void Notify(const std::string& title, const std::string& body) override;
  std::vector<std::pair<std::string, std::string>> Notifications() const;

  // Scripted dialog answers (consumed in order); when none is queued the dialog is "cancelled".
  std::vector<Result<std::vector<std::string>>> fileDialogAnswers;
  std::vector<Result<std::string>> dirDialogAnswers;
  std::vector<shell::OpenDialogOptions> dialogsOpened;

  // Simulates a drop on the window.
  void Drop(int x, int y, const std::vector<std::string>& paths);

  std::vector<Event> Events() const;
  std::vector<Event> EventsNamed(const std::string& name) const;
  // Waits until an event of that name has been emitted `count` times (true) or the time is up.
  bool WaitFor(const std::string& name, size_t count = 1, int timeoutMs = 30000) const;
  std::vector<std::string> ShellLog() const;  // "INFO: ..." / "ERROR: ..."
  // Waits for every listener call started so far.
  void JoinListeners() { listeners_.JoinAll(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::multimap<std::string, shell::EventListener> listenersByName_;
  std::vector<shell::FileDropHandler> dropHandlers_;
  std::vector<std::string> shellLog_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  WorkerGroup listeners_;
};

}  // namespace vt::test
