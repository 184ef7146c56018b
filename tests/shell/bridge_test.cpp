// The bridge without a window: a fake host with a UI thread of its own stands in for GTK.
#include "shell/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "download/download_records.h"
#include "utils/events.h"

namespace vt::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One worker thread plays the UI thread: it takes functions off a first-in, first-out queue, while
// the host calls only append to strings and lists that the tests inspect. One mutex guards the
// recordings and the queue, and one condition variable wakes both the queue loop and the tests
// waiting for a script.
class FakeHost : public BridgeHost {
 public:
  // The thread starts inside the constructor and uses the mutex, the condition variable and the
  // queue at once. That works because ui_ is the last member declared, so the others are already
  // built; it has to stay last.
  FakeHost() : ui_([this] { Loop(); }) {}
  // Sets the stop flag under the lock and joins. The loop leaves only when the queue is empty, so
  // functions posted before destruction still run.
  ~FakeHost() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ui_.join();
  }

  void PostToUi(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(fn));
    }
    // The condition variable also serves WaitForScript, so waking a single waiter could pick a
    // test thread and leave the UI thread asleep.
    cv_.notify_all();
  }
  // Appends to one growing string, so a later search sees all that was ever run, in order. A call
  // from another thread is still recorded, but sets offUi_, which stays set for the rest of the
  // test.
  void RunScript(const std::string& script) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::this_thread::get_id() != ui_.get_id()) offUi_ = true;
    scripts_ += script;
    ++evaluations_;
    cv_.notify_all();
  }
  Status SetClipboardText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::this_thread::get_id() != ui_.get_id()) offUi_ = true;
    clipboard_ = text;
    return Status::Ok();
  }
  Status OpenExternal(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    opened_.push_back(url);
    return Status::Ok();
  }
  void LogInfo(const std::string& msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back("INFO " + msg);
  }
  void LogError(const std::string& msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back("ERROR " + msg);
  }

  // Runs fn on the UI thread and waits for it.
  void OnUi(const std::function<void()>& fn) {
    std::promise<void> done;
    PostToUi([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Lets everything posted so far run.
  void Settle() {
    OnUi([] {});
  }

  // Looks for the text anywhere in what has been run so far, so it returns at once for a script
  // that has already arrived and says nothing about order. False means the timeout passed without
  // a match.
  bool WaitForScript(const std::string& part, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return scripts_.find(part) != std::string::npos; });
  }
  std::string Scripts() {
    std::lock_guard<std::mutex> lock(mu_);
    return scripts_;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  bool HasLog(const std::string& part) {
    for (const auto& l : Log())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  bool offUi() {
    std::lock_guard<std::mutex> lock(mu_);
    return offUi_;
  }
  std::thread::id uiId() const { return ui_.get_id(); }

  // Public and read by the tests without the lock, so a test first waits for the related answer,
  // or joins the workers and settles, before looking at them.
  std::string clipboard_;
  std::vector<std::string> opened_;
  int evaluations_ = 0;

 private:
  // Holds the lock except while a function runs.
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // The wait ends on a stop or on work, so an empty queue here means stop. With work still
      // queued, the loop carries on even after stop_ is set.
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Posted functions call back into RunScript, PostToUi and the like, which take the same
      // non-recursive mutex; keeping it locked here would deadlock.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool offUi_ = false;
  std::string scripts_;
  std::vector<std::string> log_;
  std::thread ui_;
};

// Builds the message the page sends for a call, as text. Without args it carries an empty list.
std::string Call(int id, const std::string& method, const json& args = json::array()) {
  return json{{"kind", "call"}, {"id", id}, {"method", method}, {"args", args}}.dump();
}

// The host is a fixture member and each bridge is a local of a test body, so the bridge is
// destroyed first and its reference to the host stays valid.
struct BridgeFixture : ::testing::Test {
  FakeHost host;
  // Delivers the message on the UI thread and returns once OnPageMessage has returned. The answer
  // to a call may come later, hence the waits in the tests.
  void Send(Bridge& b, const std::string& msg) {
    host.OnUi([&] { b.OnPageMessage(msg); });
  }
  void Release(Bridge& b) {
    host.OnUi([&] { b.ReleaseCalls(); });
  }
};

TEST_F(BridgeFixture, CallsResolveWithTheResultAndRejectWithTheErrorText) {
  BindingTable t;
  t["Echo"] = [](const json& args) -> Result<json> { return args; };
  t["Fail"] = [](const json&) -> Result<json> { return Error("目录不存在: /nope"); };
  t["Nothing"] = [](const json&) -> Result<json> { return json(nullptr); };
  // Called with the number 5, so get<std::string>() throws; the exception's text has to come back
  // as an ordinary rejection of call 4.
  t["Throws"] = [](const json& args) -> Result<json> { return json(args.at(0).get<std::string>()); };
  t["BadText"] = [](const json&) -> Result<json> { return Error(std::string("bad \xff byte")); };
  // A failure of a known kind names it, so the page need not read the text.
  t["Unreachable"] = [](const json&) -> Result<json> { return Error("无法连接服务器", ErrorKind::Unreachable); };
  t["DiskFull"] = [](const json&) -> Result<json> { return Error::FromErrno("写入文件失败 /d/f", ENOSPC); };
  // Records keep the key order of their tables, with text that is not UTF-8 repaired.
  t["Record"] = [](const json&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"zeta", 1}, {"alpha", std::string("x\xff")}, {"mid", {{"b", 2}, {"a", 1}}}};
  };
  Bridge b(std::move(t), host);
  Release(b);

  Send(b, Call(1, "Echo", json::array({1, "二", json::object({{"k", nullptr}})})));
  Send(b, Call(2, "Fail"));
  Send(b, Call(3, "Nothing"));
  Send(b, Call(4, "Throws", json::array({5})));
  Send(b, Call(5, "Missing"));
  Send(b, json{{"kind", "call"}, {"id", 6}, {"method", "Echo"}, {"args", "not a list"}}.dump());
  Send(b, json{{"kind", "call"}, {"id", 7}, {"method", "Echo"}}.dump());
  Send(b, Call(8, "BadText"));
  Send(b, Call(9, "Record"));
  Send(b, Call(10, "Unreachable"));
  Send(b, Call(11, "DiskFull"));

  struct Case {
    const char* expected;
  } cases[] = {
      {R"(v.__resolve(1,true,[1,"二",{"k":null}]);)"},
      {R"(v.__resolve(2,false,"目录不存在: /nope");)"},
      {R"(v.__resolve(3,true,null);)"},
      {R"(v.__resolve(4,false,"[json.exception.type_error.302] type must be string, but is number");)"},
      {R"(v.__resolve(5,false,"unknown method: Missing");)"},
      {R"(v.__resolve(6,false,"bridge: the arguments of a call must be a list");)"},
      {R"(v.__resolve(7,true,[]);)"},
      {"v.__resolve(8,false,\"bad \xEF\xBF\xBD byte\");"},
      {"v.__resolve(9,true,{\"zeta\":1,\"alpha\":\"x\xEF\xBF\xBD\",\"mid\":{\"b\":2,\"a\":1}});"},
      {R"(v.__resolve(10,false,"无法连接服务器","unreachable");)"},
      {R"(v.__resolve(11,false,"写入文件失败 /d/f","disk_full");)"},
  };
  // Each answer is searched for on its own, as calls running side by side may finish in any order.
  for (const auto& c : cases) EXPECT_TRUE(host.WaitForScript(c.expected)) << c.expected << "\n in: " << host.Scripts();
  EXPECT_FALSE(host.offUi()) << "scripts must only run on the UI thread";
}

TEST_F(BridgeFixture, SlowCallsRunSideBySideOffTheUiThread) {
  // Opens when both calls have counted down. Were calls run one after the other, the first would
  // poll until its 10 s deadline and answer "together":false.
  std::latch bothInside(2);
  std::atomic<bool> onUi{false};
  BindingTable t;
  t["Slow"] = [&](const json& args) -> Result<json> {
    if (std::this_thread::get_id() == host.uiId()) onUi = true;
    bothInside.count_down();
    // Returns true only when the other call is running at the same time.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bothInside.try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return json{{"n", args.at(0)}, {"together", bothInside.try_wait()}};
  };
  Bridge b(std::move(t), host);
  Release(b);
  Send(b, Call(1, "Slow", json::array({1})));
  Send(b, Call(2, "Slow", json::array({2})));
  // Waits longer than the handler's own 10 s deadline, so a failure prints the handler's answer
  // and not an empty script.
  EXPECT_TRUE(host.WaitForScript(R"(v.__resolve(1,true,{"n":1,"together":true});)", 20s)) << host.Scripts();
  EXPECT_TRUE(host.WaitForScript(R"(v.__resolve(2,true,{"n":2,"together":true});)", 20s)) << host.Scripts();
  EXPECT_FALSE(onUi);
}

TEST_F(BridgeFixture, CallsWaitUntilStartupHasRun) {
  std::atomic<int> runs{0};
  BindingTable t;
  t["Count"] = [&](const json&) -> Result<json> { return json(++runs); };
  Bridge b(std::move(t), host);
  Send(b, Call(1, "Count"));
  // Any worker that had wrongly been started is finished by now, so the zero below is a firm
  // result and not a matter of timing.
  b.JoinWorkers();
  EXPECT_EQ(runs, 0) << "a call ran before start-up finished";
  Release(b);
  EXPECT_TRUE(host.WaitForScript("v.__resolve(1,true,1);")) << host.Scripts();

  // Held calls of a page that was replaced meanwhile are dropped.
  Bridge b2({{"Count", [&](const json&) -> Result<json> { return json(++runs); }}}, host);
  Send(b2, Call(9, "Count"));
  host.OnUi([&] { b2.OnNewDocument(); });
  Release(b2);
  b2.JoinWorkers();
  // Still 1 from the first bridge: the held call was neither run nor kept for the new page.
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeFixture, AnswersForAReplacedPageAreDropped) {
  // Keeps the first call inside its handler until the page has been replaced, so its answer is
  // certain to be late.
  std::latch go(1);
  BindingTable t;
  t["Wait"] = [&](const json&) -> Result<json> {
    go.wait();
    return json("old");
  };
  t["Now"] = [](const json&) -> Result<json> { return json("new"); };
  Bridge b(std::move(t), host);
  Release(b);
  Send(b, Call(1, "Wait"));
  host.OnUi([&] { b.OnNewDocument(); });  // reload: ids start at 1 again
  go.count_down();
  // Join before settling: a finished worker may have left a script in the UI queue, and settling
  // first could miss it. Both calls use id 1, so a stale answer would resolve the new page's call
  // with "old".
  b.JoinWorkers();
  host.Settle();
  Send(b, Call(1, "Now"));
  EXPECT_TRUE(host.WaitForScript(R"(v.__resolve(1,true,"new");)")) << host.Scripts();
  host.Settle();
  EXPECT_EQ(host.Scripts().find("\"old\""), std::string::npos) << host.Scripts();
}

TEST_F(BridgeFixture, EventsReachThePageInOrderAndEachListenerRunsOnItsOwnWorker) {
  Bridge b({}, host);
  std::latch bothListening(2);
  std::atomic<int> together{0};
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 2; ++i) {
    b.EventsOn("StartUpload", [&](const json& args) {
      if (std::this_thread::get_id() == caller) onCaller = true;
      EXPECT_EQ(args, json::array({json{{"task", "t1"}}}));
      bothListening.count_down();
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!bothListening.try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      if (bothListening.try_wait()) ++together;
    });
  }
  b.Emit("StartUpload", json::array({json{{"task", "t1"}}}));
  b.JoinWorkers();
  EXPECT_EQ(together, 2) << "the two listeners did not run at the same time";
  EXPECT_FALSE(onCaller);

  for (int i = 0; i < 300; ++i) b.Emit("download-with-progress", json::array({json{{"i", i}}}));
  b.Emit("version-update-available", json{{"hasUpdate", true}});  // one item, not a list
  nlohmann::ordered_json done;
  // Insertion order puts taskUuid before savePath; a plain json object would sort them the other
  // way and fail the comparison below.
  done["taskUuid"] = "1";
  done["savePath"] = "/d";
  b.Emit("download-completed", nlohmann::ordered_json::array({done}));
  // Serves as an end marker: events keep their order, so once this one has run, all the earlier
  // ones are in the text and can be searched without further waiting.
  b.Emit("nothing", json::array());
  ASSERT_TRUE(host.WaitForScript(R"(v.__emit("nothing",[]);)")) << host.Scripts();
  std::string s = host.Scripts();
  EXPECT_NE(s.find(R"(v.__emit("StartUpload",[{"task":"t1"}]);)"), std::string::npos);
  EXPECT_NE(s.find(R"(v.__emit("version-update-available",[{"hasUpdate":true}]);)"), std::string::npos);
  EXPECT_NE(s.find(R"(v.__emit("download-completed",[{"taskUuid":"1","savePath":"/d"}]);)"), std::string::npos);
  // Zero works as the start even with a strict comparison, because the StartUpload event comes
  // first and pushes event 0 to a later position.
  size_t last = 0;
  for (int i = 0; i < 300; ++i) {
    // Doubled braces are literal braces to fmt, so i = 7 searches for [{"i":7}]. The closing brace
    // keeps 1 from matching 10 or 100.
    size_t at = s.find(fmt::format(R"(v.__emit("download-with-progress",[{{"i":{}}}]);)", i));
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last) << "event " << i << " out of order";
    last = at;
  }
  EXPECT_FALSE(host.offUi());
}

// Failures inside background work and refused starts reach the page with their kind beside the
// text, so that it words them by kind; a failure without one (or naming no transfer) adds nothing.
TEST_F(BridgeFixture, KindedEventsAndRecordsReachThePageWithTheirKind) {
  Bridge b({}, host);
  StartDownloadTaskResponse refused;
  refused.message = "获取任务信息失败: 无法连接服务器";
  refused.errorKind = ErrorKindName(ErrorKind::Unreachable);
  StartDownloadTaskResponse plain;
  plain.message = "未找到指定的任务";
  struct Case {
    const char* name;
    nlohmann::ordered_json args;
    std::string expected;
  } cases[] = {
      {"api-error", ApiErrorArgs(Error("分片上传失败")), R"(v.__emit("api-error",["分片上传失败"]);)"},
      {"api-error", ApiErrorArgs(Error("无法连接服务器", ErrorKind::Unreachable)),
       R"(v.__emit("api-error",["无法连接服务器",{"error_kind":"unreachable"}]);)"},
      {"api-error", ApiErrorArgs(Error::FromErrno("写入文件失败 /d/f", ENOSPC), "111111"),
       R"(v.__emit("api-error",["写入文件失败 /d/f",{"taskUuid":"111111","error_kind":"disk_full"}]);)"},
      {"api-error", ApiErrorArgs(Error(std::string("拒绝 \xff"), ErrorKind::UnsafeName), "2"),
       "v.__emit(\"api-error\",[\"拒绝 \xEF\xBF\xBD\",{\"taskUuid\":\"2\",\"error_kind\":\"unsafe_name\"}]);"},
      {"refused", nlohmann::ordered_json::array({ToJson(refused)}),
       R"(v.__emit("refused",[{"success":false,"message":"获取任务信息失败: 无法连接服务器","download_id":"","task_uuid":"","file_name":"","save_path":"","error_kind":"unreachable"}]);)"},
      {"refused", nlohmann::ordered_json::array({ToJson(plain)}),
       R"(v.__emit("refused",[{"success":false,"message":"未找到指定的任务","download_id":"","task_uuid":"","file_name":"","save_path":""}]);)"},
  };
  // No Release here: events, unlike calls, are not held back until start-up has run.
  for (const auto& c : cases) b.Emit(c.name, c.args);
  for (const auto& c : cases) EXPECT_TRUE(host.WaitForScript(c.expected)) << c.expected << "\n in: " << host.Scripts();
}

TEST_F(BridgeFixture, ListenerFailuresAreLoggedNotFatal) {
  Bridge b({}, host);
  // An exception leaving a plain thread would end the whole process, so the bridge has to catch it
  // on the listener's worker.
  b.EventsOn("x", [](const json&) { throw std::runtime_error("listener broke"); });
  b.Emit("x", json::array());
  b.JoinWorkers();
  EXPECT_TRUE(host.HasLog("ERROR listener of \"x\" failed: listener broke"));
}

TEST_F(BridgeFixture, ClipboardAndBrowserServices) {
  Bridge b({}, host);
  Send(b, json{{"kind", "clipboard"}, {"id", 1}, {"text", "vt download abc123"}}.dump());
  EXPECT_TRUE(host.WaitForScript("v.__resolve(1,true,true);"));
  EXPECT_EQ(host.clipboard_, "vt download abc123");

  Send(b, json{{"kind", "openURL"}, {"id", 2}, {"url", "https://example.invalid/dl?v=2"}}.dump());
  EXPECT_TRUE(host.WaitForScript("v.__resolve(2,true,null);"));
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "vantor://app/", "http://", "https://a b/"}) {
    Send(b, json{{"kind", "openURL"}, {"id", 3}, {"url", bad}}.dump());
  }
  b.JoinWorkers();
  host.Settle();
  EXPECT_EQ(host.opened_, std::vector<std::string>{"https://example.invalid/dl?v=2"});
  EXPECT_TRUE(host.WaitForScript(
      R"(v.__resolve(3,false,"only http and https addresses can be opened in the browser: file:///etc/passwd");)"));
  EXPECT_FALSE(host.offUi());
}

TEST_F(BridgeFixture, DropsReachTheBackEndOnlyAfterThePageRegistered) {
  Bridge b({}, host);
  std::mutex mu;
  std::vector<std::string> seen;
  for (const char* who : {"first", "second"}) {
    // The name is captured by value because the loop variable is gone when a drop arrives; the
    // rest outlives the loop.
    b.OnFileDrop([&, who](int x, int y, const std::vector<std::string>& paths) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(fmt::format("{} {} {} {}", who, x, y, fmt::join(paths, "|")));
    });
  }
  host.OnUi([&] { b.DeliverDrop(1, 2, {"/early"}); });
  b.JoinWorkers();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(host.HasLog("drop ignored"));

  Send(b, R"({"kind":"fileDrop","enabled":true,"useDropTarget":true})");
  host.OnUi([&] { b.DeliverDrop(10, 20, {"/tmp/a b", "/tmp/c"}); });
  // seen is read without its mutex afterwards, which is sound only once the callbacks have
  // finished.
  b.JoinWorkers();
  EXPECT_EQ(seen, (std::vector<std::string>{"first 10 20 /tmp/a b|/tmp/c", "second 10 20 /tmp/a b|/tmp/c"}));
  EXPECT_TRUE(host.WaitForScript(R"(v.__drop(10,20,["/tmp/a b","/tmp/c"]);)"));

  host.OnUi([&] { b.OnNewDocument(); });  // the new page has not registered yet
  host.OnUi([&] { b.DeliverDrop(3, 4, {"/late"}); });
  b.JoinWorkers();
  // Still the two entries of the accepted drop: a new document cancels the registration made by
  // the old one.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(BridgeFixture, MalformedMessagesAreLoggedAndIgnored) {
  std::atomic<int> runs{0};
  Bridge b({{"M", [&](const json&) -> Result<json> { return json(++runs); }}}, host);
  Release(b);
  // The first four are not JSON objects, the next two are calls whose id is absent or an object,
  // and the last has an unknown kind.
  for (const char* msg : {"", "not json", "[1,2]", "42", R"({"kind":"call","method":"M"})",
                          R"({"kind":"call","id":{"x":1},"method":"M"})", R"({"kind":"teleport","id":1})"}) {
    Send(b, msg);
  }
  // The id is usable this time, so the page gets a rejection for it in place of a log line alone.
  Send(b, R"({"kind":"call","id":5,"method":7})");
  EXPECT_TRUE(host.WaitForScript(R"(v.__resolve(5,false,"bridge: a call needs a method name");)"));
  b.JoinWorkers();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(host.HasLog("not a JSON object"));
  EXPECT_TRUE(host.HasLog("without a valid id"));
  EXPECT_TRUE(host.HasLog("unknown kind \"teleport\""));
}

TEST_F(BridgeFixture, PageDiagnosticsGoToTheShellLog) {
  Bridge b({}, host);
  // The raw string needs the delimiter j because the message itself contains a closing parenthesis
  // followed by a quote.
  Send(b, R"j({"kind":"log","level":"error","message":"content policy blocked inline code (script-src)"})j");
  EXPECT_TRUE(host.HasLog("ERROR page: content policy blocked inline code (script-src)"));
}

TEST_F(BridgeFixture, NothingReachesThePageAfterDetach) {
  std::atomic<int> runs{0};
  Bridge b({{"M", [&](const json&) -> Result<json> { return json(++runs); }}}, host);
  // Calls are released first, so that the zero below comes from Detach and not from the hold
  // before start-up.
  Release(b);
  host.OnUi([&] { b.Detach(); });
  Send(b, Call(1, "M"));
  b.Emit("late", json::array({1}));
  b.JoinWorkers();
  // Joining and then settling leaves no worker or queued script that could still add text after
  // the check.
  host.Settle();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(host.Scripts(), "");
}

}  // namespace
}  // namespace vt::shell
