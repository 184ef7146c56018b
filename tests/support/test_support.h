// Helpers for tests: a fake window shell, temporary directories and scoped environment changes.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "utils/worker_group.h"

namespace vt::test {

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

// The window shell without a window: records events, runs listeners on fresh workers like the
// real shell, answers dialogs with scripted results and keeps the shell's own log.
class FakeShell : public shell::Context {
 public:
  struct Event {
    std::string name;
    nlohmann::json args;
  };
  ~FakeShell() override;

  void Emit(const std::string& name, const nlohmann::json& args) override;
  void EventsOn(const std::string& name, shell::EventListener listener) override;
  void LogInfo(const std::string& msg) override;
  void LogError(const std::string& msg) override;
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const shell::OpenDialogOptions& opts) override;
  Result<std::string> OpenDirectoryDialog(const shell::OpenDialogOptions& opts) override;
  void OnFileDrop(shell::FileDropHandler handler) override;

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
  WorkerGroup listeners_;
};

}  // namespace vt::test
