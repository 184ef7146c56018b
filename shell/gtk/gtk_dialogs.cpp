// The GTK window shell: dropped files and native file dialogs.
#include "shell/gtk/gtk_shell.h"

namespace vt::shell::gtk {

// ---------------------------------------------------------------------------------------------
// Dropped files

void GtkShell::OnDragDataReceived(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                  gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> list;
  // A drop without URIs gives a null array, which both this loop and g_strfreev accept; an empty
  // list then goes on to the bridge.
  for (gchar** u = uris; u && *u; ++u) list.emplace_back(*u);
  g_strfreev(uris);
  std::vector<std::string> skipped;
  std::vector<std::string> paths = LocalPathsFromUris(list, &skipped);
  for (const auto& s : skipped) shell->LogInfo("drop: left out an item that is not a local file: " + s);
  shell->bridge_.DeliverDrop(x, y, paths);
}

// ---------------------------------------------------------------------------------------------
// Dialogs: opened on the UI thread while the bound call's worker waits for the answer

Result<std::vector<std::string>> GtkShell::RunChooser(GtkFileChooserAction action, bool multiple,
                                                      const OpenDialogOptions& o) {
  // The answer is produced on the window's thread, so blocking that thread in get() below would
  // wait forever.
  if (g_main_context_is_owner(g_main_context_default()))
    return Error("a dialog cannot be awaited on the window's thread");
  auto pd = std::make_shared<PendingDialog>();
  auto answer = pd->promise.get_future();
  {
    // Checking closed_ and inserting under one lock leaves no gap between them in which a dialog
    // could be missed by CancelDialogs.
    std::lock_guard<std::mutex> lock(dialogsMu_);
    if (closed_) return Error("the window is closed");
    dialogs_.insert(pd);
  }
  PostToUi([this, pd, action, multiple, o] { OpenChooser(pd, action, multiple, o); });
  return answer.get();
}

void GtkShell::OpenChooser(const std::shared_ptr<PendingDialog>& pd, GtkFileChooserAction action, bool multiple,
                           const OpenDialogOptions& o) {
  {
    std::lock_guard<std::mutex> lock(dialogsMu_);
    // CancelDialogs may have settled this request between the post and this run; its waiter
    // already has an answer, so no dialog is shown.
    if (pd->settled) return;
  }
  if (closing_ || !window_) {
    Settle(pd, Error("the window is closed"));
    return;
  }
  GtkFileChooserNative* d = gtk_file_chooser_native_new(o.title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // The response handler reads file names rather than URIs, so the choice is kept to local files.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_show_hidden(chooser, o.showHiddenFiles);
  gtk_file_chooser_set_create_folders(chooser, o.canCreateDirectories);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  // This holds the reference the constructor returned. Whichever of OnChooserResponse and
  // CancelDialogs clears the pointer also drops that reference.
  pd->dialog = d;
  // The link shares ownership of `pd` and is deleted by GLib together with the signal connection.
  g_signal_connect_data(
      d, "response", G_CALLBACK(&GtkShell::OnChooserResponse), new DialogLink{this, pd},
      [](gpointer p, GClosure*) { delete static_cast<DialogLink*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

void GtkShell::OnChooserResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* link = static_cast<DialogLink*>(data);
  GtkShell* shell = link->shell;
  // Copied out of the link because the final unref frees the link while `pd` is still in use.
  std::shared_ptr<PendingDialog> pd = link->pd;
  if (pd->dialog != GTK_FILE_CHOOSER_NATIVE(dialog)) return;  // already cancelled by closing
  std::vector<std::string> paths;
  // Other responses leave `paths` empty, so cancelling is a successful result with no files, not
  // an error.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
  }
  pd->dialog = nullptr;
  shell->Settle(pd, std::move(paths));
  g_object_unref(dialog);  // also frees `link`
}

// The first outcome wins. A second set_value on the same promise would throw, so `settled` is
// tested and set under the lock.
void GtkShell::Settle(const std::shared_ptr<PendingDialog>& pd, Result<std::vector<std::string>> result) {
  std::lock_guard<std::mutex> lock(dialogsMu_);
  if (pd->settled) return;
  pd->settled = true;
  dialogs_.erase(pd);
  pd->promise.set_value(std::move(result));
}

void GtkShell::CancelDialogs() {
  // Works on a copy because Settle takes the same non-recursive mutex and erases from dialogs_,
  // which would deadlock or upset the iteration.
  std::vector<std::shared_ptr<PendingDialog>> open;
  {
    std::lock_guard<std::mutex> lock(dialogsMu_);
    open.assign(dialogs_.begin(), dialogs_.end());
  }
  for (auto& pd : open) {
    // Settling also covers a request whose dialog is not open yet: its pointer is null here, and
    // OpenChooser later sees `settled` and returns.
    Settle(pd, Error("the window was closed"));
    if (GtkFileChooserNative* d = pd->dialog) {
      // Cleared before the destroy so that a response arriving during it fails the pointer
      // comparison in OnChooserResponse and is not handled twice.
      pd->dialog = nullptr;
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
      g_object_unref(d);
    }
  }
}

}  // namespace vt::shell::gtk
