// The window shell's interface for a terminal: events go to the command that runs (an observer)
// and to the back end's own listeners, each listener call on a fresh worker as in the window.
// There are no dialogs and nothing is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "utils/worker_group.h"

namespace vt::cli {

class ConsoleShell : public shell::Context {
 public:
  using Observer = std::function<void(const std::string& name, const nlohmann::json& args)>;

  ConsoleShell() = default;
  // Waits for every listener call still running.
  ~ConsoleShell() override;

  // The observer sees every event before any listener runs; it is called under a lock, one event
  // at a time, from whichever thread emits.
  void SetObserver(Observer observer);

  void Emit(const std::string& name, const nlohmann::ordered_json& args) override;
  void EventsOn(const std::string& name, shell::EventListener listener) override;
  void LogInfo(const std::string& msg) override;
  void LogError(const std::string& msg) override;
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const shell::OpenDialogOptions& opts) override;
  Result<std::string> OpenDirectoryDialog(const shell::OpenDialogOptions& opts) override;
  void OnFileDrop(shell::FileDropHandler handler) override;

  // Listener calls started so far, and how many of them are still running.
  size_t ListenerCallsStarted() const;
  size_t ListenerCallsRunning() const;
  // Wakes waiters of WaitChange (a new event, a finished listener call, or Poke()).
  void Poke();
  // Waits until something changes or the time is up.
  void WaitChange(std::chrono::milliseconds limit);
  void JoinListeners() { listeners_.JoinAll(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t changes_ = 0;
  std::mutex observerMu_;
  Observer observer_;
  std::multimap<std::string, shell::EventListener> listenersByName_;
  size_t started_ = 0;
  size_t running_ = 0;
  WorkerGroup listeners_;
};

}  // namespace vt::cli
