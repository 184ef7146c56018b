// The real window under WebKitWebDriver: the test host (the shell with test bound methods) and the
// `vantor` program itself, launched by the driver on a display of their own when there is none.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/web_assets.h"
#include "tests/shell/window_support.h"
#include "tests/support/test_support.h"

namespace vt::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A missing or unreadable file gives the empty string, so the polling helpers can read a log that
// the program has not created yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Chooses which page text the tests look for: with an `assets` directory under VT_WEB_DIR they
// expect the real front end's welcome text, otherwise they expect other text or skip those checks.
bool RealFrontEnd() { return std::filesystem::exists(std::filesystem::path(VT_WEB_DIR) / "assets"); }

// Calls a bound method from the page; {ok, value} or {ok: false, error, type}.
constexpr const char* kCallScript = R"(
  const done = arguments[arguments.length - 1];
  window.vantor.call(arguments[0], ...arguments[1]).then(
    (value) => done({ ok: true, value: value === undefined ? null : value }),
    (error) => done({ ok: false, error: error, type: typeof error }));
)";

struct WindowTest : ::testing::Test {
  Display display;
  TempDir home, bin, work;
  // These paths are built from `work`, so they must stay declared below it.
  std::string record = work.Sub("record.txt");
  std::string opened = work.Sub("opened.txt");
  std::string driverLog = work.Sub("driver.log");
  WebDriver wd;

  // The order matters: the display must be open before its name goes into the environment, and the
  // driver gets that environment before it launches `binary`. A failed ASSERT leaves only this
  // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Launch(const std::string& binary, std::map<std::string, std::string> extra = {}) {
    Status shown = display.Open();
    ASSERT_TRUE(shown.ok()) << shown.message();
    // The system browser and file manager are stand-ins that only write down what they were given.
    std::ofstream(bin.Sub("xdg-open")) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened << "'\n";
    ::chmod(bin.Sub("xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // HOME points into a temporary directory, and with the XDG data, config and cache variables
    // blank their defaults fall under that HOME, so a run neither reads nor changes the user's own
    // files. Blanking WAYLAND_DISPLAY and forcing the x11 backend puts the window on the test's X
    // display, where the window and input helpers look for it.
    std::map<std::string, std::string> env = {
        {"DISPLAY", display.name()},
        {"VANTOR_AUTOMATION", "1"},
        {"HOME", home.path()},
        {"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")},
        {"VT_TESTHOST_RECORD", record},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        // No session bus: nothing may start one (D-Bus autolaunch would leave a daemon behind).
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + work.Sub("no-session-bus")},
        {"GSETTINGS_BACKEND", "memory"},
        {"WAYLAND_DISPLAY", ""},
        {"XDG_DATA_HOME", ""},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_CACHE_HOME", ""},
        {"XDG_RUNTIME_DIR", ""},
    };
    // Applied after the defaults, so an entry in `extra` replaces one with the same name.
    for (auto& [k, v] : extra) env[k] = v;
    Status st = wd.Start(EnvWith(env), driverLog);
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << ReadFile(driverLog);
    st = wd.NewSession(binary);
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << ReadFile(driverLog);
  }

  // What the driver and the program wrote (the shell's log among it) helps when something failed.
  void TearDown() override {
    if (HasFailure()) std::cout << "--- driver and program output ---\n" << ReadFile(driverLog) << "---\n";
  }

  // The script sees the method as arguments[0], its parameters as arguments[1] and the driver's
  // callback last. Call("Echo", ["meanwhile"]) thus runs window.vantor.call('Echo', 'meanwhile')
  // and returns {ok: true, value: ["meanwhile"]}. A rejected call still comes back as an object
  // with ok false; the expectation here fails only when the script itself could not be run or
  // answered, and then null is returned.
  json Call(const std::string& method, const json& args = json::array()) {
    auto got = wd.ExecuteAsync(kCallScript, json::array({method, args}));
    EXPECT_TRUE(got.ok()) << method << ": " << got.message();
    return got.ok() ? *got : json();
  }

  // Returns the value that ended the wait, which is why many expressions have the form `condition
  // && value`. An empty array is truthy in JavaScript, so waiting on a list needs `list.length &&
  // list`. A timeout fails the test without stopping it and returns null.
  json Wait(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    auto got = wd.WaitFor(expression, timeout);
    EXPECT_TRUE(got.ok()) << got.message() << "\n" << ReadFile(driverLog);
    return got.ok() ? *got : json();
  }

  // The file is written by another process, so it is read again from the start every 50 ms. The
  // text may match anywhere in it, including output from before the call. Running out of time only
  // returns false; the caller decides whether that is a failure.
  bool WaitForText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The count is asserted before ids[0] is used. Like Launch, a fatal failure returns only from
  // this helper, so callers need ASSERT_NO_FATAL_FAILURE.
  void ExpectOneVantorWindow() {
    auto ids = WindowsTitled(display.name(), "Vantor");
    ASSERT_EQ(ids.size(), 1u) << "windows titled Vantor";
    auto size = WindowSize(display.name(), ids[0]);
    ASSERT_TRUE(size.ok()) << size.message();
    EXPECT_EQ(size->first, 1024);
    EXPECT_EQ(size->second, 768);
  }
};

TEST_F(WindowTest, BridgeCallsEventsAndServices) {
  // This file does not exist yet. The test host holds its start-up until the test creates it,
  // which leaves time to make a call too early on purpose.
  std::string gate = work.Sub("startup-gate");
  ASSERT_NO_FATAL_FAILURE(Launch(VT_TESTHOST_BINARY, {{"VT_TESTHOST_STARTUP_GATE", gate}}));
  ASSERT_NO_FATAL_FAILURE(ExpectOneVantorWindow());
  EXPECT_EQ(Wait("document.readyState === 'complete' && document.title"), json("vt-desk"));
  EXPECT_EQ(Wait("location.origin + location.pathname"), json(shell::kAppUrl));

  // Start-up runs first: a call made meanwhile waits for it.
  ASSERT_TRUE(wd.Execute("window.__early = null; window.vantor.call('StartupDone').then((v) => { window.__early = { v "
                         "} }); return true")
                  .ok());
  // Gives a call that did not wait for start-up the time to settle; checked at once, the null
  // below would prove nothing.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(*wd.Execute("return window.__early"), json(nullptr)) << "a call ran before start-up finished";
  // Creating the file is enough to release start-up; it stays empty.
  std::ofstream(gate) << "";
  EXPECT_EQ(Wait("window.__early"), json({{"v", true}}));

  // Results and rejections.
  json echo = Call("Echo", json::array({1, "二", json{{"a", json::array({true, nullptr})}}}));
  // The nested value covers a number, non-ASCII text, a boolean, a null inside an array and an
  // object, so a loss in either direction of the bridge shows up as a difference.
  EXPECT_EQ(echo, json({{"ok", true}, {"value", json::array({1, "二", json{{"a", json::array({true, nullptr})}}})}}));
  // The page receives the error as a plain string, not as an Error object, which is what `type`
  // checks.
  EXPECT_EQ(Call("Fail", json::array({"目录不存在: /nope"})),
            json({{"ok", false}, {"error", "目录不存在: /nope"}, {"type", "string"}}));
  EXPECT_EQ(Call("NoSuchMethod"), json({{"ok", false}, {"error", "unknown method: NoSuchMethod"}, {"type", "string"}}));

  // An event from the back end reaches a page handler with its items as separate arguments; a
  // back-end listener (on its own worker) answers "ping" with "pong".
  ASSERT_TRUE(wd.Execute(R"(
    window.__got = []; window.__pong = [];
    window.vantor.on('test-event', (...items) => window.__got.push(items));
    window.vantor.on('pong', (...items) => window.__pong.push(items));
    return true)")
                  .ok());
  Call("Emit", json::array({"test-event", json::array({1, "二", json{{"k", "v"}}})}));
  // The handler gathers its arguments into one list per delivery, so one event with three items
  // gives an outer array of length one. Had the items arrived as a single array argument, there
  // would be one more level of nesting.
  EXPECT_EQ(Wait("window.__got.length && window.__got"), json::array({json::array({1, "二", json{{"k", "v"}}})}));
  Call("Emit", json::array({"ping", json::array({"x", 2})}));
  EXPECT_EQ(Wait("window.__pong.length && window.__pong"), json::array({json::array({"x", 2})}));

  // Two slow calls run at the same time.
  auto both = wd.ExecuteAsync(R"(
    const done = arguments[arguments.length - 1];
    Promise.all([window.vantor.call('Slow', 1500), window.vantor.call('Slow', 1500)]).then(done, (e) => done(String(e)));
  )");
  ASSERT_TRUE(both.ok()) << both.message();
  ASSERT_TRUE(both->is_array()) << both->dump();
  const json& a = (*both)[0];
  const json& b = (*both)[1];
  // Two spans overlap when each starts before the other ends. Spans 0-1500 and 10-1510 pass, since
  // 0 < 1510 and 10 < 1500. Run in turn, 0-1500 and 1500-3000 fail, because 1500 < 1500 is false.
  EXPECT_TRUE(a["start"] < b["end"] && b["start"] < a["end"]) << "the calls ran one after the other: " << both->dump();

  // Clipboard and system browser.
  auto copied = wd.ExecuteAsync(
      "const done = arguments[0]; window.vantor.clipboardSetText('vt download 中文abc').then(done, (e) => "
      "done('rejected: ' + e))");
  EXPECT_EQ(*copied, json(true));
  // The page wrote the text and the back end reads it, so it must have reached the clipboard both
  // sides share.
  EXPECT_EQ(Call("ReadClipboard"), json({{"ok", true}, {"value", "vt download 中文abc"}}));
  auto browsed = wd.ExecuteAsync(R"(
    const done = arguments[0];
    const results = [];
    window.vantor.openURL('https://example.invalid/dl?a=1&b=2').then(
      (v) => results.push(['ok', v === undefined]),
      (e) => results.push(['rejected', e]))
    .then(() => window.vantor.openURL('file:///etc/passwd')).then(
      () => results.push(['opened file']),
      (e) => results.push(['rejected', e]))
    .then(() => done(results));
  )");
  EXPECT_EQ(
      *browsed,
      json::array({json::array({"ok", true}),
                   json::array({"rejected",
                                "only http and https addresses can be opened in the browser: file:///etc/passwd"})}));
  EXPECT_TRUE(WaitForText(opened, "https://example.invalid/dl?a=1&b=2\n"));
  EXPECT_EQ(ReadFile(opened), "https://example.invalid/dl?a=1&b=2\n");
}

TEST_F(WindowTest, NativeDialogsAnswerTheWaitingCall) {
  ASSERT_NO_FATAL_FAILURE(Launch(VT_TESTHOST_BINARY));
  Wait("document.readyState === 'complete' && window.vantor");
  std::string folder = work.Sub("pick me");
  std::filesystem::create_directories(folder);
  const char* title = "选择文件保存目录";
  auto open = [&] {
    EXPECT_TRUE(wd.Execute(R"(
      window.__dialog = null;
      window.vantor.call('OpenFolderDialog').then((v) => { window.__dialog = { ok: true, v } },
                                                  (e) => { window.__dialog = { ok: false, e } });
      return true)")
                    .ok());
    std::vector<std::string> ids;
    for (int i = 0; i < 100 && ids.empty(); ++i) {
      ids = WindowsTitled(display.name(), title);
      if (ids.empty()) std::this_thread::sleep_for(100ms);
    }
    return ids.empty() ? std::string() : ids[0];
  };

  // Choosing a folder: pasted into the dialog's location field, as a user would. Typed key by key,
  // the field's completion races with the keys on a loaded machine (a character goes missing).
  std::string dialog = open();
  ASSERT_FALSE(dialog.empty()) << "no dialog titled " << title;
  // The window's thread is free while the call waits: other calls are answered meanwhile.
  EXPECT_EQ(Call("Echo", json::array({"meanwhile"})), json({{"ok", true}, {"value", json::array({"meanwhile"})}}));
  EXPECT_EQ(*wd.Execute("return window.__dialog"), json(nullptr));
  auto copied = wd.ExecuteAsync(
      "const done = arguments[arguments.length - 1]; window.vantor.clipboardSetText(arguments[0]).then(done)",
      json::array({folder}));
  ASSERT_TRUE(copied.ok()) << copied.message();
  ASSERT_EQ(*copied, json(true));
  bool onClipboard = false;
  for (int i = 0; i < 100 && !onClipboard; ++i) {
    auto text = ClipboardText(display.name());
    onClipboard = text.ok() && *text == folder;
    if (!onClipboard) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(onClipboard) << "the folder never reached the clipboard";
  // GTK's dialog opens on "Recent", where a location is not taken: home first (Alt+Home), then the
  // location field (Ctrl+L). A step the dialog was too busy to take is seen as the dialog still
  // open, and the gesture is made again.
  bool closed = false;
  for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
    if (attempt > 0 && (closed = WindowsTitled(display.name(), title).empty())) break;  // it took the last one late
    ASSERT_TRUE(Xdo(display.name(), {"windowfocus", "--sync", dialog}).ok());
    ASSERT_TRUE(Xdo(display.name(), {"key", "--clearmodifiers", "alt+Home"}).ok());
    std::this_thread::sleep_for(300ms);  // the home folder loads
    ASSERT_TRUE(Xdo(display.name(), {"key", "--clearmodifiers", "ctrl+l"}).ok());
    std::this_thread::sleep_for(200ms);  // the location field slides in
    ASSERT_TRUE(Xdo(display.name(), {"key", "--clearmodifiers", "ctrl+a", "ctrl+v"}).ok());
    std::this_thread::sleep_for(200ms);  // completion settles
    ASSERT_TRUE(Xdo(display.name(), {"key", "--clearmodifiers", "End", "Return"}).ok());
    for (int i = 0; i < 50 && !closed; ++i) {
      closed = WindowsTitled(display.name(), title).empty();
      if (!closed) std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(closed) << "the dialog did not take the folder";
  EXPECT_EQ(Wait("window.__dialog"), json({{"ok", true}, {"v", folder}}));

  // Cancelling is not a failure: the empty text.
  dialog = open();
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(Xdo(display.name(), {"windowfocus", "--sync", dialog}).ok());
  ASSERT_TRUE(Xdo(display.name(), {"key", "Escape"}).ok());
  EXPECT_EQ(Wait("window.__dialog"), json({{"ok", true}, {"v", ""}}));
}

TEST_F(WindowTest, FilesDroppedOnTheWindowReachTheBackEndAndThePage) {
  ASSERT_NO_FATAL_FAILURE(Launch(VT_TESTHOST_BINARY));
  Wait("document.readyState === 'complete' && window.vantor");
  EXPECT_EQ(Call("StartupDone"), json({{"ok", true}, {"value", true}}));
  ASSERT_TRUE(wd.Execute("window.__drops = []; window.vantor.onFileDrop((x, y, paths) => window.__drops.push([x, y, "
                         "paths]), false); return true")
                  .ok());

  std::vector<std::string> files = {work.Sub("a b.txt"), work.Sub("目录")};
  std::ofstream(files[0]) << "x";
  std::filesystem::create_directories(files[1]);
  // A second program offers the files from a small window right of ours, as a file manager would.
  int readyPipe[2];
  ASSERT_EQ(::pipe(readyPipe), 0);
  Process source;
  ASSERT_TRUE(source
                  .Start({VT_DRAG_SOURCE_BINARY, "1060", "100", files[0], files[1]},
                         EnvWith({{"DISPLAY", display.name()},
                                  {"NO_AT_BRIDGE", "1"},
                                  {"GSETTINGS_BACKEND", "memory"},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + work.Sub("no-session-bus")}}),
                         "", -1, readyPipe[1])
                  .ok());
  ::close(readyPipe[1]);
  char buf[16] = {};
  ASSERT_GT(::read(readyPipe[0], buf, sizeof buf - 1), 0);
  ::close(readyPipe[0]);
  std::this_thread::sleep_for(500ms);

  // Press in the source, move over our window in steps, release: real pointer events through XTest.
  // A loaded machine may miss the drag's start (the source sees the pointer leave before it began
  // a drag); then nothing is dropped and the gesture is made again.
  const std::string paths = json(files).dump();
  bool dropped = false;
  for (int attempt = 0; attempt < 3 && !dropped; ++attempt) {
    ASSERT_TRUE(Xdo(display.name(), {"mousemove", "--sync", "1160", "200", "mousedown", "1"}).ok());
    for (const char* to : {"1150 205", "1100 220", "1000 260", "800 320", "600 380", "500 400"}) {
      std::string p = to;
      ASSERT_TRUE(Xdo(display.name(), {"mousemove", p.substr(0, p.find(' ')), p.substr(p.find(' ') + 1)}).ok());
      std::this_thread::sleep_for(150ms);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(Xdo(display.name(), {"mouseup", "1"}).ok());
    dropped = WaitForText(record, " " + paths + "\n");
  }
  EXPECT_TRUE(dropped) << ReadFile(record);
  std::string rec = ReadFile(record);
  size_t at = rec.find("drop ");
  ASSERT_NE(at, std::string::npos);
  int x = -1, y = -1;
  std::sscanf(rec.c_str() + at, "drop %d %d", &x, &y);
  EXPECT_TRUE(x >= 0 && x < 1024 && y >= 0 && y < 768) << x << "," << y;
  EXPECT_EQ(Wait("window.__drops.length && window.__drops"), json::array({json::array({x, y, files})}));
}

TEST_F(WindowTest, ThePageComesFromTheExecutableAndStaysThere) {
  // Anything that reached this server would be the page leaving its origin.
  httplib::Server outside;
  // Raised on the server's threads and read on the test's, hence atomic.
  std::atomic<int> hits{0};
  outside.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<html><body>outside</body></html>", "text/html");
  });
  // Bound on the test's own thread, so the port is known before any page is given the address.
  int port = outside.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { outside.listen_after_bind(); });
  // A failed ASSERT returns from the test early, and destroying a std::thread that is still
  // joinable terminates the process. This guard stops the server and joins on every way out. It is
  // declared after both objects it refers to, so it is destroyed before them; stop() must come
  // first, or the join would wait for a listener that is still running.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{outside, server};
  const std::string away = "http://127.0.0.1:" + std::to_string(port);

  ASSERT_NO_FATAL_FAILURE(Launch(VT_TESTHOST_BINARY));
  Wait("document.readyState === 'complete' && window.vantor");

  // Every embedded file, byte for byte, with its type and the content policy; 404 for the rest.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(VT_WEB_DIR))
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), VT_WEB_DIR).string());
  files.push_back("no/such/file.js");
  auto fetched = wd.ExecuteAsync(R"(
    const done = arguments[arguments.length - 1];
    Promise.all(arguments[0].map((f) => fetch('vantor://app/' + f).then(async (r) => ({
      file: f, status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),
      size: (await r.arrayBuffer()).byteLength })))).then(done, (e) => done(String(e)));
  )",
                                 json::array({files}));
  ASSERT_TRUE(fetched.ok()) << fetched.message();
  // If a fetch throws, the script answers with the error as a string, and this check prints it
  // before the loop indexes into the result.
  ASSERT_TRUE(fetched->is_array()) << fetched->dump();
  for (const auto& r : *fetched) {
    std::string f = r["file"];
    SCOPED_TRACE(f);
    if (f == "no/such/file.js") {
      EXPECT_EQ(r["status"], 404);
      continue;
    }
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["type"], shell::MimeTypeFor(f));
    EXPECT_EQ(r["csp"], shell::kContentSecurityPolicy);
    EXPECT_EQ(r["size"], std::filesystem::file_size(std::filesystem::path(VT_WEB_DIR) / f));
  }

  // Text in Chinese comes out as written (the script is read as UTF-8).
  if (RealFrontEnd())
    Wait("document.body.innerText.includes('欢迎使用Vantor应用！')");
  else
    Wait("document.body.innerText.includes('关闭了前端页面')");

  // The content policy holds: no inline script, no eval, no outside fetch.
  auto policy = wd.ExecuteAsync(R"(
    const done = arguments[arguments.length - 1];
    const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.body.appendChild(s);
    let evalResult; try { eval('1'); evalResult = 'ran' } catch (e) { evalResult = 'blocked' }
    fetch(arguments[0] + '/fetch').then(() => 'fetched', () => 'blocked').then((f) =>
      done({ inline: window.__inline === undefined ? 'blocked' : 'ran', eval: evalResult, fetch: f }));
  )",
                                json::array({away}));
  ASSERT_TRUE(policy.ok()) << policy.message();
  // A permitted inline script would run as it is appended, so looking at window.__inline once the
  // fetch has settled is late enough to be conclusive.
  EXPECT_EQ(*policy, json({{"inline", "blocked"}, {"eval", "blocked"}, {"fetch", "blocked"}}));
  // The violation must also reach the program's log, which the driver's output carries.
  // TheProgramShowsItsStartView relies on the same wording to show that the front end causes none
  // itself.
  EXPECT_TRUE(WaitForText(driverLog, "ERROR | page: content policy blocked")) << ReadFile(driverLog);

  // Hash routing stays in the same document.
  ASSERT_TRUE(wd.Execute("window.__marker = 42; location.hash = '#/upload'; return true").ok());
  EXPECT_EQ(Wait("location.href === 'vantor://app/#/upload' && window.__marker"), json(42));

  // Leaving the page: by script, by a link the user clicks, by a new window, by a frame.
  ASSERT_TRUE(wd.Execute("location.href = arguments[0] + '/away'; return true", json::array({away})).ok());
  // The fixed position and high z-index keep the link on top of the front end's own content, so
  // that the click below lands on it. window.open returning null counts as a refused popup.
  ASSERT_TRUE(wd.Execute(R"(
    const a = document.createElement('a'); a.id = 'vt-outside-link'; a.href = arguments[0] + '/link'; a.textContent = 'outside';
    a.style.cssText = 'position:fixed;left:10px;top:10px;z-index:99999;padding:20px;background:#ff0;font-size:24px';
    document.body.appendChild(a);
    window.__popup = window.open(arguments[0] + '/popup') === null;
    const f = document.createElement('iframe'); f.src = arguments[0] + '/frame'; document.body.appendChild(f);
    return true)",
                         json::array({away}))
                  .ok());
  auto link = wd.FindCss("#vt-outside-link");
  ASSERT_TRUE(link.ok()) << link.message();
  ASSERT_TRUE(wd.Click(*link).ok());
  EXPECT_TRUE(WaitForText(opened, away + "/link\n")) << "the clicked link did not go to the system browser";
  // The checks below are that nothing happened, so leave time for a late navigation or a second
  // browser launch to show.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Wait("window.__marker === 42 && location.href"), json("vantor://app/#/upload"));
  EXPECT_EQ(*wd.Execute("return window.__popup"), json(true));
  // Comparing the whole file rules out /away, /popup and /frame having been handed to the system
  // browser as well.
  EXPECT_EQ(ReadFile(opened), away + "/link\n") << "only the link the user clicked opens outside";
  ASSERT_NO_FATAL_FAILURE(ExpectOneVantorWindow());

  // A reload brings a fresh page whose calls are answered.
  ASSERT_TRUE(wd.Execute("location.reload(); return true").ok());
  // The old document may still report itself complete while the reload is pending; only the
  // missing marker tells the new one apart.
  Wait("window.__marker === undefined && document.readyState === 'complete' && window.vantor");
  EXPECT_EQ(Call("Echo", json::array({"after reload"})),
            json({{"ok", true}, {"value", json::array({"after reload"})}}));

  EXPECT_EQ(hits, 0) << "the page reached an outside address";
}

TEST_F(WindowTest, ClosingTheWindowRunsShutdownAndEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(Launch(VT_TESTHOST_BINARY));
  Wait("document.readyState === 'complete' && window.vantor");
  EXPECT_EQ(Call("StartupDone"), json({{"ok", true}, {"value", true}}));
  // A call and a back-end listener still busy when the window closes, like running transfers.
  ASSERT_TRUE(wd.Execute("window.vantor.call('Hang'); return true").ok());
  Call("Emit", json::array({"hang", json::array()}));
  // Taken while the session still exists, since the process is watched by its id after the close.
  auto pids = wd.BrowserPids();
  ASSERT_EQ(pids.size(), 1u);
  // The window's own close (as from the title bar's button) goes through WebDriver's close.
  (void)wd.CloseWindow();
  // The three lines must follow one another directly: shutdown runs once the window is closed, and
  // the exit is reached even though a call and a listener are still busy.
  EXPECT_TRUE(WaitForText(record, "startup\nshutdown\nexit\n", 15s)) << ReadFile(record);
  // The record's last line is written before the process is gone, so its end is awaited
  // separately, for about 10 seconds (200 checks, 50 ms apart).
  for (int i = 0; i < 200 && Alive(pids[0]); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Alive(pids[0])) << "the program is still running after its window closed";
}

TEST_F(WindowTest, TheProgramShowsItsStartView) {
  // A configured user and an unreachable service: start-up needs no network.
  int closed = FreePort();
  std::filesystem::create_directories(home.Sub(".vt"));
  // Must be written before Launch, which starts the program with this directory as HOME. The
  // temporary stream closes at the end of the statement, so the file is complete by then.
  std::ofstream(home.Sub(".vt/config")) << json{{"username", "window-test"},
                                                {"server", "http://127.0.0.1:" + std::to_string(closed)},
                                                {"backup_server", "http://127.0.0.1:" + std::to_string(closed)}}
                                               .dump();
  ASSERT_NO_FATAL_FAILURE(Launch(VT_VANTOR_BINARY));
  ASSERT_NO_FATAL_FAILURE(ExpectOneVantorWindow());
  EXPECT_EQ(Wait("document.readyState === 'complete' && document.title"), json("vt-desk"));
  if (RealFrontEnd()) {
    Wait(
        "document.body.innerText.includes('欢迎使用Vantor应用！') && document.body.innerText.includes('文件拖拽支持')");
    // No script arguments are passed here, so the driver's callback is arguments[0].
    auto fonts = wd.ExecuteAsync(
        "const done = arguments[0]; document.fonts.ready.then(() => done(document.fonts.check('16px Nunito')))");
    EXPECT_TRUE(fonts.ok()) << fonts.message();
  }
  std::this_thread::sleep_for(500ms);  // let the last frame paint
  auto png = wd.ScreenshotPng();
  ASSERT_TRUE(png.ok()) << png.message();
  ASSERT_GT(png->size(), 1000u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Kept in the build directory for a person to look at; each run overwrites it.
  std::string shot = std::string(VT_BUILD_DIR) + "/shell-start-view.png";
  std::ofstream(shot, std::ios::binary) << *png;
  std::cout << "start view: " << shot << "\n";

  json settings = Call("GetAppSettings");
  EXPECT_EQ(settings["ok"], true) << settings.dump();
  // The name comes from the configuration written above, which shows that the program read it from
  // the test's HOME.
  EXPECT_EQ(settings["value"]["username"], "window-test");

  auto pids = wd.BrowserPids();
  ASSERT_EQ(pids.size(), 1u);
  (void)wd.CloseWindow();
  for (int i = 0; i < 200 && Alive(pids[0]); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Alive(pids[0]));
  // Read only after the process has ended, so the last line of its log has been written.
  EXPECT_NE(ReadFile(home.Sub(".vt/vt-gui.log")).find("=== Vantor应用退出完成 ==="), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home.Sub(".vt/config")));
  std::string log = ReadFile(driverLog);
  EXPECT_EQ(log.find("content policy blocked"), std::string::npos) << log;
  EXPECT_EQ(log.find("uncaught error"), std::string::npos) << log;
}

}  // namespace
}  // namespace vt::test

namespace vt::test {
namespace {

// The program on its own, without a driver.
struct ProgramTest : ::testing::Test {
  TempDir home, work;
  std::string out = work.Sub("output.txt");

  // Call this before starting the program. It is not part of the set-up because the test without a
  // display checks that no .vt directory appears.
  void WriteConfig() {
    int closed = FreePort();
    std::filesystem::create_directories(home.Sub(".vt"));
    std::ofstream(home.Sub(".vt/config")) << json{{"username", "program-test"},
                                                  {"server", "http://127.0.0.1:" + std::to_string(closed)},
                                                  {"backup_server", "http://127.0.0.1:" + std::to_string(closed)}}
                                                 .dump();
  }
  // An empty `display` stands for having none. WAYLAND_DISPLAY is blanked too, so that the program
  // cannot open its window in the session running the tests.
  std::map<std::string, std::string> Env(const std::string& display) {
    return EnvWith({{"DISPLAY", display},
                    {"HOME", home.path()},
                    {"WAYLAND_DISPLAY", ""},
                    {"NO_AT_BRIDGE", "1"},
                    {"GSETTINGS_BACKEND", "memory"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + work.Sub("no-session-bus")},
                    {"XDG_DATA_HOME", ""},
                    {"XDG_CONFIG_HOME", ""},
                    {"XDG_CACHE_HOME", ""}});
  }
};

TEST_F(ProgramTest, WithoutADisplayItSaysSoAndExitsWithZero) {
  Process p;
  ASSERT_TRUE(p.Start({VT_VANTOR_BINARY}, Env(""), out).ok());
  int status = -1;
  ASSERT_TRUE(p.WaitExit(60s, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An exact match: the message is the only output.
  EXPECT_EQ(ReadFile(out), "Error: cannot open display: (DISPLAY is not set)\n");
  EXPECT_FALSE(std::filesystem::exists(home.Sub(".vt"))) << "start-up ran without a window";
}

TEST_F(ProgramTest, ATerminationSignalClosesTheWindowTheOrdinaryWay) {
  Display display;
  ASSERT_TRUE(display.Open().ok());
  WriteConfig();
  Process p;
  ASSERT_TRUE(p.Start({VT_VANTOR_BINARY}, Env(display.name()), out).ok());
  std::string log = home.Sub(".vt/vt-gui.log");
  // The signal must wait until start-up is logged as complete: one that arrived before the program
  // handles it would end the process by default. The limit keeps a failed start from looping for
  // ever, and the assertion after the loop tells the two outcomes apart.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ReadFile(log).find("=== Vantor应用启动完成 ===") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(ReadFile(log).find("=== Vantor应用启动完成 ==="), std::string::npos) << ReadFile(out);
  ::kill(p.pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(p.WaitExit(30s, &status)) << ReadFile(out);
  // A process ended by the signal itself has no exit code, so this has to hold before WEXITSTATUS
  // means anything.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal instead of closing: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text = ReadFile(log);
  size_t saved = text.find("=== Vantor应用退出 ===");
  ASSERT_NE(saved, std::string::npos) << text;
  // Searching from `saved` enforces the order: the completion line counts only after the line that
  // begins the exit.
  EXPECT_NE(text.find("=== Vantor应用退出完成 ===", saved), std::string::npos);
  EXPECT_NE(ReadFile(home.Sub(".vt/config")).find("program-test"), std::string::npos);
}

}  // namespace
}  // namespace vt::test
