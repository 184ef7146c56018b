// The desktop window shell as the back end sees it. The GTK/WebKit implementation lives in
// shell/gtk; tests use a fake. Nothing here knows about transfers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/events.h"
#include "utils/result.h"

namespace vt::shell {

// A bound method: JSON arguments (an array, as the page passed them) to a JSON result or an error
// whose text the page receives as the rejection reason. Runs on a worker thread of the shell. The
// result is ordered: records reach the page with their keys in the order their tables give.
using BoundMethod = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;
using BindingTable = std::map<std::string, BoundMethod>;

// A back-end listener of an event; the shell runs each call on a fresh background worker.
using EventListener = std::function<void(const nlohmann::json& args)>;

// Called with the drop's window coordinates and the absolute paths of the dropped items.
using FileDropHandler = std::function<void(int x, int y, const std::vector<std::string>& paths)>;

struct OpenDialogOptions {
  std::string title;
  bool canCreateDirectories = false;
  bool showHiddenFiles = false;
};

// Dialog results: the chosen paths; an empty list when the user cancelled; an error when the
// dialog itself failed.
class Context : public EventSink {
 public:
  ~Context() override = default;

  // Sends an event to the page and to the back end's own listeners of that name.
  void Emit(const std::string& name, const nlohmann::ordered_json& args) override = 0;
  virtual void EventsOn(const std::string& name, EventListener listener) = 0;

  // The shell's own log (apart from the application logger).
  virtual void LogInfo(const std::string& msg) = 0;
  virtual void LogError(const std::string& msg) = 0;

  virtual Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& opts) = 0;
  virtual Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& opts) = 0;

  virtual void OnFileDrop(FileDropHandler handler) = 0;

  // A desktop notification, shown only while the window does not have the focus (the page tells
  // a user who is looking at it by itself). Best effort: a desktop without a notification service
  // only gets a line in the shell's log. Shells without a desktop ignore it.
  virtual void Notify(const std::string& /*title*/, const std::string& /*body*/) {}
};

struct WindowOptions {
  std::string title = "Vantor";
  int width = 1024;
  int height = 768;
  bool debug = false;  // allows the web inspector
  BindingTable bindings;
  std::function<void(Context&)> onStartup;
  std::function<void(Context&)> onShutdown;
  // Asked when the user closes the window: a question to confirm first ("退出" closes, "取消"
  // keeps the window), or an empty text to close at once. A close by a signal is not asked.
  std::function<std::string()> closeQuestion;
};

// Runs the window until it closes. Returns an error when the shell could not run.
Status Run(WindowOptions options);

}  // namespace vt::shell
