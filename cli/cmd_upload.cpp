// vt upload: the scan, the question of an interrupted upload of the same paths, the progress and
// the code at the end.

#include <cerrno>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
#include "upload/upload_journal.h"
#include "utils/strings.h"

namespace vt::cli {

namespace {

// The scan's limits in this tool's language, with the way around them; other texts as they are.
// "left out 2 hidden folders and 1 hidden file (.git, .cache, .env); --hidden includes them", from
// the scan's "hiddenLeftOut"; "" when it left nothing out.
std::string HiddenLeftOutLine(const json& tree) {
  const json& left = tree.is_object() && tree.contains("hiddenLeftOut") ? tree["hiddenLeftOut"] : json();
  const int64_t dirs = IntOf(left, "dirs");
  const int64_t files = IntOf(left, "files");
  if (dirs <= 0 && files <= 0) return {};
  auto counted = [](int64_t n, const char* one, const char* many) {
    return fmt::format("{} hidden {}", n, n == 1 ? one : many);
  };
  std::string what;
  if (dirs > 0) what = counted(dirs, "folder", "folders");
  if (files > 0) what += (what.empty() ? "" : " and ") + counted(files, "file", "files");
  std::vector<std::string> names;
  if (left.contains("names") && left["names"].is_array())
    for (const auto& n : left["names"])
      if (n.is_string()) names.push_back(n.get<std::string>());
  std::string list = fmt::format("{}", fmt::join(names, ", "));
  const int64_t more = dirs + files - static_cast<int64_t>(names.size());
  if (more > 0) list += fmt::format("{}and {} more", names.empty() ? "" : ", ", more);
  return fmt::format("left out {} ({}); --hidden includes them", what, list);
}

std::string ScanRefusal(const std::string& message) {
  std::smatch m;
  static const std::regex files("^文件数量超过 (\\d+),当前文件数量 (\\d+)$");
  static const std::regex bytes("^文件总大小超过 (.+),当前文件总大小 (.+)$");
  if (std::regex_match(message, m, files))
    return fmt::format("too many files: {} (at most {} in one upload); upload the folders in parts, one vt upload each",
                       m[2].str(), m[1].str());
  if (std::regex_match(message, m, bytes))
    return fmt::format("too large: {} (at most {} in one upload); upload the folders in parts, one vt upload each",
                       m[2].str(), m[1].str());
  return message;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// upload

// What an upload of the tree would send, by the service's answer about the files' signs.
int UploadDryRun(Session& s, Output& out, Outcome& o, const json& tree) {
  auto got = s.Call("GetUploadPreview", json::array({tree}));
  if (!got) return Fail(out, o, got.message(), kExitFailed);
  const json& p = *got;
  for (const char* key : {"files", "totalSize", "heldFiles", "heldSize", "sendFiles", "sendSize"})
    o.summary[key] = IntOf(p, key);
  o.summary["known"] = BoolOf(p, "known");
  o.summary["text"] = TextOf(p, "text");
  out.Json({{"event", "preview"}, {"data", p}});
  out.Result(TextOf(p, "text"));
  if (!BoolOf(p, "known")) out.Error("the service does not say what it holds: " + Printable(TextOf(p, "reason")));
  return o.code = kExitOk;
}

// Whether to continue an interrupted upload of the same paths: --resume, or the user's answer on
// a terminal (a script, or a dry run, gets a new upload and the hint). An exit code when the
// upload ends here.
std::optional<int> DecideResume(const Invocation& inv, Output& out, Outcome& o,
                                const std::optional<upload::InterruptedUpload>& interrupted, bool& resume) {
  if (resume && !interrupted) return Fail(out, o, "no interrupted upload of these paths", kExitFailed);
  if (!resume && interrupted) {
    const std::string what = fmt::format("an interrupted upload of these paths (task {}, {} of {} files sent)",
                                         interrupted->taskUuid, interrupted->done.size(), interrupted->files);
    // Asked on a terminal only: a script (or a dry run) keeps getting a new upload, with the hint.
    if (::isatty(STDIN_FILENO) && !inv.Has("dry-run")) {
      out.Error(what + " can be continued.");
      while (true) {
        std::fputs("[c]ontinue it, or start a [n]ew upload? ", stderr);
        std::fflush(stderr);
        auto answer = ReadLine(true);
        if (!answer) return Fail(out, o, "not uploaded: no answer", kExitFailed);
        const std::string a = TrimSpace(*answer);
        if (a == "c" || a == "continue") {
          resume = true;
          break;
        }
        if (a == "n" || a == "new") break;
      }
    } else {
      out.Error(what + " can be continued: vt upload --resume PATH...");
    }
  }

  return std::nullopt;
}

// What the upload's events tell `vt`, and what it keeps for the end.
struct UploadState {
  std::mutex mu;
  std::string code;
  json unfinished;  // "upload-unfinished": the upload ended without a usable code
  std::vector<std::string> errors;
  std::map<std::string, std::chrono::steady_clock::time_point> lastJson;  // by entry name
};

void ObserveUpload(Session& s, Output& out, TransferModel& model, UploadState& st) {
  s.shell().SetObserver([&out, &model, &st](const std::string& name, const json& args) {
    const json& a = First(args);
    if (name == "reader-with-progress") {
      bool finished = model.OnUploadProgress(a);
      // Progress comes with every chunk read: a line per file at most ten times a second.
      auto now = std::chrono::steady_clock::now();
      auto& last = st.lastJson[TextOf(a, "name")];
      if (finished || now - last >= kFrameInterval) {
        last = now;
        out.Json(Event(name, args));
      }
      if (finished && out.PrintsPlainProgress()) out.Line("uploaded " + Printable(TextOf(a, "name")));
      return;
    }
    out.Json(Event(name, args));
    std::lock_guard<std::mutex> lock(st.mu);
    if (name == "task-completed")
      st.code = a.is_string() ? a.get<std::string>() : "";
    else if (name == "upload-unfinished")
      st.unfinished = a;
    else if (name == "api-error") {
      st.errors.push_back(a.is_string() ? a.get<std::string>() : a.dump());
      if (!out.json()) out.Error("failed: " + st.errors.back());
    }
  });
}

// The summary and the last lines of an upload: its code, or why there is none.
int ReportUploadEnd(Output& out, Outcome& o, TransferModel& model, UploadState& st, int64_t files, int64_t size) {
  std::lock_guard<std::mutex> lock(st.mu);
  o.summary["files"] = files;
  o.summary["bytes"] = size;
  o.summary["seconds"] = model.ElapsedSeconds();
  o.summary["errors"] = st.errors;
  if (st.code.empty()) {
    // Failed or cancelled: no code is printed, since nothing could be downloaded with it.
    std::string why = TextOf(st.unfinished, "reason");
    if (why.empty()) why = st.errors.empty() ? "the upload ended without a task code" : st.errors.front();
    o.summary["error"] = why;
    if (st.unfinished.is_object()) {
      o.summary["state"] = TextOf(st.unfinished, "state");
      o.summary["unfinished_task"] = TextOf(st.unfinished, "task_uuid");
      out.Error(fmt::format("upload not finished ({} of {} files sent): {}", IntOf(st.unfinished, "finished"), files,
                            Printable(why)));
      // A registered task that did not finish is a failed upload; none registered: the service's
      // refusal or absence decides the status.
      if (!TextOf(st.unfinished, "task_uuid").empty()) return o.code = kExitFailed;
    }
    return o.code = ExitForServiceError(why);
  }
  o.summary["code"] = st.code;
  o.summary["command_line"] = "vt download " + st.code;
  out.Line(fmt::format("uploaded {} files ({}) in {:.1f} s", files, Bytes(size), model.ElapsedSeconds()));
  if (out.quiet())
    out.Result(st.code);
  else {
    out.Line("code: " + st.code);
    out.Line("vt download " + st.code);
  }
  return o.code = kExitOk;
}

int Upload(const Invocation& inv, Output& out, Outcome& o) {
  if (inv.Has("transfers")) {
    auto n = NumberArgument("transfers", inv.Value("transfers"), 1, kMaxTransferWorkers);
    if (!n) return UsageError(out, "upload", n.message(), o);
    OverrideTransferWorkers(static_cast<int>(*n));
  }
  std::vector<std::string> paths;
  for (const auto& p : inv.operands) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      return UsageError(out, "upload", fmt::format("{}: {}", p, std::strerror(errno)), o);
    paths.push_back(Absolute(p));
  }
  Session s(out);
  s.Open("upload");
  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;

  // The newest interrupted upload of exactly these paths: continued with --resume or when the user
  // says so, else named.
  std::optional<upload::InterruptedUpload> interrupted;
  for (auto& u : upload::ListInterruptedUploads(upload::DefaultUploadJournalDir())) {
    if (u.paths == paths) {
      interrupted = std::move(u);
      break;
    }
  }
  bool resume = inv.Has("resume");
  if (auto end = DecideResume(inv, out, o, interrupted, resume)) return *end;

  json request = {{"paths", paths}, {"skipHiddenFiles", !inv.Has("hidden")}, {"excludePaths", inv.All("exclude")}};
  Result<json> tree = resume ? Result<json>(interrupted->tree) : s.Call("GetFileTree", json::array({request}));
  if (!tree) return Fail(out, o, ScanRefusal(tree.message()), kExitFailed);
  if (std::string hidden = HiddenLeftOutLine(*tree); !hidden.empty()) out.Line(hidden);
  int64_t files = IntOf(*tree, "totalCount");
  // The bytes of the regular files, as the progress counts them (the scan's total also counts
  // what folders and links take on disk).
  int64_t size = 0;
  if ((*tree)["uploadFiles"].is_array())
    for (const auto& f : (*tree)["uploadFiles"]) size += IntOf(f, "size");
  auto count = [&](const char* key) { return (*tree)[key].is_array() ? static_cast<int64_t>((*tree)[key].size()) : 0; };
  if (files == 0 && count("dirs") == 0 && count("links") == 0) return Fail(out, o, "nothing to upload", kExitFailed);
  if (inv.Has("dry-run")) return UploadDryRun(s, out, o, *tree);
  out.Line(fmt::format("uploading {} files ({}), {} directories, {} links", files, Bytes(size), count("dirs"),
                       count("links")));

  TransferModel model(false);
  model.SetEntries((*tree)["uploadFiles"], files);
  UploadState st;
  ObserveUpload(s, out, model, st);

  if (resume)
    out.Line(fmt::format("resuming: task {}, {} of {} files already sent", interrupted->taskUuid,
                         interrupted->done.size(), interrupted->files));
  auto started = resume ? s.Call("ResumeUpload", json::array({interrupted->taskUuid}))
                        : s.Call("StartUpload", json::array({{{"fileTree", *tree}}}));
  if (!started) return FailService(out, o, started.message());
  WaitForTransfer(s, out, model,
                  [&] { return s.shell().ListenerCallsStarted() > 0 && s.shell().ListenerCallsRunning() == 0; });

  return ReportUploadEnd(out, o, model, st, files, size);
}

}  // namespace vt::cli
