// The window shell on GTK 3 and WebKitGTK 4.1: one window with one web view showing the embedded
// page, the bridge to the back end, native dialogs, dropped files and the shell's own log.
#include "shell/gtk/gtk_shell.h"

namespace vt::shell::gtk {

// ---------------------------------------------------------------------------------------------
// Running the window

// The desktop's notification service (org.freedesktop.Notifications) over the session bus, called
// directly: GNotification would need a registered GApplication, and libnotify is only this call.
void GtkShell::SendNotification(const std::string& title, const std::string& body) {
  // With a null cancellable this blocks the UI thread until the bus answers, and on failure the
  // notification is dropped with a log line only.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    LogError(std::string("notification not shown (no session bus): ") + (err ? err->message : "?"));
    g_clear_error(&err);
    return;
  }
  // g_variant_new below consumes both builders, so they need no clearing. The actions array stays
  // empty, which means the notification offers no buttons.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("vantor"));
  // The 0 means that no earlier notification is replaced, and the -1 leaves the display time to
  // the notification service.
  GVariant* params =
      g_variant_new("(susssasa{sv}i)", "Vantor", 0u, "vantor", title.c_str(), body.c_str(), &actions, &hints, -1);
  // Asynchronous, so a slow service cannot freeze the window; after 5000 ms the call ends with an
  // error, which is logged. The call takes over the floating params.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer self) {
        // This may run long after SendNotification has returned. The raw self pointer relies on
        // the shell outliving the call, which it does because vt::shell::Run leaves it allocated.
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
        if (reply) g_variant_unref(reply);
        if (e) {
          static_cast<GtkShell*>(self)->LogError(std::string("notification not shown: ") + e->message);
          g_error_free(e);
        }
      },
      this);
  // Only the local reference goes; the call in progress holds its own.
  g_object_unref(bus);
}

// Builds everything on the calling thread, which thereby becomes the UI thread, and then blocks in
// the main loop until FinishClose quits it. Errors come back only from the checks before the
// window exists; a failed start-up function is logged and the window still runs.
Status GtkShell::Run() {
  automation_ = EnvIs("VANTOR_AUTOMATION", "1");
  // This has to come before the web context is created and before any worker is spawned: WebKit
  // reads the variables as it starts, and changing the environment is not thread-safe.
  if (!automation_ && !opts_.debug) {
    // The remote inspector would expose the page to whoever set these; only automation and debug
    // builds may use it.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  g_set_prgname("vantor");
  g_set_application_name(opts_.title.c_str());
  // Unlike gtk_init, this returns false when there is no display instead of ending the process, so
  // the caller gets an error it can show.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Error(fmt::format("cannot open display: {}", display && *display ? display : "(DISPLAY is not set)"));
  }

  // Checked before any WebKit object exists, because without the runtime the page could not reach
  // the back end at all.
  auto runtime = EmbeddedText("runtime.js");
  if (!runtime) return Error("the bridge runtime is missing from the executable");

  ctx_ = webkit_web_context_new();
  // The model with the least caching; the page's files come out of the executable, so a large
  // cache would gain little.
  webkit_web_context_set_cache_model(ctx_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx_, kAppScheme, &GtkShell::OnAppRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx_);
  // Pages of a custom scheme are not secure contexts by default, and their cross-origin requests
  // are refused; these two registrations lift both limits for the app's scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(ctx_, TRUE);
    g_signal_connect(ctx_, "automation-started", G_CALLBACK(&GtkShell::OnAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // WebKit injects the script only where the address matches this list. Together with the
  // top-frame setting, frames and foreign pages get no runtime, and injection at document start
  // puts it ahead of the page's own scripts.
  const gchar* const allow[] = {"vantor://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(runtime->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The detail after the colons must equal the name registered below.
  g_signal_connect(content, "script-message-received::vantor", G_CALLBACK(&GtkShell::OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "vantor");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, opts_.debug);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, opts_.debug);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Built with g_object_new because the context, the content manager and the automation flag can
  // only be set during construction.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                       nullptr));
  // The view holds its own references by now, so the local ones are given back.
  g_object_unref(content);
  g_object_unref(settings);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::OnDecidePolicy), this);
  // Returning TRUE suppresses WebKit's own context menu.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // Each permission the page asks for, such as camera or location, is denied without asking the
  // user.
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* req, gpointer) -> gboolean {
                     webkit_permission_request_deny(req);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::OnLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::OnWebProcessTerminated), this);
  // A page that closes itself goes straight to RequestClose; the close question belongs to the
  // window's delete event.
  g_signal_connect(view_, "close",
                   G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<GtkShell*>(self)->RequestClose(); }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  SetWindowIcon();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (shell->ConfirmClose()) shell->RequestClose();
                     return TRUE;  // the shell destroys the window itself, after shut-down
                   }),
                   this);

  // Files dropped anywhere on the window go to the back end, not to the page: the web view stops
  // being a drop site and the window takes URI lists instead.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  // The default flags let GTK handle the highlight, the drop and the end of the drag. The target
  // list starts out null and is filled by the next call.
  gtk_drag_dest_set(window_, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(window_);
  g_signal_connect(window_, "drag-data-received", G_CALLBACK(&GtkShell::OnDragDataReceived), this);

  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // The page may load and post calls before start-up has finished; the bridge holds them until
  // OnStartupDone releases them.
  webkit_web_view_load_uri(view_, kAppUrl);

  // Start-up runs on its own thread (it may talk to the service); calls wait until it is done.
  misc_.Spawn([this] {
    // An exception must not skip the post below. Without OnStartupDone the page's calls would stay
    // held and RequestClose would wait for start-up forever.
    try {
      if (opts_.onStartup) opts_.onStartup(*this);
    } catch (const std::exception& e) {
      LogError(std::string("start-up failed: ") + e.what());
    }
    PostToUi([this] { OnStartupDone(); });
  });

  // GLib delivers these from the main loop rather than in signal context, so the handler may use
  // GTK. The source stays installed, and a repeated signal ends at the closing_ check in
  // RequestClose.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        sig,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->RequestClose();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  // Start-up may already have posted OnStartupDone, but that runs only once the default context is
  // iterated below. FinishClose therefore finds loop_ set even when start-up ends at once.
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  return Status::Ok();
}

// Runs on the UI thread, posted by the start-up worker whether or not start-up succeeded.
void GtkShell::OnStartupDone() {
  startupDone_ = true;
  bridge_.ReleaseCalls();
  // Completes a close that arrived during start-up: RequestClose then only hid the window and left
  // the rest to this line.
  if (closing_) FinishClose();
}

// Runs on the UI thread. It returns true without asking when a close is already under way, when no
// question is configured or when the window is gone.
bool GtkShell::ConfirmClose() {
  if (closing_ || !opts_.closeQuestion || window_ == nullptr) return true;
  std::string question;
  try {
    // If this throws, the question stays empty and the window closes unasked, so a failing back
    // end cannot keep the user from leaving.
    question = opts_.closeQuestion();
  } catch (const std::exception& e) {
    LogError(std::string("close question failed: ") + e.what());
  }
  if (question.empty()) return true;
  // The text is passed through "%s" so that a percent sign in it is shown and not read as a
  // format.
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                          "%s", question.c_str());
  gtk_window_set_title(GTK_WINDOW(box), opts_.title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL, "退出", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  // This runs a nested main loop, so posted functions and signals are still handled while the
  // question is open. If a signal starts the close meanwhile, the caller's later RequestClose
  // returns at once.
  const gint answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  LogInfo(answer == GTK_RESPONSE_ACCEPT ? "close confirmed" : "close withdrawn");
  // Escape or closing the dialog gives another response than ACCEPT, and so keeps the window just
  // as the cancel button does.
  return answer == GTK_RESPONSE_ACCEPT;
}

// UI thread only. The first call decides; closing_ is never cleared here, and it also stops a dead
// page process from being reloaded.
void GtkShell::RequestClose() {
  if (closing_) return;
  closing_ = true;
  CancelDialogs();
  // Hidden and not destroyed, so the window vanishes at once while start-up or shut-down may still
  // need time.
  if (window_) gtk_widget_hide(window_);
  // Shut-down saves the settings that start-up loads; the two never overlap.
  if (startupDone_)
    FinishClose();
  else
    LogInfo("waiting for start-up to finish before shutting down");
}

// Called by RequestClose or by OnStartupDone, whichever comes when both start-up is done and a
// close is wanted. The exchange returns the old value, so a second call does nothing.
void GtkShell::FinishClose() {
  if (closed_.exchange(true)) return;
  // Detached before the shut-down function runs, so that no new page call is dispatched while the
  // back end is closing.
  bridge_.Detach();
  // A throwing shut-down function is only logged; the steps below must still run, or the main loop
  // would never end.
  try {
    if (opts_.onShutdown) opts_.onShutdown(*this);
  } catch (const std::exception& e) {
    LogError(std::string("shut-down failed: ") + e.what());
  }
  // Hands the copied text to the desktop's clipboard manager, if there is one.
  if (clipboardSet_) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (window_) {
    // The members are cleared before the destroy call, because the view dies with the window. Code
    // that runs later, such as RunScript or OnScriptMessage, tests for null and would otherwise
    // use a dangling pointer.
    GtkWidget* w = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
  }
  if (loop_) g_main_loop_quit(loop_);
}

// Renders the embedded SVG within 128 by 128 pixels, keeping its proportions. If the file is
// missing or cannot be decoded, the icon theme's "vantor" entry is used.
void GtkShell::SetWindowIcon() {
  GBytes* svg = EmbeddedBytes("icon.svg");
  if (svg) {
    GInputStream* in = g_memory_input_stream_new_from_bytes(svg);
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream_at_scale(in, 128, 128, TRUE, nullptr, nullptr);
    g_object_unref(in);
    g_bytes_unref(svg);
    if (icon) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
      return;
    }
  }
  gtk_window_set_icon_name(GTK_WINDOW(window_), "vantor");
}

// ---------------------------------------------------------------------------------------------
// The page: its files, its messages, where it may go

void GtkShell::OnAppRequest(WebKitURISchemeRequest* request, gpointer) {
  // Lives until the end of the function and then drops its reference to the body; the stream keeps
  // its own, so WebKit can go on reading afterwards.
  AppResponse r;
  ServeAppUrl(webkit_uri_scheme_request_get_uri(request), webkit_uri_scheme_request_get_http_method(request), r);
  gsize size = 0;
  g_bytes_get_data(r.body, &size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(r.body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.contentType.c_str());
  // The policy goes out with error answers too, as the headers do not depend on the status.
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Only the app's own page may use the bridge; the runtime is injected nowhere else, and the
  // address is checked again for every message.
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (!uri || !IsAppUrl(uri)) {
    self->LogError(fmt::format("bridge: refused a message from {}", uri ? uri : "an unknown page"));
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings are accepted, since OnPageMessage expects JSON text; an object posted directly is
  // logged and dropped.
  if (!jsc_value_is_string(value)) {
    self->LogError("bridge: ignored a page message that is not text");
    return;
  }
  char* text = jsc_value_to_string(value);
  self->bridge_.OnPageMessage(text ? text : "");
  g_free(text);
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's
// default.
gboolean GtkShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded into the page's place.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // The response type has returned above, so what is left are navigation and new-window decisions,
  // and the cast fits both.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  // The type is tested as well as the address: even the app's own address is refused when it asks
  // for a new window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsAppUrl(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window. A link the user followed to the web opens in the
  // system browser instead; other attempts are only refused.
  webkit_policy_decision_ignore(decision);
  // A clicked https link has a gesture and the type LINK_CLICKED, so it opens outside. A script
  // that sets the location inside a click handler has the gesture but not the type, so it is only
  // logged.
  bool userLink = webkit_navigation_action_is_user_gesture(action) &&
                  (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                   webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  self->HandleOutsideNavigation(target, userLink && IsExternalWebUrl(target));
  return TRUE;
}

void GtkShell::HandleOutsideNavigation(const std::string& uri, bool openExternally) {
  if (!openExternally) {
    LogInfo("navigation refused: " + uri);
    return;
  }
  // Starting a process could hold up the UI thread, so a worker does it with its own copy of the
  // address. OpenExternal logs its failures, which is why the result is dropped.
  misc_.Spawn([this, uri] { (void)OpenExternal(uri); });
}

void GtkShell::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Committed is the point where the new document replaces the old one; resetting the bridge at
  // the start of a load would cut off a page that is still alive. Reloads after a crash pass here
  // too.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(data)->bridge_.OnNewDocument();
}

void GtkShell::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was terminated";
  if (self->closing_) return;
  // Keeps a page that dies on every load from looping. The count starts at 0, so five terminations
  // each reload the page and raise it to 5, and the sixth is only logged.
  if (self->pageRestarts_ >= 5) {
    self->LogError(fmt::format("the page's process {}; not restarting it again", why));
    return;
  }
  ++self->pageRestarts_;
  self->LogError(fmt::format("the page's process {}; reloading the page", why));
  webkit_web_view_load_uri(view, kAppUrl);
}

// ---------------------------------------------------------------------------------------------
// Automation: WebKitWebDriver drives this very window

void GtkShell::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Vantor");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session emits this signal when the driver wants a view to control; the handler's return
  // value is the answer.
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::OnCreateWebViewForAutomation), self);
  static_cast<GtkShell*>(self)->LogInfo(
      fmt::format("automation session started: {}", webkit_automation_session_get_id(session)));
}

WebKitWebView* GtkShell::OnCreateWebViewForAutomation(WebKitAutomationSession*, gpointer data) {
  // Hands out the view that Run built with the automation flag set; the flag automationViewGiven_
  // makes each later request get null.
  auto* self = static_cast<GtkShell*>(data);
  // There is one window; a second browsing context is not offered.
  if (self->automationViewGiven_ || !self->view_) return nullptr;
  self->automationViewGiven_ = true;
  return self->view_;
}

}  // namespace vt::shell::gtk

namespace vt::shell {

// Blocks the calling thread, which must be the one meant to run GTK, until the window has closed.
Status Run(WindowOptions options) {
  // The shell stays alive until the process ends: back-end workers that outlive the window (the
  // process does not wait for them) may still emit events or log through it.
  auto* shell = new gtk::GtkShell(std::move(options));
  return shell->Run();
}

}  // namespace vt::shell
