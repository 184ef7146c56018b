// A window with the real shell and a small set of bound methods made for the window tests.
// It writes what happens to its life ("startup", "shutdown", "exit", drops) to $VT_TESTHOST_RECORD.
// With $VT_TESTHOST_STARTUP_GATE set, start-up waits until that file exists.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/shell.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::mutex recordMu;
void Record(const std::string& line) {
  const char* path = std::getenv("VT_TESTHOST_RECORD");
  if (!path) return;
  std::lock_guard<std::mutex> lock(recordMu);
  std::ofstream(path, std::ios::app) << line << "\n";
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs fn on the GTK main loop and waits for its answer.
std::string OnUi(std::function<std::string()> fn) {
  std::promise<std::string> answer;
  auto task = [&] { answer.set_value(fn()); };
  g_idle_add(
      [](gpointer p) -> gboolean {
        (*static_cast<decltype(task)*>(p))();
        return G_SOURCE_REMOVE;
      },
      &task);
  return answer.get_future().get();
}

std::atomic<vt::shell::Context*> ctx{nullptr};
std::atomic<bool> started{false};

}  // namespace

int main() {
  vt::shell::WindowOptions o;
  o.title = "Vantor";
  o.bindings["Echo"] = [](const json& args) -> vt::Result<json> { return args; };
  o.bindings["Fail"] = [](const json& args) -> vt::Result<json> { return vt::Error(args.at(0).get<std::string>()); };
  o.bindings["Slow"] = [](const json& args) -> vt::Result<json> {
    long long start = NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(args.at(0).get<int>()));
    return json{{"start", start}, {"end", NowMs()}};
  };
  o.bindings["Emit"] = [](const json& args) -> vt::Result<json> {
    ctx.load()->Emit(args.at(0).get<std::string>(), args.at(1));
    return json(nullptr);
  };
  // Work that would outlast the window (like a transfer): the process must not wait for it.
  o.bindings["Hang"] = [](const json&) -> vt::Result<json> {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return json(nullptr);
  };
  o.bindings["StartupDone"] = [](const json&) -> vt::Result<json> { return json(started.load()); };
  o.bindings["ReadClipboard"] = [](const json&) -> vt::Result<json> {
    return json(OnUi([] {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string s = t ? t : "";
      g_free(t);
      return s;
    }));
  };
  o.bindings["OpenFolderDialog"] = [](const json&) -> vt::Result<json> {
    auto got = ctx.load()->OpenDirectoryDialog({"选择文件保存目录", true, false});
    if (!got) return got.error();
    return json(*got);
  };
  o.onStartup = [](vt::shell::Context& c) {
    Record("startup");
    if (const char* gate = std::getenv("VT_TESTHOST_STARTUP_GATE")) {
      while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(20ms);
    }
    c.OnFileDrop([](int x, int y, const std::vector<std::string>& paths) {
      Record(fmt::format("drop {} {} {}", x, y, json(paths).dump()));
    });
    // A back-end listener answers "ping" with "pong", from its own worker.
    c.EventsOn("ping", [&c](const json& args) { c.Emit("pong", args); });
    c.EventsOn("hang", [](const json&) { std::this_thread::sleep_for(std::chrono::minutes(10)); });
    ctx = &c;
    started = true;
  };
  o.onShutdown = [](vt::shell::Context&) { Record("shutdown"); };

  vt::Status st = vt::shell::Run(std::move(o));
  if (!st.ok()) std::fprintf(stderr, "Error: %s\n", st.message().c_str());
  Record("exit");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
