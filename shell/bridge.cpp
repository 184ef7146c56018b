/*
 * Carries messages between the web page and the C++ side. A page message is parsed, tagged with
 * the current page's generation and handled; calls run on workers, whose answers become script
 * text in a shared outbox that Flush evaluates in batches on the UI side. Events and file drops
 * use the same outbox and also reach C++ listeners on workers. The mutex guards the outbox, held
 * calls, listeners and page state, and is not held while bound methods or listeners run. Calls
 * wait until ReleaseCalls.
 */
#include "shell/bridge.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "shell/web_assets.h"

namespace vt::shell {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Scripts sent to the page in one evaluation at most; a burst of progress events is cut into
// several evaluations of about this size instead of one huge one.
constexpr size_t kMaxBatchBytes = 1 << 20;

// Page diagnostics forwarded to the shell log are cut to this length.
constexpr size_t kMaxPageLogBytes = 2000;

// A bound method never takes the process down: a C++ exception (say, a JSON argument of the wrong
// type) becomes the call's rejection.
Result<ojson> Invoke(const BoundMethod& fn, const json& args) {
  try {
    return fn(args);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown C++ exception");
  }
}

// The id is echoed into the answering script for the page to match; fractions, null, lists and
// objects are refused.
bool ValidId(const json& id) { return id.is_number_integer() || id.is_number_unsigned() || id.is_string(); }

std::string TextField(const json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

// Invalid UTF-8 is replaced instead of making dump throw, so a stray byte in a path or an error
// text cannot lose an answer.
std::string ScriptJson(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Success for id 7 with a null value gives "v.__resolve(7,true,null);". A failure passes its
// message as the value and the error kind as a fourth argument.
std::string Bridge::ResolveScript(const json& id, bool ok, const ojson& value, const std::string& errorKind) {
  if (errorKind.empty())
    return fmt::format("v.__resolve({},{},{});", ScriptJson(id), ok ? "true" : "false", ScriptJson(value));
  return fmt::format("v.__resolve({},{},{},{});", ScriptJson(id), ok ? "true" : "false", ScriptJson(value),
                     ScriptJson(ojson(errorKind)));
}

std::string Bridge::EmitScript(const std::string& name, const ojson& args) {
  // An array is taken as the argument list itself, anything else as a single argument: 5 becomes
  // [5]. To pass one list as an argument, the caller wraps it: [[1,2]].
  ojson items = args.is_array() ? args : ojson::array({args});
  return fmt::format("v.__emit({},{});", ScriptJson(ojson(name)), ScriptJson(items));
}

// The host is kept by reference and must outlive the bridge.
Bridge::Bridge(BindingTable table, BridgeHost& host) : table_(std::move(table)), host_(host) {}

Bridge::~Bridge() {
  // Workers come first, since they use `this` and may still queue answers. Only then can the count
  // of posted flushes stop growing.
  JoinWorkers();
  std::unique_lock<std::mutex> lock(mu_);
  detached_ = true;
  outbox_.clear();
  // Ends only when every posted flush has run, so the host must still be able to run its posted
  // tasks while this waits.
  flushed_.wait(lock, [this] { return flushesPosted_ == 0; });
}

void Bridge::JoinWorkers() {
  calls_.JoinAll();
  listenerWorkers_.JoinAll();
}

size_t Bridge::RunningWorkers() const { return calls_.Running() + listenerWorkers_.Running(); }

// Raising the generation makes Flush discard answers meant for the previous page, while workers
// already running simply finish. The new page has to register for file drops again.
void Bridge::OnNewDocument() {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  dropRegistered_ = false;
  held_.clear();
}

void Bridge::ReleaseCalls() {
  std::vector<Held> held;
  uint64_t current = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return;
    released_ = true;
    // Taken out under the lock but handled after it, because HandleMessage may reach Queue, which
    // locks the same mutex.
    held.swap(held_);
    current = generation_;
  }
  for (auto& h : held) {
    if (h.generation == current) HandleMessage(h.msg, h.generation);
  }
}

// From here on page messages are ignored and nothing more is queued. Running workers are not
// stopped, and a flush already posted finds an empty outbox.
void Bridge::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  detached_ = true;
  held_.clear();
  outbox_.clear();
}

void Bridge::OnPageMessage(const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    host_.LogError("bridge: ignored a page message that is not a JSON object");
    return;
  }
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (detached_) return;
    // Read in the same locked section as the checks, so that the answer stays tied to the page
    // that was current when the message arrived.
    generation = generation_;
    // Start-up comes first: calls wait for it; everything else may go ahead.
    if (!released_ && TextField(msg, "kind") == "call") {
      held_.push_back({std::move(msg), generation});
      return;
    }
  }
  HandleMessage(msg, generation);
}

void Bridge::HandleMessage(const json& msg, uint64_t generation) {
  const std::string kind = TextField(msg, "kind");
  const json id = msg.contains("id") ? msg["id"] : json();

  if (kind == "call") {
    if (!ValidId(id)) {
      host_.LogError("bridge: ignored a call without a valid id");
      return;
    }
    auto method = msg.find("method");
    if (method == msg.end() || !method->is_string()) {
      Answer(generation, id, Error("bridge: a call needs a method name"));
      return;
    }
    // Missing and null arguments both mean an empty list; any other non-list is rejected.
    json args = msg.contains("args") ? msg["args"] : json::array();
    if (args.is_null()) args = json::array();
    if (!args.is_array()) {
      Answer(generation, id, Error("bridge: the arguments of a call must be a list"));
      return;
    }
    Dispatch(id, method->get<std::string>(), args, generation);
    return;
  }

  if (kind == "clipboard") {
    if (!ValidId(id)) return;
    Status st = host_.SetClipboardText(TextField(msg, "text"));
    if (!st.ok()) host_.LogError("clipboard: " + st.message());
    // A clipboard failure resolves the call with false instead of rejecting it.
    Answer(generation, id, ojson(st.ok()));
    return;
  }

  if (kind == "openURL") {
    if (!ValidId(id)) return;
    std::string url = TextField(msg, "url");
    if (!IsExternalWebUrl(url)) {
      Answer(generation, id, Error("only http and https addresses can be opened in the browser: " + url));
      return;
    }
    // Starting a program takes a fork; keep it off the UI thread.
    calls_.Spawn([this, id, url, generation] {
      Status st = host_.OpenExternal(url);
      if (st.ok())
        Answer(generation, id, ojson(nullptr));
      else
        Answer(generation, id, st.error());
    });
    return;
  }

  if (kind == "fileDrop") {
    std::lock_guard<std::mutex> lock(mu_);
    // A registration from an earlier page must not switch on drops for the current one.
    if (generation == generation_) dropRegistered_ = true;
    return;
  }

  if (kind == "log") {
    std::string text = TextField(msg, "message");
    if (text.size() > kMaxPageLogBytes) text = text.substr(0, kMaxPageLogBytes) + "...";
    if (TextField(msg, "level") == "error")
      host_.LogError("page: " + text);
    else
      host_.LogInfo("page: " + text);
    return;
  }

  host_.LogError("bridge: ignored a page message of unknown kind \"" + kind + "\"");
}

void Bridge::Dispatch(const json& id, const std::string& method, const json& args, uint64_t generation) {
  auto it = table_.find(method);
  if (it == table_.end()) {
    Answer(generation, id, Error("unknown method: " + method));
    return;
  }
  // A pointer into the table spares copying the function for each call.
  const BoundMethod* fn = &it->second;  // the table never changes after construction
  calls_.Spawn([this, fn, id, args, generation] { Answer(generation, id, Invoke(*fn, args)); });
}

// Queues exactly one script per call. A bound method's exception has already become an error
// result in Invoke, so it arrives here as a rejection.
void Bridge::Answer(uint64_t generation, const json& id, const Result<ojson>& result) {
  if (result.ok())
    Queue(generation, ResolveScript(id, true, result.value()));
  else
    Queue(generation, ResolveScript(id, false, ojson(result.message()), ErrorKindName(result.error().kind)));
}

void Bridge::Emit(const std::string& name, const ojson& args) {
  std::vector<EventListener> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto range = listeners_.equal_range(name);
    // Listeners are copied so that the lock is free when they are spawned; one added by EventsOn
    // meanwhile gets only later events.
    for (auto it = range.first; it != range.second; ++it) targets.push_back(it->second);
  }
  // Generation 0 marks a script for whichever page is current at flush time.
  Queue(0, EmitScript(name, args));
  for (auto& l : targets) {
    // Each listener is spawned separately, and nothing here orders them among themselves or
    // against those of the next event.
    listenerWorkers_.Spawn([this, l, args, name] {
      try {
        l(json(args));
      } catch (const std::exception& e) {
        host_.LogError(fmt::format("listener of \"{}\" failed: {}", name, e.what()));
      } catch (...) {
        host_.LogError(fmt::format("listener of \"{}\" failed", name));
      }
    });
  }
}

void Bridge::EventsOn(const std::string& name, EventListener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.emplace(name, std::move(listener));
}

void Bridge::OnFileDrop(FileDropHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  dropHandlers_.push_back(std::move(handler));
}

void Bridge::DeliverDrop(int x, int y, const std::vector<std::string>& paths) {
  std::vector<FileDropHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (detached_) return;
    // Without a registration from the current page, the C++ handlers are skipped too.
    if (!dropRegistered_) {
      host_.LogInfo("drop ignored: the page has not registered for dropped files");
      return;
    }
    handlers = dropHandlers_;
  }
  Queue(0, fmt::format("v.__drop({},{},{});", x, y, ScriptJson(json(paths))));
  if (handlers.empty()) return;
  // The handlers log and emit; they run in registration order on a worker of their own.
  listenerWorkers_.Spawn([this, handlers, x, y, paths] {
    for (const auto& h : handlers) {
      try {
        h(x, y, paths);
      } catch (const std::exception& e) {
        host_.LogError(std::string("file drop handler failed: ") + e.what());
      } catch (...) {
        host_.LogError("file drop handler failed");
      }
    }
  });
}

void Bridge::Queue(uint64_t generation, std::string script) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (detached_) return;
    outbox_.push_back({generation, std::move(script)});
    // Only one flush is pending at a time; scripts queued meanwhile join its batch, which also
    // keeps them in order.
    if (!flushScheduled_) {
      flushScheduled_ = true;
      // Counted under the lock before the posting, so the destructor cannot miss a flush that is
      // on its way.
      ++flushesPosted_;
      schedule = true;
    }
  }
  if (schedule) host_.PostToUi([this] { Flush(); });
}

void Bridge::Flush() {
  BridgeHost& host = host_;  // once the count below drops, `this` may be gone
  std::string body;
  bool more = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // This posting is finished once the lock is released below (the next one, if any, is counted
    // before that), which is what the destructor waits for.
    struct Done {
      Bridge* b;
      ~Done() {
        --b->flushesPosted_;
        b->flushed_.notify_all();
      }
    } done{this};
    size_t taken = 0;
    for (; taken < outbox_.size(); ++taken) {
      const Piece& p = outbox_[taken];
      // With 900,000 bytes gathered, a script of 200,000 would pass the limit of 1,048,576 and
      // waits for the next flush. A single script above the limit still goes out, alone, because
      // an empty body never stops the loop.
      if (!body.empty() && body.size() + p.script.size() > kMaxBatchBytes) break;
      // A skipped piece still counts as taken, so the erase below removes it as well.
      if (p.generation != 0 && p.generation != generation_) continue;  // answer for a page that is gone
      body += p.script;
    }
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(taken));
    more = !outbox_.empty() && !detached_;
    flushScheduled_ = more;
    // The follow-up is counted before Done lowers the count for this run, so the count does not
    // touch zero in between.
    if (more) ++flushesPosted_;
    if (detached_) return;
    // Posted with the lock held, so the host must not run the task inside PostToUi: Flush locks
    // the same mutex.
    if (more) host_.PostToUi([this] { Flush(); });
  }
  // Empty when the outbox was cleared or held only answers for earlier pages.
  if (body.empty()) return;
  // The runtime's entry points never throw, so one evaluation carries the whole batch; a page
  // without the runtime (still loading) simply gets nothing.
  host.RunScript("(function(v){if(!v)return;" + body + "})(window.vantor);");
}

}  // namespace vt::shell
