// The GTK window shell's class, shared by the files that implement it (the window and web view,
// the native dialogs and dropped files). Nothing outside shell/gtk includes this.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.h"
#include "shell/gtk/embedded.h"
#include "shell/shell.h"
#include "shell/spawn.h"
#include "shell/web_assets.h"
#include "utils/fd.h"
#include "utils/worker_group.h"

namespace vt::shell::gtk {

// The shell's own log: one line per message on standard error, apart from the application log.
inline void WriteLogLine(const char* level, const std::string& msg) {
  // The line is formatted whole, newline included, and passed on in one piece, so messages from
  // several threads are less likely to mix. A failed write is ignored, as there is no other place
  // to report it.
  std::string line = fmt::format("{} | {}\n", level, msg);
  (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

// An exact comparison: for the value "1", an unset variable, an empty one and "true" all give
// false.
inline bool EnvIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

struct PendingDialog;
class GtkShell;

// What a dialog's response handler needs; freed with the dialog.
struct DialogLink {
  // Not owned; the shell must outlive the dialog.
  GtkShell* shell;
  // Shares ownership, so the pending state stays valid for the response handler even if the
  // waiting side has let go of it.
  std::shared_ptr<PendingDialog> pd;
};

// A pending native dialog: the bound call's worker waits on `promise`; the UI thread settles it.
struct PendingDialog {
  // A promise accepts one result and throws on a second, so `settled` has to be checked before it
  // is set.
  std::promise<Result<std::vector<std::string>>> promise;
  bool settled = false;                    // guarded by GtkShell::dialogsMu_
  GtkFileChooserNative* dialog = nullptr;  // UI thread only
};

// One object serves both sides: the back end sees a Context, the bridge a BridgeHost, and a single
// LogInfo and LogError override both bases. Back-end calls may come from worker threads, so
// whatever touches GTK has to go through PostToUi.
class GtkShell final : public Context, public BridgeHost {
 public:
  // The bindings are moved out of opts_ into the bridge, so opts_.bindings must not be used
  // afterwards. This relies on opts_ being declared before bridge_.
  explicit GtkShell(WindowOptions opts) : opts_(std::move(opts)), bridge_(std::move(opts_.bindings), *this) {}

  // The window and the view are not released here, since FinishClose destroys them. The bridge's
  // destructor runs after this body and waits for functions posted to the UI thread, so a loop
  // must still be serving them.
  ~GtkShell() override {
    if (ctx_) g_object_unref(ctx_);
    if (loop_) g_main_loop_unref(loop_);
  }

  Status Run();

  // ---- Context
  void Emit(const std::string& name, const nlohmann::ordered_json& args) override { bridge_.Emit(name, args); }
  void EventsOn(const std::string& name, EventListener listener) override {
    bridge_.EventsOn(name, std::move(listener));
  }
  void LogInfo(const std::string& msg) override { WriteLogLine("INFO", msg); }
  void LogError(const std::string& msg) override { WriteLogLine("ERROR", msg); }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& opts) override {
    return RunChooser(GTK_FILE_CHOOSER_ACTION_OPEN, true, opts);
  }
  Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& opts) override {
    auto got = RunChooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, opts);
    if (!got) return got.error();
    // Turns the chooser's list into one path: a cancelled dialog gives an empty list and so an
    // empty string, while a list holding "/home/a" gives "/home/a".
    return got->empty() ? std::string() : got->front();
  }
  void OnFileDrop(FileDropHandler handler) override { bridge_.OnFileDrop(std::move(handler)); }
  void Notify(const std::string& title, const std::string& body) override {
    // The focus can only be checked on the UI thread, so the texts are copied into the posted
    // function. A window_ that is already null counts as not focused.
    PostToUi([this, title, body] {
      if (window_ && gtk_window_is_active(GTK_WINDOW(window_))) return;
      SendNotification(title, body);
    });
  }

  // ---- BridgeHost
  void PostToUi(std::function<void()> fn) override {
    // GLib carries only a plain pointer, so the function moves to the heap. The destroy callback
    // deletes it after its single run, or when the source is dropped without having run.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void RunScript(const std::string& script) override {
    // After FinishClose the view is null, and late scripts are dropped silently.
    if (!view_) return;
    // The length is passed explicitly, so the script needs no terminator. There is no completion
    // callback, so its result and any exception go unnoticed here.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        "vantor-bridge", nullptr, nullptr, nullptr);
  }
  Status SetClipboardText(const std::string& text) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return Error("no clipboard");
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    // A copied task code should still paste after the window has closed.
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    // Makes FinishClose store the clipboard only if this shell has put something there.
    clipboardSet_ = true;
    return Status::Ok();
  }
  Status OpenExternal(const std::string& url) override {
    // Checked here as well as by the navigation code, because the back end can call this directly
    // and xdg-open would also open local files.
    if (!IsExternalWebUrl(url)) return Error("not an http or https address: " + url);
    LogInfo("opening in the system browser: " + url);
    Status st = StartDetached({"xdg-open", url});
    if (!st.ok()) LogError("could not start the system browser: " + st.message());
    return st;
  }

 private:
  Result<std::vector<std::string>> RunChooser(GtkFileChooserAction action, bool multiple, const OpenDialogOptions& o);
  void OpenChooser(const std::shared_ptr<PendingDialog>& pd, GtkFileChooserAction action, bool multiple,
                   const OpenDialogOptions& o);
  void Settle(const std::shared_ptr<PendingDialog>& pd, Result<std::vector<std::string>> result);
  void CancelDialogs();

  void SendNotification(const std::string& title, const std::string& body);

  // The close question of the options, answered by the user; true: go on closing.
  bool ConfirmClose();
  void RequestClose();
  void FinishClose();
  void OnStartupDone();
  void HandleOutsideNavigation(const std::string& uri, bool openExternally);
  void SetWindowIcon();

  static void OnAppRequest(WebKitURISchemeRequest* request, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                 gpointer self);
  static void OnChooserResponse(GtkNativeDialog* dialog, gint response, gpointer data);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* OnCreateWebViewForAutomation(WebKitAutomationSession*, gpointer self);

  // Must stay ahead of bridge_: members are initialised in this order, and the bridge takes its
  // bindings from here.
  WindowOptions opts_;
  Bridge bridge_;
  WorkerGroup misc_;  // start-up, opening links

  bool automation_ = false;
  bool automationViewGiven_ = false;
  // An owned reference, released in the destructor.
  WebKitWebContext* ctx_ = nullptr;
  // Borrowed from the window that contains it; null before Run creates it and again after
  // FinishClose.
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int pageRestarts_ = 0;
  bool clipboardSet_ = false;

  // UI thread only.
  bool startupDone_ = false;
  // A close has been requested but may still be waiting for start-up; closed_ marks that shut-down
  // has really begun.
  bool closing_ = false;
  std::atomic<bool> closed_{false};

  std::mutex dialogsMu_;
  std::set<std::shared_ptr<PendingDialog>> dialogs_;
};

}  // namespace vt::shell::gtk
