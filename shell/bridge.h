// The page <-> back-end bridge without any window: it parses the messages the page's runtime
// posts, runs bound methods on worker threads, and hands answers and events back to the page only
// through the UI thread of its host. The GTK window is one host; tests use a fake one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "utils/result.h"
#include "utils/worker_group.h"

namespace vt::shell {

// What the bridge needs from the window that shows the page.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // Queues fn to run later on the UI thread (never inline, from any thread).
  virtual void PostToUi(std::function<void()> fn) = 0;
  // UI thread only: runs a script in the page.
  virtual void RunScript(const std::string& script) = 0;
  // UI thread only.
  virtual Status SetClipboardText(const std::string& text) = 0;
  // Any thread: shows an http(s) URL in the system browser.
  virtual Status OpenExternal(const std::string& url) = 0;
  // The shell's own log.
  virtual void LogInfo(const std::string& msg) = 0;
  virtual void LogError(const std::string& msg) = 0;
};

class Bridge {
 public:
  Bridge(BindingTable table, BridgeHost& host);
  // Waits for every call and listener still running and for its own functions already posted to
  // the UI thread, so the host must still be running those.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // UI thread: one message of the page's runtime (a JSON text).
  void OnPageMessage(const std::string& text);
  // UI thread: a new document replaced the page. Answers to the old page's calls are dropped (its
  // call ids start again at 1 in the new page) and its drop registration ends.
  void OnNewDocument();
  // UI thread: calls that arrive before this are held, so start-up runs before any of them.
  void ReleaseCalls();
  // UI thread: the window is going away; nothing more is dispatched or sent to the page.
  void Detach();

  // Any thread: sends an event to the page and starts each back-end listener of that name on a
  // fresh worker. `args` is the list of data items (a non-array value is sent as one item).
  void Emit(const std::string& name, const nlohmann::ordered_json& args);
  void EventsOn(const std::string& name, EventListener listener);
  void OnFileDrop(FileDropHandler handler);

  // UI thread: local paths dropped on the window at window coordinates (x, y).
  void DeliverDrop(int x, int y, const std::vector<std::string>& paths);

  // Calls and listener calls not yet finished.
  size_t RunningWorkers() const;
  void JoinWorkers();

  // Texts the page receives; exposed for tests. A rejection of a known kind names it
  // (ErrorKindName) after its message.
  static std::string ResolveScript(const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value,
                                   const std::string& errorKind = "");
  static std::string EmitScript(const std::string& name, const nlohmann::ordered_json& args);

 private:
  struct Piece {
    uint64_t generation;  // 0: for whichever page is current (events)
    std::string script;
  };
  void HandleMessage(const nlohmann::json& msg, uint64_t generation);
  void Dispatch(const nlohmann::json& id, const std::string& method, const nlohmann::json& args, uint64_t generation);
  void Answer(uint64_t generation, const nlohmann::json& id, const Result<nlohmann::ordered_json>& result);
  void Queue(uint64_t generation, std::string script);
  void Flush();  // UI thread

  const BindingTable table_;
  BridgeHost& host_;

  mutable std::mutex mu_;
  uint64_t generation_ = 1;
  bool released_ = false;
  bool detached_ = false;
  bool dropRegistered_ = false;
  struct Held {
    nlohmann::json msg;
    uint64_t generation;
  };
  std::vector<Held> held_;
  std::multimap<std::string, EventListener> listeners_;
  std::vector<FileDropHandler> dropHandlers_;
  std::vector<Piece> outbox_;
  bool flushScheduled_ = false;
  int flushesPosted_ = 0;  // posted to the UI thread and not yet finished
  std::condition_variable flushed_;

  WorkerGroup calls_;
  WorkerGroup listenerWorkers_;
};

// JSON text that is safe to embed in a script whatever the bytes: invalid UTF-8 is replaced. Keys
// keep the order the value has.
std::string ScriptJson(const nlohmann::ordered_json& value);

}  // namespace vt::shell
