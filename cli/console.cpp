/*
 * Carries the back end's events to the running command and to registered listeners. An emit passes
 * the event to the observer on the emitting thread, then starts one worker call per matching
 * listener. Two counters and a change number, guarded by `mu_`, let a command sleep in WaitChange
 * and then test whether the listeners are done.
 */
#include "cli/console.h"

#include <vector>

#include "base/log.h"

namespace vt::cli {

ConsoleShell::~ConsoleShell() { listeners_.JoinAll(); }

void ConsoleShell::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(observerMu_);
  observer_ = std::move(observer);
}

void ConsoleShell::Emit(const std::string& name, const nlohmann::ordered_json& ordered) {
  const nlohmann::json args(ordered);
  {
    std::lock_guard<std::mutex> lock(observerMu_);
    // The observer must not emit or replace itself: `observerMu_` is held here and is not
    // recursive.
    if (observer_) observer_(name, args);
  }
  std::vector<shell::EventListener> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto range = listenersByName_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) targets.push_back(it->second);
    // Counted before the workers start, so a waiter cannot read zero running calls while some are
    // about to begin. The listeners are copied so that they run without `mu_` and may emit or
    // register themselves.
    started_ += targets.size();
    running_ += targets.size();
    ++changes_;
  }
  cv_.notify_all();
  for (auto& l : targets) {
    listeners_.Spawn([this, l, args] {
      l(args);
      {
        std::lock_guard<std::mutex> lock(mu_);
        --running_;
        ++changes_;
      }
      cv_.notify_all();
    });
  }
}

void ConsoleShell::EventsOn(const std::string& name, shell::EventListener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listenersByName_.emplace(name, std::move(listener));
}

// The window's own log has no place on a terminal: it joins the application log.
void ConsoleShell::LogInfo(const std::string& msg) { log::Info(msg); }
void ConsoleShell::LogError(const std::string& msg) { log::Error(msg); }

Result<std::vector<std::string>> ConsoleShell::OpenMultipleFilesDialog(const shell::OpenDialogOptions&) {
  return Error("no dialogs in a terminal: name the paths on the command line");
}

Result<std::string> ConsoleShell::OpenDirectoryDialog(const shell::OpenDialogOptions&) {
  return Error("no dialogs in a terminal: name the folder on the command line");
}

void ConsoleShell::OnFileDrop(shell::FileDropHandler) {}

size_t ConsoleShell::ListenerCallsStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

size_t ConsoleShell::ListenerCallsRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void ConsoleShell::Poke() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++changes_;
  }
  cv_.notify_all();
}

void ConsoleShell::WaitChange(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only a change after this point ends the wait early, so callers recheck their condition.
  uint64_t seen = changes_;
  cv_.wait_for(lock, limit, [&] { return changes_ != seen; });
}

}  // namespace vt::cli
