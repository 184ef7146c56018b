#include "cli/commands.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/server_select.h"
#include "app/app.h"
#include "app/app_services.h"
#include "base/constants.h"
#include "base/log.h"
#include "base/paths.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/progress_view.h"
#include "transfer/progress.h"
#include "utils/strings.h"

namespace vt::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto kFrameInterval = std::chrono::milliseconds(100);  // at most ten redraws a second

std::string Bytes(int64_t n) { return FormatProgressBytes(static_cast<double>(n)); }

int64_t IntOf(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return 0;
  return j[key].is_number_integer() ? j[key].get<int64_t>() : static_cast<int64_t>(j[key].get<double>());
}
std::string TextOf(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}
bool BoolOf(const json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); }
const json& First(const json& args) {
  static const json null;
  return args.is_array() && !args.empty() ? args[0] : null;
}

// Names from the service may hold control characters: never let them drive the terminal.
std::string Printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return p;
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether a file can be made in the directory: tried for real, as permission bits do not tell
// (root, read-only mounts).
bool CanCreateIn(const std::string& dir) {
  std::string name = dir + "/.vt-write-test-XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(buf.data());
  return true;
}

// The folder a download goes into must be (or be creatable as) a writable directory.
Result<std::string> CheckWritableDir(const std::string& dir) {
  std::string abs = Absolute(dir);
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{}: not a directory", dir));
    if (!CanCreateIn(abs)) return Error(fmt::format("{}: not writable ({})", dir, std::strerror(errno)));
    return abs;
  }
  if (errno != ENOENT) return Error(fmt::format("{}: {}", dir, std::strerror(errno)));
  // Created on the way: the nearest existing ancestor must take a new folder.
  fs::path p(abs);
  while (p.has_parent_path() && p != p.parent_path()) {
    p = p.parent_path();
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{}: {} is not a directory", dir, p.string()));
      if (!CanCreateIn(p.string())) return Error(fmt::format("{}: cannot be created in {} ({})", dir, p.string(), std::strerror(errno)));
      return abs;
    }
    if (errno != ENOENT) return Error(fmt::format("{}: {}", dir, std::strerror(errno)));
  }
  return Error(fmt::format("{}: cannot be created", dir));
}

json Event(const std::string& name, const json& args) {
  json data = args.is_array() && args.size() == 1 ? args[0] : args;
  return json{{"event", name}, {"data", data}};
}

// The back end and the window shell it knows, as one object per process.
class Session {
 public:
  explicit Session(Output& out) : out_(out) {}
  ~Session() {
    ForgetWake();
    if (opened_) SaveChangedSettings();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Settings, logging and the back end's listeners; no request.
  void Open(const std::string& command) {
    Mkdir(Paths().dataDir);
    app_.ctx = &shell_;
    app_.config.Load();
    loaded_ = app_.config.Get();
    log::SetStdoutEcho(false);
    app_.toggleDebug();
    ApplyTransferSettings(app_);
    log::Info("=== vt " + command + " ===");
    if (command == "download") CleanUpInterruptedDownloads();
    shell_.EventsOn("StartUpload", [this](const json& args) { onStartUpload(app_, args); });
    shell_.EventsOn("StartDownloadTaskFile", [this](const json& args) { onStartDownloadTaskFile(app_, args); });
    table_ = app_.Bindings();
    opened_ = true;
  }

  // The service answers at all: a quick probe instead of a minute of retries.
  int Reach() {
    std::string server = app_.services->servers->GetServer();
    server_ = server;
    if (!api::isServerAccessible(server)) {
      out_.Error(fmt::format("cannot reach the service at {}", server));
      return kExitService;
    }
    return kExitOk;
  }

  // Reach() and the user name, registering a temporary user on first use as the window does.
  int Connect() {
    if (int rc = Reach(); rc != kExitOk) return rc;
    username_ = AppGetUsername(app_);
    log::Info("当前用户: " + username_);
    SaveChangedSettings();  // a newly registered user must outlive this process
    app_.systemUserInfo = AppSystemUserInfo(app_);
    return kExitOk;
  }

  bool Has(const std::string& method) const { return table_.count(method) > 0; }

  Result<json> Call(const std::string& method, const json& args) {
    auto it = table_.find(method);
    if (it == table_.end()) return Error("the back end has no method " + method);
    return it->second(args);
  }

  // Writes back only the settings this process changed, onto the file as it is now: another vt or
  // the window may have changed other keys meanwhile.
  void SaveChangedSettings() {
    AppConfig now = app_.config.Get();
    if (now == loaded_) return;
    nlohmann::ordered_json before = ToJson(loaded_);
    nlohmann::ordered_json after = ToJson(now);
    json changed = json::object();
    for (auto it = after.begin(); it != after.end(); ++it)
      if (before[it.key()] != it.value()) changed[it.key()] = json::parse(it.value().dump());
    const std::string path = app_.config.path();
    int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
    ConfigStore fresh(path);
    fresh.Load();
    fresh.Update([&](AppConfig& c) { (void)FromJson(changed, c); });
    fresh.Save();
    if (lockFd >= 0) ::close(lockFd);
    loaded_ = now;
  }

  App& app() { return app_; }
  ConsoleShell& shell() { return shell_; }
  const std::string& server() const { return server_; }
  const std::string& username() const { return username_; }

 private:
  Output& out_;
  App app_;
  ConsoleShell shell_;  // after app_: destroyed first, waiting for listener calls that use app_
  shell::BindingTable table_;
  AppConfig loaded_;
  std::string server_;
  std::string username_;
  bool opened_ = false;
};

struct Outcome {
  int code = kExitOk;
  json summary = json::object();
};

int UsageError(Output& out, const std::string& command, const std::string& message, Outcome& o) {
  out.Error(message);
  std::fputs(Usage(command).c_str(), stderr);
  std::fprintf(stderr, "Try 'vt help%s%s' for more.\n", command.empty() ? "" : " ", command.c_str());
  o.summary["error"] = message;
  return o.code = kExitUsage;
}

int Fail(Output& out, Outcome& o, const std::string& message, int code) {
  out.Error(message);
  o.summary["error"] = message;
  return o.code = code;
}

int FailService(Output& out, Outcome& o, const std::string& message) { return Fail(out, o, message, ExitForServiceError(message)); }

// The task record of a code, exactly matched.
Result<json> FindTask(Session& s, const std::string& code) {
  json filter = {{"uuid", code}, {"exact_uuid", true}, {"pagination", {{"page", 1}, {"limit", 1}}}};
  auto got = s.Call("GetTaskList", json::array({filter}));
  if (!got) return got.error();
  const json& records = (*got)["records"];
  if (!records.is_array() || records.empty() || TextOf(records[0], "uuid") != code)
    return Error(fmt::format("task {} not found", code));
  return records[0];
}

// Every entry of a task, page by page.
Result<std::vector<json>> AllEntries(Session& s, const std::string& code) {
  std::vector<json> out;
  for (int64_t page = 1;; ++page) {
    json filter = {{"uuid", code}, {"pagination", {{"page", page}, {"limit", 1000}}}};
    auto got = s.Call("ViewTaskFiles", json::array({filter}));
    if (!got) return got.error();
    const json& records = (*got)["records"];
    if (records.is_array())
      for (const auto& r : records) out.push_back(r);
    int64_t pages = IntOf(*got, "pages");
    if (page >= pages || !records.is_array() || records.empty()) break;
  }
  return out;
}

// Waits for a transfer's end, redrawing the progress frame on a terminal.
template <class Done>
void WaitForTransfer(Session& s, Output& out, TransferModel& model, Done done) {
  auto lastFrame = std::chrono::steady_clock::time_point{};
  while (!done() && !Interrupted()) {
    auto now = std::chrono::steady_clock::now();
    if (out.drawsProgress() && now - lastFrame >= kFrameInterval) {
      out.DrawFrame(model.Frame(out.Columns()));
      lastFrame = now;
    }
    s.shell().WaitChange(kFrameInterval);
  }
  out.ClearFrame();
}

// ---------------------------------------------------------------------------------------------
// download

struct DownloadState {
  std::mutex mu;
  bool handedOver = false;  // the download is under way on a worker
  bool started = false;     // "start-download": the handler runs
  bool completed = false;
  json completedData;
  std::string taskFailed;
  std::string savePath;
  std::vector<std::string> apiErrors;
};

int Preview(Session& s, Output& out, Outcome& o, const std::string& code, const std::string& dir, const std::string& file) {
  auto got = s.Call("PreviewTaskForDownload", json::array({code}));
  if (!got) return FailService(out, o, "preview failed: " + got.message());
  const json& p = *got;
  if (TextOf(p["task"], "uuid").empty()) return Fail(out, o, fmt::format("task {} not found", code), kExitFailed);
  const json& sum = p["summary"];
  json preview = {{"code", code},
                  {"path", TextOf(p["task"], "path")},
                  {"entries", IntOf(sum, "totalFiles")},
                  {"files", IntOf(sum, "regularFiles")},
                  {"directories", IntOf(sum, "directories")},
                  {"size", IntOf(sum, "totalSize")},
                  {"estimated_time", TextOf(sum, "estimatedTime")},
                  {"save_path", dir}};
  if (s.Has("GetDownloadConflicts")) {
    json args = json::array({code, dir});
    if (!file.empty()) args.push_back(file);
    auto conflicts = s.Call("GetDownloadConflicts", args);
    if (conflicts) preview["conflicts"] = *conflicts;
    else out.Error("could not look for conflicts: " + conflicts.message());
  }
  o.summary["preview"] = preview;
  out.Json({{"event", "preview"}, {"data", preview}});
  out.Line(fmt::format("task {}: {}", code, Printable(preview["path"].get<std::string>())));
  out.Line(fmt::format("  {} entries: {} files, {} directories, {}", preview["entries"].get<int64_t>(),
                       preview["files"].get<int64_t>(), preview["directories"].get<int64_t>(), Bytes(preview["size"].get<int64_t>())));
  out.Line(fmt::format("  estimated time at 1 MiB/s: {}", preview["estimated_time"].get<std::string>()));
  out.Line(fmt::format("  would be saved under {}", dir));
  if (preview.contains("conflicts")) {
    const json& c = preview["conflicts"];
    int64_t n = IntOf(c, "count");
    out.Line(fmt::format("  {} existing file(s) would be replaced", n));
    if (c.contains("conflicts") && c["conflicts"].is_array()) {
      size_t shown = 0;
      for (const auto& x : c["conflicts"]) {
        if (++shown > 20) break;
        out.Line(fmt::format("    {} ({} -> {})", Printable(TextOf(x, "path")), Bytes(IntOf(x, "existing_size")), Bytes(IntOf(x, "new_size"))));
      }
    }
  }
  return o.code = kExitOk;
}

int Download(const Invocation& inv, Output& out, Outcome& o) {
  auto code = TaskCodeArgument(inv.operands[0]);
  if (!code) return UsageError(out, "download", code.message(), o);
  o.summary["code"] = *code;
  const std::string file = inv.Value("file");
  if (inv.Has("file") && TrimSpace(file).empty()) return UsageError(out, "download", "--file needs an entry path", o);
  std::string policy = inv.Value("on-conflict");
  if (policy == "keep-both") policy = "keep_both";
  if (inv.Has("on-conflict") && policy != "overwrite" && policy != "keep_both" && policy != "skip")
    return UsageError(out, "download", "--on-conflict takes overwrite, keep-both or skip", o);

  Session s(out);
  s.Open("download");
  std::string dir = inv.operands.size() > 1 ? inv.operands[1] : s.app().config.Read([](const AppConfig& c) { return c.defaultDownloadPath; });
  if (dir.empty()) dir = ".";
  auto abs = CheckWritableDir(dir);
  if (!abs) return Fail(out, o, abs.message(), kExitFailed);
  dir = *abs;

  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
  if (inv.Has("preview")) return Preview(s, out, o, *code, dir, file);

  TransferModel model(true);
  DownloadState st;
  s.shell().SetObserver([&](const std::string& name, const json& args) {
    if (Interrupted()) {
      // Stopping: only the handler's whereabouts matter now, nothing is shown.
      std::lock_guard<std::mutex> lock(st.mu);
      if (name == "start-download") st.started = true;
      if (name == "download-completed") st.completed = true;
      return;
    }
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
      if (model.OnDownloadReport(a) && !out.json()) {
        std::string entry = Printable(TextOf(a, "fileName"));
        if (TextOf(a, "status") == "error") out.Error(fmt::format("failed: {}: {}", entry, Printable(TextOf(a, "error"))));
        else if (out.printsPlainProgress()) out.Line("downloaded " + entry);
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
      st.apiErrors.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    }
  });
  // From here on files appear on disk: Ctrl-C stops cleanly instead of ending at once.
  RequestCleanStopOnSignal([&s] { s.shell().Poke(); });

  if (file.empty()) {
    json args = json::array({*code, dir, false});
    if (!policy.empty()) args.push_back(policy);
    auto got = s.Call("StartDownloadTaskWithPath", args);
    if (!got) return FailService(out, o, got.message());
    if (!BoolOf(*got, "success")) {
      std::string msg = TextOf(*got, "message");
      if (msg == "未找到指定的任务") return Fail(out, o, fmt::format("task {} not found", *code), kExitFailed);
      return FailService(out, o, msg);
    }
  } else {
    auto task = FindTask(s, *code);
    if (!task) return FailService(out, o, task.message());
    auto entries = AllEntries(s, *code);
    if (!entries) return FailService(out, o, entries.message());
    std::string want = file;
    while (want.rfind("./", 0) == 0) want = want.substr(2);
    const json* entry = nullptr;
    for (const auto& e : *entries)
      if (TextOf(e, "name") == want || TextOf(e, "name") == file) entry = &e;
    if (!entry) return Fail(out, o, fmt::format("task {} has no entry '{}' (see: vt files {})", *code, file, *code), kExitFailed);
    json request = {{"task", *task}, {"files", json::array({*entry})}, {"save_path", dir}, {"set_default", false}};
    json args = json::array({request});
    if (!policy.empty()) args.push_back(policy);
    auto got = s.Call("StartDownloadTaskFile", args);
    if (!got) return FailService(out, o, got.message());
  }

  auto finished = [&] {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.completed || !st.taskFailed.empty()) return true;
    // The handler ended without its last event (it was stopped).
    return s.shell().ListenerCallsStarted() > 0 && s.shell().ListenerCallsRunning() == 0;
  };
  WaitForTransfer(s, out, model, finished);

  if (Interrupted()) {
    out.Error("interrupted: stopping the download and removing partial files");
    // The downloader can be stopped safely once its handler runs; before that, wait for the
    // hand-over, which is quick.
    while (true) {
      {
        std::lock_guard<std::mutex> lock(st.mu);
        if (st.started || st.completed) break;
      }
      if (s.shell().ListenerCallsStarted() > 0 && s.shell().ListenerCallsRunning() == 0) break;
      s.shell().WaitChange(kFrameInterval);
    }
    // Transfer control cancels the one download (keeping what resume needs); without it, or when
    // it does not know the download, stopping the downloader stops its handler and waits for it.
    bool cancelled = false;
    if (s.Has("CancelDownload")) cancelled = s.Call("CancelDownload", json::array({*code})).ok();
    if (!cancelled) s.app().services->downloader.reset();
    s.shell().JoinListeners();
    o.summary["interrupted"] = true;
    return o.code = InterruptExitCode();
  }

  json done;
  std::string taskFailed;
  std::vector<std::string> apiErrors;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    done = st.completedData;
    taskFailed = st.taskFailed;
    apiErrors = st.apiErrors;
  }
  if (!taskFailed.empty()) return Fail(out, o, "download failed: " + taskFailed, kExitFailed);
  auto failures = model.Failures();
  int64_t failed = std::max<int64_t>(IntOf(done, "failedFiles"), static_cast<int64_t>(failures.size()));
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
                                   {"modes_left_out", "modes not restored"}}) {
    int64_t n = IntOf(done, key);
    o.summary[key] = n;
    if (n > 0) notes += fmt::format("{}{} {}", notes.empty() ? "" : ", ", n, label);
  }
  if (!notes.empty()) out.Line("  " + notes);
  if (failed > 0) {
    out.Error(fmt::format("{} of {} entries failed", failed, IntOf(done, "totalFiles")));
    return o.code = kExitFailed;
  }
  out.Line(fmt::format("downloaded {} entries ({}) to {} in {:.1f} s", IntOf(done, "totalFiles"), Bytes(model.DoneBytes()),
                       Printable(savePath), model.ElapsedSeconds()));
  return o.code = kExitOk;
}

// ---------------------------------------------------------------------------------------------
// upload

int Upload(const Invocation& inv, Output& out, Outcome& o) {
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

  json request = {{"paths", paths}, {"skipHiddenFiles", !inv.Has("hidden")}, {"excludePaths", inv.All("exclude")}};
  auto tree = s.Call("GetFileTree", json::array({request}));
  if (!tree) return Fail(out, o, tree.message(), kExitFailed);
  int64_t files = IntOf(*tree, "totalCount");
  int64_t size = IntOf(*tree, "totalSize");
  auto count = [&](const char* key) { return (*tree)[key].is_array() ? static_cast<int64_t>((*tree)[key].size()) : 0; };
  if (files == 0 && count("dirs") == 0 && count("links") == 0) return Fail(out, o, "nothing to upload", kExitFailed);
  out.Line(fmt::format("uploading {} files ({}), {} directories, {} links", files, Bytes(size), count("dirs"), count("links")));

  TransferModel model(false);
  model.SetEntries((*tree)["uploadFiles"], files);
  std::mutex mu;
  std::string code;
  std::vector<std::string> errors;
  std::map<std::string, std::chrono::steady_clock::time_point> lastJson;  // by entry name
  s.shell().SetObserver([&](const std::string& name, const json& args) {
    const json& a = First(args);
    if (name == "reader-with-progress") {
      bool finished = model.OnUploadProgress(a);
      // Progress comes with every chunk read: a line per file at most ten times a second.
      auto now = std::chrono::steady_clock::now();
      auto& last = lastJson[TextOf(a, "name")];
      if (finished || now - last >= kFrameInterval) {
        last = now;
        out.Json(Event(name, args));
      }
      if (finished && out.printsPlainProgress()) out.Line("uploaded " + Printable(TextOf(a, "name")));
      return;
    }
    out.Json(Event(name, args));
    std::lock_guard<std::mutex> lock(mu);
    if (name == "task-completed") code = a.is_string() ? a.get<std::string>() : "";
    else if (name == "api-error") {
      errors.push_back(a.is_string() ? a.get<std::string>() : a.dump());
      if (!out.json()) out.Error("failed: " + errors.back());
    }
  });

  auto started = s.Call("StartUpload", json::array({{{"fileTree", *tree}}}));
  if (!started) return FailService(out, o, started.message());
  WaitForTransfer(s, out, model, [&] { return s.shell().ListenerCallsStarted() > 0 && s.shell().ListenerCallsRunning() == 0; });

  std::lock_guard<std::mutex> lock(mu);
  o.summary["files"] = files;
  o.summary["bytes"] = size;
  o.summary["seconds"] = model.ElapsedSeconds();
  o.summary["errors"] = errors;
  if (code.empty()) {
    std::string why = errors.empty() ? "the upload ended without a task code" : errors.front();
    o.summary["error"] = why;
    return o.code = ExitForServiceError(why);
  }
  o.summary["code"] = code;
  o.summary["command_line"] = "vt download " + code;
  if (!errors.empty()) out.Error(fmt::format("{} error(s): the task {} is incomplete", errors.size(), code));
  else out.Line(fmt::format("uploaded {} files ({}) in {:.1f} s", files, Bytes(size), model.ElapsedSeconds()));
  if (out.quiet()) out.Result(code);
  else {
    out.Line("code: " + code);
    out.Line("vt download " + code);
  }
  return o.code = errors.empty() ? kExitOk : kExitFailed;
}

// ---------------------------------------------------------------------------------------------
// task queries

std::string ModeText(int64_t mode, bool dir, bool link) {
  std::string s = dir ? "d" : link ? "l" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (1 << (8 - i))) ? rwx[i] : '-';
  return s;
}

int List(const Invocation& inv, Output& out, Outcome& o) {
  long long page = 1, limit = 20;
  if (inv.Has("page")) {
    auto n = NumberArgument("page", inv.Value("page"), 1, 1000000);
    if (!n) return UsageError(out, "ls", n.message(), o);
    page = *n;
  }
  if (inv.Has("limit")) {
    auto n = NumberArgument("limit", inv.Value("limit"), 1, 1000);
    if (!n) return UsageError(out, "ls", n.message(), o);
    limit = *n;
  }
  Session s(out);
  s.Open("ls");
  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
  json filter = {{"path", inv.Value("path")}, {"status", inv.Value("status")}, {"pagination", {{"page", page}, {"limit", limit}}}};
  auto got = s.Call("GetTaskList", json::array({filter}));
  if (!got) return FailService(out, o, got.message());
  o.summary["result"] = *got;
  const json& records = (*got)["records"];
  out.Line(fmt::format("{:<8} {:<11} {:>6} {:>11}  {:<19}  {:<19}  {}", "CODE", "STATUS", "FILES", "SIZE", "CREATED", "EXPIRES", "PATH"));
  if (records.is_array()) {
    for (const auto& r : records) {
      out.Line(fmt::format("{:<8} {:<11} {:>6} {:>11}  {:<19}  {:<19}  {}", Printable(TextOf(r, "uuid")), Printable(TextOf(r, "status")),
                           IntOf(r, "file_count"), Bytes(IntOf(r, "file_size")), Printable(TextOf(r, "created_at")),
                           Printable(TextOf(r, "expire")), Printable(TextOf(r, "path"))));
    }
  }
  out.Line(fmt::format("page {} of {} ({} tasks)", IntOf(*got, "page"), IntOf(*got, "pages"), IntOf(*got, "count")));
  return o.code = kExitOk;
}

int Files(const Invocation& inv, Output& out, Outcome& o) {
  if (!IsTaskCode(inv.operands[0])) return UsageError(out, "files", fmt::format("'{}' is not a task code (six digits)", inv.operands[0]), o);
  const std::string code = inv.operands[0];
  Session s(out);
  s.Open("files");
  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
  auto task = FindTask(s, code);
  if (!task) return FailService(out, o, task.message());
  auto entries = AllEntries(s, code);
  if (!entries) return FailService(out, o, entries.message());
  json list = json::array();
  for (const auto& e : *entries) {
    bool dir = BoolOf(e, "dir"), link = BoolOf(e, "link");
    std::string name = Printable(TextOf(e, "name"));
    if (link && e.contains("other") && e["other"].is_object()) name += " -> " + Printable(TextOf(e["other"], "target"));
    out.Line(fmt::format("{} {:>11}  {:<10} {}", ModeText(IntOf(e, "mode"), dir, link), dir || link ? "-" : Bytes(IntOf(e, "size")),
                         Printable(TextOf(e, "status")), name));
    list.push_back(e);
  }
  out.Line(fmt::format("{} entries, {}", entries->size(), Bytes(IntOf(*task, "file_size"))));
  o.summary["code"] = code;
  o.summary["entries"] = list;
  return o.code = kExitOk;
}

// A line from standard input (without its newline); nullopt at the end of input.
std::optional<std::string> ReadLine(bool echo) {
  termios old {};
  bool restore = false;
  if (!echo && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (restore) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Remove(const Invocation& inv, Output& out, Outcome& o) {
  if (!IsTaskCode(inv.operands[0])) return UsageError(out, "rm", fmt::format("'{}' is not a task code (six digits)", inv.operands[0]), o);
  const std::string code = inv.operands[0];
  const bool asked = !inv.Has("yes");
  if (asked && !::isatty(STDIN_FILENO))
    return UsageError(out, "rm", "no terminal to confirm on: add -y to delete without asking", o);
  Session s(out);
  s.Open("rm");
  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
  auto task = FindTask(s, code);
  if (!task) return FailService(out, o, task.message());
  o.summary["code"] = code;
  if (asked) {
    std::fprintf(stderr, "delete task %s (%s, %lld files, %s)? [y/N] ", code.c_str(), Printable(TextOf(*task, "path")).c_str(),
                 static_cast<long long>(IntOf(*task, "file_count")), Bytes(IntOf(*task, "file_size")).c_str());
    auto answer = ReadLine(true);
    std::string a = answer ? TrimSpace(*answer) : "";
    if (a != "y" && a != "Y" && a != "yes") {
      o.summary["deleted"] = false;
      return Fail(out, o, "not deleted", kExitFailed);
    }
  }
  auto got = s.Call("DeleteTask", json::array({IntOf(*task, "id")}));
  if (!got) return FailService(out, o, got.message());
  o.summary["deleted"] = true;
  out.Line(fmt::format("deleted task {}", code));
  return o.code = kExitOk;
}

// ---------------------------------------------------------------------------------------------
// account, settings, version

int Login(const Invocation& inv, Output& out, Outcome& o) {
  std::string user = inv.operands.empty() ? "" : inv.operands[0];
  const bool fromStdin = inv.Has("password-stdin");
  if (!fromStdin && !::isatty(STDIN_FILENO))
    return UsageError(out, "login", "no terminal to ask the password on: use --password-stdin", o);
  if (user.empty()) {
    if (fromStdin) return UsageError(out, "login", "name the user when the password comes from standard input", o);
    std::fputs("user name: ", stderr);
    user = TrimSpace(ReadLine(true).value_or(""));
  }
  if (!fromStdin) std::fputs("password: ", stderr);
  std::string password = ReadLine(false).value_or("");
  if (user.empty() || password.empty()) return UsageError(out, "login", "user name and password must not be empty", o);

  Session s(out);
  s.Open("login");
  if (int rc = s.Reach(); rc != kExitOk) return o.code = rc;
  auto got = s.Call("Login", json::array({user, password}));
  if (!got) return Fail(out, o, "sign-in failed: " + got.message(), kExitService);
  s.SaveChangedSettings();
  if (auto st = s.Call("UpdateLastActivity", json::array()); !st) out.Error("could not write the login record: " + st.message());
  o.summary["username"] = user;
  out.Line("signed in as " + Printable(user));
  return o.code = kExitOk;
}

int Logout(Output& out, Outcome& o) {
  Session s(out);
  s.Open("logout");
  auto got = s.Call("Logout", json::array());
  if (!got) return Fail(out, o, got.message(), kExitFailed);
  out.Line("signed out");
  return o.code = kExitOk;
}

int WhoAmI(Output& out, Outcome& o) {
  Session s(out);
  s.Open("whoami");
  std::string user = s.app().config.Read([](const AppConfig& c) { return c.username; });
  std::string server;
  if (user.empty()) {
    if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
    user = s.username();
    server = s.server();
    s.SaveChangedSettings();
  } else {
    server = s.app().config.Read([](const AppConfig& c) { return c.server.empty() ? DefaultPrimaryServer() : c.server; });
  }
  o.summary["username"] = user;
  o.summary["server"] = server;
  if (out.quiet()) out.Result(user);
  else {
    out.Line("user: " + Printable(user));
    out.Line("server: " + Printable(server));
  }
  return o.code = kExitOk;
}

std::string Shown(const std::string& key, const json& v) {
  if (key == "token" && v.is_string() && !v.get<std::string>().empty()) return "******";
  return v.is_string() ? Printable(v.get<std::string>()) : v.dump();
}

int Settings(const Invocation& inv, Output& out, Outcome& o) {
  Session s(out);
  s.Open("settings");
  nlohmann::ordered_json all = ToJson(s.app().config.Get());
  if (inv.operands.empty()) {
    json shown = json::object();
    for (auto it = all.begin(); it != all.end(); ++it) {
      out.Line(fmt::format("{} = {}", it.key(), Shown(it.key(), it.value())));
      shown[it.key()] = it.key() == "token" ? json(Shown(it.key(), it.value())) : json::parse(it.value().dump());
    }
    o.summary["settings"] = shown;
    return o.code = kExitOk;
  }
  const std::string& key = inv.operands[0];
  if (!all.contains(key)) {
    std::string keys;
    for (auto it = all.begin(); it != all.end(); ++it) keys += (keys.empty() ? "" : ", ") + it.key();
    return UsageError(out, "settings", fmt::format("unknown setting '{}' (one of: {})", key, keys), o);
  }
  if (inv.operands.size() == 1) {
    const auto& v = all[key];
    out.Result(v.is_string() ? v.get<std::string>() : v.dump());
    o.summary[key] = json::parse(v.dump());
    return o.code = kExitOk;
  }
  const std::string& text = inv.operands[1];
  json value;
  if (all[key].is_boolean()) {
    if (text != "true" && text != "false") return UsageError(out, "settings", fmt::format("{} is true or false, not '{}'", key, text), o);
    value = text == "true";
  } else if (all[key].is_number()) {
    auto n = NumberArgument(key, text, 0, 1000000);
    if (!n) return UsageError(out, "settings", fmt::format("{} needs a whole number, not '{}'", key, text), o);
    value = *n;
  } else {
    value = key == "default_download_path" && !text.empty() ? Absolute(text) : text;
  }
  s.app().config.Update([&](AppConfig& c) { (void)FromJson(json{{key, value}}, c); });
  s.SaveChangedSettings();
  o.summary[key] = value;
  out.Line(fmt::format("{} = {}", key, Shown(key, value)));
  return o.code = kExitOk;
}

}  // namespace

int ExitForServiceError(const std::string& message) {
  if (message.find("SendRequest retry") != std::string::npos) return kExitService;  // transport: unreachable
  if (message.find("请求未授权") != std::string::npos) return kExitService;         // the token was refused
  if (message.find("服务响应格式错误") != std::string::npos) return kExitService;   // not the service
  return kExitFailed;
}

int Run(const Invocation& inv, Output& out) {
  Outcome o;
  const std::string& c = inv.command;
  if (c == "download") Download(inv, out, o);
  else if (c == "upload") Upload(inv, out, o);
  else if (c == "ls") List(inv, out, o);
  else if (c == "files") Files(inv, out, o);
  else if (c == "rm") Remove(inv, out, o);
  else if (c == "login") Login(inv, out, o);
  else if (c == "logout") Logout(out, o);
  else if (c == "whoami") WhoAmI(out, o);
  else if (c == "settings") Settings(inv, out, o);
  else if (c == "version") {
    out.Result(std::string("vt ") + kClientVersion);
    o.summary["version"] = kClientVersion;
  }
  // A signal that came while a step could not be stopped ends the command as interrupted.
  if (Interrupted() && o.code != kExitOk) o.code = InterruptExitCode();
  json summary = {{"event", "summary"}, {"command", c}, {"exit_code", o.code}};
  for (auto it = o.summary.begin(); it != o.summary.end(); ++it) summary[it.key()] = it.value();
  out.Json(summary);
  return o.code;
}

}  // namespace vt::cli
