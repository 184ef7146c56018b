// vt download: the conflicts asked first, the progress, a clean stop on Ctrl-C and the summary.

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/server_select.h"
#include "app/app.h"
#include "app/app_services.h"
#include "base/constants.h"
#include "base/log.h"
#include "base/paths.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/progress_view.h"
#include "cli/session.h"
#include "transfer/progress.h"
#include "utils/strings.h"

namespace vt::cli {

// What the sender chose, by the last segment of each of its paths ("a;b"), not the sender's
// own folders.
namespace {

// Example: "/home/docs/;C:\x\b.txt" is cut at the semicolon, the trailing slash is dropped from
// the first part, and the last segments are joined to "docs, b.txt".
std::string ChosenNames(const std::string& paths) {
  std::string out;
  size_t start = 0;
  // The "<=" lets start equal the length, as after the final semicolon of "a;". substr then
  // returns an empty part, which is skipped below, and the loop ends.
  while (start <= paths.size()) {
    size_t end = paths.find(';', start);
    std::string p = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    // Both separators count, whatever system vt runs on, because the paths come from the sender's
    // machine.
    size_t cut = p.find_last_of("/\\");
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    // A path made of separators alone, such as "/", is empty by now and adds neither a name nor a
    // comma.
    if (!name.empty()) out += (out.empty() ? "" : ", ") + name;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// download

struct DownloadState {
  // Guards the fields below: the observer writes them as events arrive, while the wait, the stop
  // and the final report read them.
  std::mutex mu;
  bool handedOver = false;  // the download is under way on a worker
  bool started = false;     // "start-download": the handler runs
  bool completed = false;
  // Holds the payload of "download-completed" and stays null if that event does not come.
  json completedData;
  std::string taskFailed;
  std::string savePath;
  // Kept back during the transfer; ReportDownloadEnd prints them only when entries failed and no
  // entry gave its own reason.
  std::vector<std::string> apiErrors;
};

// "612 MiB", "1.0 GiB": sizes for a line of text, not for a table.
std::string RoundBytes(int64_t n) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // Stops at the last unit, so 2048 TiB stays "2048.0 TiB" and the index cannot run past the
  // table.
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  // Decimals start at GiB, where whole units would be too coarse. 641728512 bytes is divided twice
  // and gives "612 MiB"; 1610612736 is divided three times and gives "1.5 GiB".
  return u >= 3 ? fmt::format("{:.1f} {}", v, kUnits[u]) : fmt::format("{:.0f} {}", v, kUnits[u]);
}

// Shows what a download would do without starting one. The same preview object feeds the summary,
// the JSON event and the printed lines, so the three agree.
int Preview(Session& s, Output& out, Outcome& o, const std::string& code, const std::string& dir,
            const std::string& file) {
  auto got = s.Call("PreviewTaskForDownload", json::array({code}));
  if (!got) return FailService(out, o, "preview failed: " + got.message());
  const json& p = *got;
  // An unknown code is recognised by a reply whose task has no uuid, not by a failed call.
  if (TextOf(p["task"], "uuid").empty()) return Fail(out, o, fmt::format("task {} not found", code), kExitFailed);
  const json& sum = p["summary"];
  json preview = {{"code", code},
                  {"path", TextOf(p["task"], "path")},
                  {"status", TextOf(p["task"], "status")},
                  {"entries", IntOf(sum, "totalFiles")},
                  {"files", IntOf(sum, "regularFiles")},
                  {"directories", IntOf(sum, "directories")},
                  {"size", IntOf(sum, "totalSize")},
                  {"estimated_time", TextOf(sum, "estimatedTime")},
                  {"save_path", dir}};
  // Conflicts are an extra: if the method is not offered the key is left out, and if the call
  // fails an error is printed, but the preview still succeeds.
  if (s.Has("GetDownloadConflicts")) {
    json args = json::array({code, dir});
    // The entry path is an optional third argument, sent only when the question is about a single
    // file.
    if (!file.empty()) args.push_back(file);
    auto conflicts = s.Call("GetDownloadConflicts", args);
    if (conflicts)
      preview["conflicts"] = *conflicts;
    else
      out.Error("could not look for conflicts: " + conflicts.message());
  }
  o.summary["preview"] = preview;
  out.Json({{"event", "preview"}, {"data", preview}});
  out.Line(fmt::format("task {}: {}", code, Printable(ChosenNames(preview["path"].get<std::string>()))));
  const std::string status = preview["status"].get<std::string>();
  // A task in any other state is still previewed and ends with kExitOk; the line is just a notice.
  // An empty status counts as unknown and gives none.
  if (!status.empty() && status != "completed")
    out.Line(fmt::format("  status: {} (任务尚未上传完成: it cannot be downloaded)", Printable(status)));
  out.Line(fmt::format("  {} entries: {} files, {} directories, {}", preview["entries"].get<int64_t>(),
                       preview["files"].get<int64_t>(), preview["directories"].get<int64_t>(),
                       Bytes(preview["size"].get<int64_t>())));
  // No time is guessed: it depends on a link speed nobody has measured yet.
  out.Line(fmt::format("  would be saved under {}", dir));
  if (preview.contains("conflicts")) {
    const json& c = preview["conflicts"];
    int64_t n = IntOf(c, "count");
    out.Line(fmt::format("  {} existing file(s) would be replaced", n));
    if (c.contains("conflicts") && c["conflicts"].is_array()) {
      size_t shown = 0;
      for (const auto& x : c["conflicts"]) {
        // Lists at most 20 files; the count printed above still covers all of them.
        if (++shown > 20) break;
        out.Line(fmt::format("    {} ({} -> {})", Printable(TextOf(x, "path")), Bytes(IntOf(x, "existing_size")),
                             Bytes(IntOf(x, "new_size"))));
      }
    }
  }
  return o.code = kExitOk;
}

// What would be replaced, as the window asks before a download: without --on-conflict a download
// that would replace something asks on a terminal and is refused without one. Returns the exit
// status to end with, or nullopt to go on with `policy` (possibly chosen here).
std::optional<int> DecideConflicts(Session& s, Output& out, Outcome& o, const std::string& code, const std::string& dir,
                                   const std::string& file, std::string& policy) {
  // Leaves policy as it is: either the command line has already chosen, or there is no way to ask
  // what would be replaced, and policy stays empty.
  if (!policy.empty() || !s.Has("GetDownloadConflicts")) return std::nullopt;
  json args = json::array({code, dir});
  if (!file.empty()) args.push_back(file);
  auto got = s.Call("GetDownloadConflicts", args);
  if (!got) {
    const std::string& msg = got.message();
    // This exact message is how an unknown task is told from a service failure, so that it ends
    // with kExitFailed and a plain text. StartDownload compares with the same string.
    if (msg == "未找到指定的任务") return Fail(out, o, fmt::format("task {} not found", code), kExitFailed);
    return FailService(out, o, msg);
  }
  const int64_t n = IntOf(*got, "count");
  // Nothing would be replaced, so nobody is asked. The policy stays empty, and StartDownload then
  // sends no policy argument.
  if (n <= 0) return std::nullopt;
  o.summary["conflicts"] = *got;
  out.Error(fmt::format("{} existing entr{} under {} would be replaced:", n, n == 1 ? "y" : "ies", Printable(dir)));
  size_t shown = 0;
  if ((*got)["conflicts"].is_array()) {
    for (const auto& c : (*got)["conflicts"]) {
      if (++shown > 20) break;
      out.Error(fmt::format("  {} ({} -> {})", Printable(TextOf(c, "path")), Bytes(IntOf(c, "existing_size")),
                            Bytes(IntOf(c, "new_size"))));
    }
  }
  // With a count of 25, the loop above stops after 20 rows and this line reports 5 more.
  if (n > 20) out.Error(fmt::format("  ... and {} more", n - 20));
  // Tested after the list is printed, so that a run without a terminal also leaves a record of
  // what stood in the way.
  if (!::isatty(STDIN_FILENO)) {
    return Fail(out, o, "not downloaded: no terminal to ask on; choose with --on-conflict overwrite, keep-both or skip",
                kExitFailed);
  }
  while (true) {
    std::fputs("[o]verwrite them, [k]eep both (new ones saved as \"name (1)\"), [s]kip them, or [a]bort? ", stderr);
    std::fflush(stderr);
    auto answer = ReadLine(true);
    // Without this exit the end of input would make the loop ask for ever; an answer that is not
    // recognised does ask again.
    if (!answer) return Fail(out, o, "not downloaded: no answer", kExitFailed);
    const std::string a = TrimSpace(*answer);
    if (a == "o" || a == "overwrite")
      policy = "overwrite";
    else if (a == "k" || a == "keep-both" || a == "keep both")
      policy = "keep_both";
    else if (a == "s" || a == "skip")
      policy = "skip";
    else if (a == "a" || a == "abort" || a == "q")
      return Fail(out, o, "not downloaded: aborted", kExitFailed);
    if (!policy.empty()) {
      o.summary["on_conflict"] = policy;
      return std::nullopt;
    }
  }
}

// What the download's events tell `vt`: shown as they come (one line per entry, or JSON lines)
// and kept for the end.
void ObserveDownload(Session& s, Output& out, TransferModel& model, DownloadState& st) {
  // The observer keeps references to out, model and st, so all three must stay alive for as long
  // as events can still arrive.
  s.shell().SetObserver([&out, &model, &st](const std::string& name, const json& args) {
    if (Interrupted()) {
      // Stopping: only the handler's whereabouts matter now, nothing is shown.
      std::lock_guard<std::mutex> lock(st.mu);
      // These two flags are still recorded after Ctrl-C because StopInterruptedDownload waits for
      // them; without them it could not see that the handler has begun.
      if (name == "start-download") st.started = true;
      if (name == "download-completed") st.completed = true;
      return;
    }
    // In JSON mode each event is passed on first, including those that have no branch below.
    out.Json(Event(name, args));
    const json& a = First(args);
    if (name == "download-started" || name == "download-task-started") {
      std::lock_guard<std::mutex> lock(st.mu);
      st.handedOver = true;
    } else if (name == "start-download") {
      model.SetEntries(a["files"], IntOf(a, "totalFiles"));
      std::lock_guard<std::mutex> lock(st.mu);
      st.started = true;
      st.savePath = TextOf(a, "savePath");
    } else if (name == "download-with-progress") {
      // The model takes each report first, and its answer decides whether the entry gets a line.
      // JSON mode prints none, as the event has already gone out. Failures are shown in either
      // progress style, successes just with plain progress.
      if (model.OnDownloadReport(a) && !out.json()) {
        std::string entry = Printable(TextOf(a, "fileName"));
        if (TextOf(a, "status") == "error")
          out.Error(fmt::format("failed: {}: {}", entry, Printable(TextOf(a, "error"))));
        else if (out.PrintsPlainProgress())
          out.Line("downloaded " + entry);
      }
    } else if (name == "download-completed") {
      std::lock_guard<std::mutex> lock(st.mu);
      st.completed = true;
      st.completedData = a;
    } else if (name == "download-task-failed") {
      std::lock_guard<std::mutex> lock(st.mu);
      st.taskFailed = TextOf(a, "error");
    } else if (name == "api-error") {
      std::lock_guard<std::mutex> lock(st.mu);
      // The argument may be a bare string or a structure; a structure is kept as its JSON text so
      // that nothing is lost.
      st.apiErrors.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    }
  });
}

// Starts the whole task (continuing an interrupted download of it into `dir`) or its one entry
// `file`; an exit code when the start is refused.
std::optional<int> StartDownload(Session& s, Output& out, Outcome& o, const std::string& code, const std::string& dir,
                                 const std::string& file, const std::string& policy) {
  if (file.empty()) {
    // Partial files of an interrupted download of this task into this folder are continued.
    if (s.Has("ListInterruptedDownloads")) {
      // This lookup only informs the user: a failed call is ignored, and the start request below
      // is the same whether or not a row matches.
      auto interrupted = s.Call("ListInterruptedDownloads", json::array());
      if (interrupted && interrupted->is_array()) {
        for (const auto& row : *interrupted) {
          // Both the task and the folder have to match. The folder is compared as text, which is
          // why dir must be the path that CheckWritableDir returned and not what the user typed.
          if (TextOf(row, "taskUuid") != code || TextOf(row, "savePath") != dir) continue;
          o.summary["resumed_bytes"] = IntOf(row, "keptBytes");
          out.Line(fmt::format("resuming: {} of {} already here", RoundBytes(IntOf(row, "keptBytes")),
                               RoundBytes(IntOf(row, "totalSize"))));
          break;
        }
      }
    }
    json args = json::array({code, dir, false});
    // The policy is an optional last argument, left out when nothing was chosen.
    if (!policy.empty()) args.push_back(policy);
    auto got = s.Call("StartDownloadTaskWithPath", args);
    if (!got) return FailService(out, o, got.message());
    // A start can fail in two ways: the call itself fails, or it returns a reply with success
    // false and a message. Both have to be handled before waiting for events.
    if (!BoolOf(*got, "success")) {
      std::string msg = TextOf(*got, "message");
      if (msg == "未找到指定的任务") return Fail(out, o, fmt::format("task {} not found", code), kExitFailed);
      return FailService(out, o, msg);
    }
  } else {
    // The request for a single entry carries the full task and entry records, not their names, so
    // both are fetched first.
    auto task = FindTask(s, code);
    if (!task) return FailService(out, o, task.message());
    auto entries = AllEntries(s, code);
    if (!entries) return FailService(out, o, entries.message());
    // The leading "./" that a shell user may type is removed, repeatedly, so "././a/b" becomes
    // "a/b".
    std::string want = file;
    while (want.rfind("./", 0) == 0) want = want.substr(2);
    // Points into *entries, which therefore must not change until the record has been copied into
    // the request below. If several entries match, the last one is taken.
    const json* entry = nullptr;
    for (const auto& e : *entries)
      if (TextOf(e, "name") == want || TextOf(e, "name") == file) entry = &e;
    if (!entry)
      return Fail(out, o, fmt::format("task {} has no entry '{}' (see: vt files {})", code, file, code), kExitFailed);
    json request = {{"task", *task}, {"files", json::array({*entry})}, {"save_path", dir}, {"set_default", false}};
    json args = json::array({request});
    if (!policy.empty()) args.push_back(policy);
    auto got = s.Call("StartDownloadTaskFile", args);
    if (!got) return FailService(out, o, got.message());
    // This method reports its outcome as a status text, where the whole-task start uses a success
    // flag.
    if (TextOf(*got, "status") != "success")
      return Fail(out, o, "download refused: " + TextOf(*got, "message"), kExitFailed);
  }

  // No value means that the download was accepted; its outcome arrives through the observer's
  // events.
  return std::nullopt;
}

// Ctrl-C during the download: it is stopped cleanly, keeping what a later run can continue.
int StopInterruptedDownload(Session& s, Output& out, Outcome& o, const std::string& code, DownloadState& st) {
  out.Error("interrupted: stopping the download and removing partial files");
  // The downloader can be stopped safely once its handler runs; before that, wait for the
  // hand-over, which is quick.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      // The lock is held only for this test and released before the wait below, since the observer
      // needs the same mutex to set the flags.
      if (st.started || st.completed) break;
    }
    // Covers a handler that ended without either flag being set. The count of started calls
    // matters: before the hand-over no call is running either, and that must not be taken for the
    // end.
    if (s.shell().ListenerCallsStarted() > 0 && s.shell().ListenerCallsRunning() == 0) break;
    s.shell().WaitChange(kFrameInterval);
  }
  // Transfer control cancels the one download (keeping what resume needs); without it, or when
  // it does not know the download, stopping the downloader stops its handler and waits for it.
  bool cancelled = false;
  if (s.Has("CancelDownload")) cancelled = s.Call("CancelDownload", json::array({code})).ok();
  // Only when the cancel was not accepted, because this takes down the whole downloader and not
  // just one download.
  if (!cancelled) s.app().services->downloader.reset();
  // The listeners have to be finished before returning: the observer writes to the model and the
  // state, which are locals of Download and go away with it.
  s.shell().JoinListeners();
  o.summary["interrupted"] = true;
  return o.code = InterruptExitCode();
}

// The summary and the last lines of a download that ran to its end.
int ReportDownloadEnd(Output& out, Outcome& o, TransferModel& model, DownloadState& st) {
  json done;
  std::string taskFailed;
  std::vector<std::string> apiErrors;
  {
    // Copies what the report needs and lets go of the lock, so that no output is written while it
    // is held.
    std::lock_guard<std::mutex> lock(st.mu);
    done = st.completedData;
    taskFailed = st.taskFailed;
    apiErrors = st.apiErrors;
  }
  // A failure of the task as a whole comes before any count of entries and skips the rest of the
  // summary.
  if (!taskFailed.empty()) return Fail(out, o, "download failed: " + taskFailed, kExitFailed);
  auto failures = model.Failures();
  // Takes the larger of the reported count and the failures the model saw, so neither source can
  // hide the other's: 0 reported and 2 seen gives 2.
  int64_t failed = std::max<int64_t>(IntOf(done, "failedFiles"), static_cast<int64_t>(failures.size()));
  // Without failed entries to name, the collected API errors are the only explanation there is.
  if (failed > 0 && failures.empty())
    for (const auto& e : apiErrors) out.Error(e);
  std::string savePath = TextOf(done, "savePath");
  o.summary["save_path"] = savePath;
  o.summary["total_entries"] = IntOf(done, "totalFiles");
  o.summary["failed_entries"] = failed;
  o.summary["bytes"] = model.DoneBytes();
  o.summary["seconds"] = model.ElapsedSeconds();
  json list = json::array();
  for (const auto& f : failures) list.push_back({{"name", f.name}, {"error", f.error}});
  o.summary["failures"] = list;
  // What was kept, skipped or not restored, when anything was.
  std::string notes;
  for (const auto& [key, label] : {std::pair<const char*, const char*>{"kept_both", "kept beside existing files"},
                                   {"skipped_existing", "skipped (existing files kept)"},
                                   {"special_bits_dropped", "without set-user-id/set-group-id bits"},
                                   {"modes_left_out", "modes not restored"},
                                   {"existing_dirs_kept", "existing folders kept their modes"}}) {
    int64_t n = IntOf(done, key);
    // Each count goes into the summary even when it is 0, so its keys are constant; the printed
    // note names just the counts above 0, as in "2 kept beside existing files, 1 skipped (existing
    // files kept)".
    o.summary[key] = n;
    if (n > 0) notes += fmt::format("{}{} {}", notes.empty() ? "" : ", ", n, label);
  }
  if (!notes.empty()) out.Line("  " + notes);
  // One failed entry is enough for kExitFailed, even though the others have been saved.
  if (failed > 0) {
    out.Error(fmt::format("{} of {} entries failed", failed, IntOf(done, "totalFiles")));
    return o.code = kExitFailed;
  }
  out.Line(fmt::format("downloaded {} entries ({}) to {} in {:.1f} s", IntOf(done, "totalFiles"),
                       Bytes(model.DoneBytes()), Printable(savePath), model.ElapsedSeconds()));
  return o.code = kExitOk;
}

// The order is deliberate: options are checked first, then the folder, then the service is
// contacted, and conflicts are settled before anything is started.
int Download(const Invocation& inv, Output& out, Outcome& o) {
  auto code = TaskCodeArgument(inv.operands[0]);
  if (!code) return UsageError(out, "download", code.message(), o);
  o.summary["code"] = *code;
  const std::string file = inv.Value("file");
  // An empty entry path means the whole task further on, so a blank --file must be refused here or
  // it would download everything.
  if (inv.Has("file") && TrimSpace(file).empty()) return UsageError(out, "download", "--file needs an entry path", o);
  std::string policy = inv.Value("on-conflict");
  if (policy == "keep-both") policy = "keep_both";
  // Asking Has as well catches an option given with an empty value, which would otherwise look as
  // if no policy had been chosen.
  if (inv.Has("on-conflict") && policy != "overwrite" && policy != "keep_both" && policy != "skip")
    return UsageError(out, "download", "--on-conflict takes overwrite, keep-both or skip", o);
  if (inv.Has("transfers")) {
    auto n = NumberArgument("transfers", inv.Value("transfers"), 1, kMaxTransferWorkers);
    if (!n) return UsageError(out, "download", n.message(), o);
    OverrideTransferWorkers(static_cast<int>(*n));
  }

  Session s(out);
  s.Open("download");
  // The folder is the second operand, else the configured default, else the current directory.
  std::string dir = inv.operands.size() > 1
                        ? inv.operands[1]
                        : s.app().config.Read([](const AppConfig& c) { return c.defaultDownloadPath; });
  if (dir.empty()) dir = ".";
  // Checked before connecting, so an unusable folder fails without a request. The path returned
  // replaces dir and is used from here on.
  auto abs = CheckWritableDir(dir);
  if (!abs) return Fail(out, o, abs.message(), kExitFailed);
  dir = *abs;

  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
  if (inv.Has("preview")) return Preview(s, out, o, *code, dir, file);
  // May fill in policy through its reference, and StartDownload below then sends that choice.
  if (auto end = DecideConflicts(s, out, o, *code, dir, file, policy)) return o.code = *end;

  TransferModel model(true);
  DownloadState st;
  // Installed before the start, since events can arrive as soon as the download is accepted and
  // would otherwise be missed.
  ObserveDownload(s, out, model, st);
  // From here on files appear on disk: Ctrl-C stops cleanly instead of ending at once.
  RequestCleanStopOnSignal([&s] { s.shell().Poke(); });

  if (auto refused = StartDownload(s, out, o, *code, dir, file, policy)) return *refused;

  // Three things end the wait: the completed event, a failed task, or a handler that has run and
  // is no longer running.
  auto finished = [&] {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.completed || !st.taskFailed.empty()) return true;
    // The handler ended without its last event (it was stopped).
    return s.shell().ListenerCallsStarted() > 0 && s.shell().ListenerCallsRunning() == 0;
  };
  WaitForTransfer(s, out, model, finished);

  // Tested before the result, so a Ctrl-C that arrives just as the last file completes is still
  // reported as an interruption.
  if (Interrupted()) return StopInterruptedDownload(s, out, o, *code, st);

  return ReportDownloadEnd(out, o, model, st);
}

}  // namespace vt::cli
