#include "download/downloader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/constants.h"
#include "base/log.h"
#include "base/paths.h"
#include "download/download_events.h"
#include "download/download_journal.h"
#include "download/object_cache.h"
#include "download/object_fetch.h"
#include "download/pending_signs.h"
#include "download/safe_fs.h"
#include "download/task_queries.h"
#include "transfer/progress.h"
#include "transfer/task_layout.h"
#include "utils/md5.h"
#include "utils/owner.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace vt {

using nlohmann::json;

namespace {

// Creates a directory and its missing parents with `mode`; the error reads like the system's
// ("mkdir /x/y: permission denied").
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(fmt::format("mkdir {}: {}", path, ErrnoText(ENOTDIR)), ENOTDIR);
  }
  if (path.empty()) return Error::FromErrno(fmt::format("mkdir {}: {}", path, ErrnoText(ENOENT)), ENOENT);
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur.back() == '/') continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int err = errno;
      if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        err = ENOTDIR;  // something else stands where a directory is needed
      }
      return Error::FromErrno(fmt::format("mkdir {}: {}", cur, ErrnoText(err)), err);
    }
  }
  return {};
}

}  // namespace

// The text travels with the StartDownloadTaskFile event, so the receiving side has to know the
// same words. Default, like a value outside the enum, gives an empty text.
std::string ConflictPolicyText(ConflictPolicy policy) {
  switch (policy) {
    case ConflictPolicy::Overwrite:
      return "overwrite";
    case ConflictPolicy::KeepBoth:
      return "keep_both";
    case ConflictPolicy::Skip:
      return "skip";
    case ConflictPolicy::Default:
      break;
  }
  return "";
}

// Built from the wall clock, this labels replies and events and is no key: transfers are found by
// task uuid. StartDownloadTaskFile makes an id of its own, apart from the one
// StartDownloadTaskWithPath returns.
std::string NewDownloadId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("download_{}", ns.count());
}

Downloader::Downloader(api::Requester& requester, ConfigStore& config, DownloaderOptions opts)
    : requester_(requester), config_(config), opts_(std::move(opts)) {
  // The directory has to be settled before stale temporaries are removed from it.
  if (opts_.cacheDir.empty()) opts_.cacheDir = Paths().downloadWorkDir;
  RemoveStaleCacheTemporaries(opts_.cacheDir);
  // Empty means the default place, so "-" is the way to hand an empty directory on to the journal.
  if (opts_.journalDir.empty())
    opts_.journalDir = DefaultJournalDir();
  else if (opts_.journalDir == "-")
    opts_.journalDir.clear();
}

// Stops in stages: new runs are refused, transfers are told to cancel, and spawned workers are
// joined. The last wait covers runs that came in through HandleDownload on other threads, which
// only active_ counts.
Downloader::~Downloader() {
  {
    // RunPlanned checks stop_ under the same mutex, so a run either sees the stop or has already
    // raised active_ and is waited for.
    std::lock_guard<std::mutex> lock(activeMu_);
    stop_.Stop();
  }
  (void)downloads_.CancelAllAndWait(std::chrono::milliseconds(0));
  workers_.JoinAll();
  std::unique_lock<std::mutex> lock(activeMu_);
  activeCv_.wait(lock, [this] { return active_ == 0; });
}

// The configured path wins; the fallback under the home directory is returned without being
// written to the config.
std::string Downloader::DefaultDownloadPath() const {
  std::string p = config_.Read([](const AppConfig& c) { return c.defaultDownloadPath; });
  if (!p.empty()) return p;
  return JoinPath({GetHomeDir(), "Downloads", "Vantor"});
}

void Downloader::SetDefaultPath(const std::string& path) {
  config_.Update([&](AppConfig& c) { c.defaultDownloadPath = path; });
}

namespace {

// A start refused: `success` false, the failure's text and, when it has one, its kind.
StartDownloadTaskResponse Refusal(const Error& failure) {
  StartDownloadTaskResponse out;
  out.success = false;
  out.message = failure.message;
  if (failure.kind != ErrorKind::Other) out.errorKind = ErrorKindName(failure.kind);
  return out;
}

}  // namespace

StartDownloadTaskResponse Downloader::StartDownloadTaskWithPath(EventSink& events, const std::string& uuid,
                                                                const std::string& savePath, bool setDefault,
                                                                ConflictPolicy policy) {
  log::Info(fmt::format("开始下载任务: {} 到路径: {}", log::TaskCode(uuid), savePath));

  TaskFilter tf;
  tf.uuid = uuid;
  tf.exactUuid = true;
  tf.pagination = {1, 1};
  auto tasks = GetTaskList(requester_, tf);
  if (!tasks.ok()) return Refusal(tasks.error().WithLead("获取任务信息失败: "));
  if (!tasks->records || tasks->records->empty()) return Refusal(Error("未找到指定的任务"));
  if (UploadNotFinished(tasks->records->front())) return Refusal(Error(kTaskNotFinished));
  // Every entry, not just the first page: a partial download reported as complete loses data.
  auto files = FetchAllTaskFiles(requester_, uuid);
  if (!files.ok()) return Refusal(files.error().WithLead("获取任务文件失败: "));
  if (files->empty()) return Refusal(Error("任务中没有找到文件"));
  Status made = MkdirAll(savePath, 0755);
  if (!made.ok()) return Refusal(made.error().WithLead("创建保存目录失败: "));
  if (setDefault) SetDefaultPath(savePath);

  std::string id = NewDownloadId();
  DownloadTaskFileRequest request;
  request.task = tasks->records->front();
  request.files = std::move(*files);
  request.savePath = savePath;
  request.setDefault = setDefault;

  const std::string fileName = "任务_" + uuid;
  DownloadStartedEvent started{id, uuid, fileName, savePath, static_cast<int64_t>(request.files->size())};
  events.Emit("download-started", ojson::array({EventRecord(started)}));

  workers_.Spawn([this, &events, request = std::move(request), uuid, policy] {
    log::Info("开始异步下载任务: " + log::TaskCode(uuid));
    (void)StartDownloadTaskFile(events, request, policy);
  });

  StartDownloadTaskResponse ok;
  ok.success = true;
  ok.message = "下载任务已启动";
  ok.downloadId = id;
  ok.taskUuid = uuid;
  ok.fileName = fileName;
  ok.savePath = savePath;
  return ok;
}

StartDownloadTaskResponse Downloader::StartDownloadTask(EventSink& events, const std::string& uuid) {
  // Passes false for setDefault, so a download to the default path does not write that path into
  // the config.
  return StartDownloadTaskWithPath(events, uuid, DefaultDownloadPath(), false);
}

DownloadTaskFileResponse Downloader::StartDownloadTaskFile(EventSink& events, const DownloadTaskFileRequest& request,
                                                           ConflictPolicy policy) {
  if (UploadNotFinished(request.task)) {
    log::Info("拒绝下载: 任务 " + log::TaskCode(request.task.uuid) + " " + kTaskNotFinished);
    DownloadTaskFileResponse refused;
    refused.status = "error";
    refused.message = kTaskNotFinished;
    return refused;
  }
  ReplaceProgressWriter();
  // Counts, not the entries: a task may hold thousands, named by whoever uploaded it.
  log::Info(fmt::format("开始下载文件: {} 个条目 到 {}", request.files ? request.files->size() : 0, request.savePath));
  log::Info(fmt::format("StartDownloadTaskFile request: 任务 {} 保存到 {} 同名处理 {}",
                        log::TaskCode(request.task.uuid), request.savePath, ConflictPolicyText(policy)));
  if (request.setDefault) SetDefaultPath(request.savePath);

  DownloadTaskStartedEvent started{request.task.uuid, request.savePath,
                                   request.files ? static_cast<int64_t>(request.files->size()) : 0,
                                   request.task.fileSize, request.files};
  events.Emit("download-task-started", ojson::array({EventRecord(started)}));

  // Known to transfer control from now on, so that a cancel right after the start finds it.
  std::shared_ptr<TransferSignal> signal = downloads_.Begin(request.task.uuid, request.savePath);
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    pending_[request.task.uuid].push_back(signal);
  }
  workers_.Spawn([this, &events, request, signal, policy] {
    try {
      events.Emit("StartDownloadTaskFile", ojson::array({ToJson(request), ConflictPolicyText(policy)}));
      log::Info("下载任务已提交到处理器: " + log::TaskCode(request.task.uuid));
    } catch (const std::exception& ex) {
      {
        std::lock_guard<std::mutex> lock(pendingMu_);
        std::erase(pending_[request.task.uuid], signal);
      }
      downloads_.End(request.task.uuid, signal, TransferState::Failed, 0, 0);
      log::Error(std::string("下载任务异常结束: ") + ex.what());
      DownloadTaskFailedEvent failed{request.task.uuid, std::string("下载任务异常: ") + ex.what()};
      try {
        events.Emit("download-task-failed", ojson::array({EventRecord(failed)}));
      } catch (const std::exception& ex2) {
        log::Error(std::string("下载任务异常结束: ") + ex2.what());
      }
    }
  });

  DownloadTaskFileResponse out;
  out.downloadId = NewDownloadId();
  out.status = "success";
  out.message = "下载任务已开始";
  return out;
}

std::shared_ptr<TransferSignal> Downloader::TakePending(const std::string& uuid) {
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    auto it = pending_.find(uuid);
    if (it != pending_.end() && !it->second.empty()) {
      auto signal = it->second.front();
      it->second.erase(it->second.begin());
      if (it->second.empty()) pending_.erase(it);
      return signal;
    }
  }
  // Reached when no signal is queued for the task; the run then gets a newly registered one, so it
  // still has something to be cancelled through.
  return downloads_.Begin(uuid, "");
}

void Downloader::HandleDownload(EventSink& events, const DownloadRequest& request, const UploadSystemUserInfo& local) {
  const DownloadTaskFileRequest& record = request.record;
  std::shared_ptr<TransferSignal> signal = TakePending(record.task.uuid);
  log::Info(fmt::format("EventsOn StartDownloadTaskFile: 任务 {} 条目 {} 个 保存到 {}", log::TaskCode(record.task.uuid),
                        record.files ? record.files->size() : 0, record.savePath));
  log::Info("EventsOn StartDownloadTaskFile Other: " +
            DumpText(record.task.other ? ToJson(*record.task.other) : ojson(nullptr)));
  DownloadPlan plan = PlanDownload(record, local);
  log::Info(fmt::format("EventsOn StartDownloadTaskFile needChangeOwner: {}, needChangeMode: {}, needReplace: {}",
                        GoBool(plan.needChangeOwner), GoBool(plan.needChangeMode), GoBool(plan.needReplace)));
  if (plan.files.size() == 1) log::Info("EventsOn StartDownloadTaskFile file.Name: " + plan.files.front().entry.name);
  RunPlanned(events, request, plan, signal);
}

namespace {

// The save path is the user's choice; the folder under it comes from the service and is opened
// like any entry, without following a link. Not valid when it cannot be (logged; every entry
// then fails on its own).
safefs::UniqueFd OpenSaveFolder(const std::string& savePath, const DownloadPlan& plan) {
  Mkdir(savePath);
  auto base = safefs::OpenRoot(savePath);
  if (!base.ok()) {
    log::Error("创建目录失败: " + plan.saveDir + ": " + base.message());
    return {};
  }
  if (plan.folder.empty()) return std::move(base).value();
  auto sub = safefs::OpenDirBeneath(base->get(), {plan.folder}, true);
  if (!sub.ok()) {
    log::Error("创建目录失败: " + plan.saveDir + ": " + sub.message());
    return {};
  }
  return std::move(sub).value();
}

void AnnounceStart(EventSink& events, const DownloadTaskFileRequest& record, const DownloadPlan& plan) {
  DownloadRunStartedEvent start;
  start.taskUuid = record.task.uuid;
  start.savePath = plan.saveDir;
  start.totalFiles = record.files ? static_cast<int64_t>(record.files->size()) : 0;
  start.totalDirs = static_cast<int64_t>(plan.dirs.size());
  start.totalLinks = static_cast<int64_t>(plan.links.size());
  start.totalSize = record.task.fileSize;
  start.files = PlannedEntries(plan);
  start.status = "started";
  start.message = "下载任务已开始";
  events.Emit("start-download", ojson::array({EventRecord(start)}));
}

}  // namespace

// What one running download holds: its journal, the partial files it may continue, its tallies
// and the context its workers share (which points at the rest).
struct Downloader::Run {
  Run(const DownloaderOptions& opts, const DownloadRequest& request, const DownloadPlan& plan, safefs::UniqueFd folder)
      : journal(opts.journalDir, request.record.task.uuid, plan.saveDir),
        root(std::move(folder)),
        resumable(TakeResumable(opts, request, plan, journal)),
        pendingSigns(opts.digests ? opts.digests() : nullptr) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  DownloadJournal journal;
  safefs::UniqueFd root;
  // Files an earlier run of this download left half-done here are continued where they stopped.
  ResumableFiles resumable;
  DownloadTally tally;
  DirRegistry dirs;
  // The signs of the files written, kept in the digest cache a few hundred at a time.
  PendingSigns pendingSigns;
  ObjectsAskedAhead askedAhead;
  LinkJudge link;
  DownloadContext ctx;

 private:
  static std::vector<PartialFile> TakeResumable(const DownloaderOptions& opts, const DownloadRequest& request,
                                                const DownloadPlan& plan, DownloadJournal& journal) {
    const DownloadTaskFileRequest& record = request.record;
    // A download of one entry alone is continued as that entry, into the same place.
    const bool oneEntry = record.files && record.files->size() == 1 && plan.folder.empty() && !plan.topNames;
    journal.SetResumeDetails(record.savePath, ConflictPolicyText(request.policy), record.task.fileSize,
                             oneEntry ? record.files->front().name : "");
    return TakePartialFiles(opts.journalDir, request.record.task.uuid, plan.saveDir, journal);
  }
};

// The outcome of the three phases, and the directories left open for the failed entries.
struct Downloader::PhasesDone {
  PhaseOutcome dirs;
  PhaseOutcome links;
  PhaseOutcome files;
  std::vector<std::string> leftOpen;
  int64_t failed() const { return dirs.failed + links.failed + files.failed; }
  int64_t finished() const { return dirs.done + links.done + files.done; }
};

bool Downloader::Enter() {
  std::lock_guard<std::mutex> lock(activeMu_);
  if (stop_.stopped()) return false;
  ++active_;
  return true;
}

void Downloader::Leave() {
  std::lock_guard<std::mutex> lock(activeMu_);
  --active_;
  activeCv_.notify_all();
}

Downloader::PhasesDone Downloader::RunPhases(EventSink& events, const DownloadPlan& plan, Run& run) {
  const DownloadContext& ctx = run.ctx;
  PhasesDone done;
  done.dirs = createAllDir(plan.dirs, ctx);
  done.links = createAllLink(plan.links, ctx);
  // The second item names the download, so that the page marks this one alone.
  if (done.links.first) events.Emit("api-error", ApiErrorArgs(*done.links.first, ctx.taskUuid));
  done.files = createAllFile(plan.files, ctx);
  run.pendingSigns.Flush();  // before anyone hears of the end and verifies
  if (done.files.first) events.Emit("api-error", ApiErrorArgs(*done.files.first, ctx.taskUuid));
  // The folders of entries that failed stay writable for their retry: a read-only folder's mode
  // comes only once everything in it is there.
  std::set<std::string> leaveOpen;
  auto holdOpen = [&](const std::vector<PlannedEntry>& list, const std::vector<size_t>& failedIndex) {
    for (size_t i : failedIndex) {
      if (i >= list.size()) continue;
      const std::string key = NameKey(list[i].entry.name);
      for (size_t pos = key.find('/'); pos != std::string::npos; pos = key.find('/', pos + 1))
        leaveOpen.insert(key.substr(0, pos));
    }
  };
  holdOpen(plan.links, done.links.failedIndex);
  holdOpen(plan.files, done.files.failedIndex);
  done.leftOpen = finishAllDir(plan.dirs, ctx, leaveOpen);
  KeepDirsUnfinished(opts_.journalDir, ctx.taskUuid, plan.saveDir, done.leftOpen);
  return done;
}

void Downloader::DropCachedCopies(const DownloadPlan& plan) {
  for (const auto& [sign, uses] : plan.sharedShards) {
    (void)uses;
    // Only a digest ever named a cached copy; anything else is no file name of ours.
    if (!IsMd5Sign(sign)) continue;
    std::string path = JoinPath({opts_.cacheDir, sign});
    if (::unlink(path.c_str()) != 0)
      log::Debug(fmt::format("删除分片文件失败 {} err: remove {}: {}", sign, path, ErrnoText(errno)));
  }
}

void Downloader::KeepFailedForRetry(const DownloadRequest& request, const DownloadPlan& plan, const PhasesDone& done) {
  const std::string& uuid = request.record.task.uuid;
  std::lock_guard<std::mutex> lock(failedMu_);
  if (done.failed() == 0) {
    failed_.erase(uuid);
    return;
  }
  FailedEntries keep;
  keep.request = request;
  keep.plan = plan;
  keep.plan.dirs.clear();
  keep.plan.links.clear();
  keep.plan.files.clear();
  keep.plan.renamedDuplicates = 0;
  // The retry's request holds the entries as the service named them, in the order picked; its
  // plan the same entries as they are saved.
  const std::optional<std::vector<UploadTaskFile>>& sent = request.record.files;
  std::vector<UploadTaskFile> originals;
  auto pick = [&](const PlannedEntry& p, std::vector<PlannedEntry>& to) {
    to.push_back({p.entry, originals.size()});
    originals.push_back(sent && p.index < sent->size() ? (*sent)[p.index] : p.entry);
  };
  auto pickFailed = [&](const PhaseOutcome& o, const std::vector<PlannedEntry>& list, std::vector<PlannedEntry>& to) {
    for (size_t i : o.failedIndex)
      if (i < list.size()) pick(list[i], to);
  };
  pickFailed(done.dirs, plan.dirs, keep.plan.dirs);
  // Directories left open for the failed entries are finished by the retry.
  const std::set<std::string> open(done.leftOpen.begin(), done.leftOpen.end());
  const std::set<size_t> failedDirs(done.dirs.failedIndex.begin(), done.dirs.failedIndex.end());
  for (size_t i = 0; i < plan.dirs.size(); ++i)
    if (open.count(NameKey(plan.dirs[i].entry.name)) != 0 && failedDirs.count(i) == 0)
      pick(plan.dirs[i], keep.plan.dirs);
  pickFailed(done.links, plan.links, keep.plan.links);
  pickFailed(done.files, plan.files, keep.plan.files);
  keep.request.record.files = std::move(originals);
  failed_[uuid] = std::move(keep);
}

// The "download-completed" report.
ojson DownloadEnd(const DownloadTaskFileRequest& record, const DownloadPlan& plan, const Downloader::PhasesDone& done,
                  const DownloadTally& tally, TransferState state) {
  const bool cancelled = state == TransferState::Cancelled;
  const int64_t finished = done.finished();
  DownloadCompletedEvent end;
  end.taskUuid = record.task.uuid;
  end.savePath = plan.saveDir;
  end.totalFiles = record.files ? static_cast<int64_t>(record.files->size()) : 0;
  end.completedFiles =
      cancelled ? finished : static_cast<int64_t>(plan.dirs.size() + plan.links.size() + plan.files.size());
  end.finishedFiles = finished;
  end.failedFiles = done.failed();
  end.totalSize = record.task.fileSize;
  end.state = StateName(state);
  end.status = cancelled ? "cancelled" : "completed";
  end.message = cancelled ? fmt::format("下载已取消，已完成 {} 个文件", finished) : std::string("下载任务已完成");
  end.downloadTime = NowLocalYmdHms();
  end.modesRestored = tally.modesRestored.load();
  end.ownersRestored = tally.ownersRestored.load();
  end.keptBoth = tally.keptBoth.load();
  end.skippedExisting = tally.skippedExisting.load();
  end.specialBitsDropped = tally.specialBitsDropped.load();
  end.modesLeftOut = tally.modesLeftOut.load();
  end.existingDirsKept = tally.existingDirsKept.load();
  end.renamedDuplicates = plan.renamedDuplicates;
  return EventRecord(end);
}

void Downloader::RunPlanned(EventSink& events, const DownloadRequest& request, const DownloadPlan& plan,
                            const std::shared_ptr<TransferSignal>& signal) {
  const DownloadTaskFileRequest& record = request.record;
  const std::string& uuid = record.task.uuid;
  if (!Enter()) {
    downloads_.End(uuid, signal, TransferState::Cancelled, 0, 0);
    return;
  }
  struct LeaveOnExit {
    Downloader* d;
    ~LeaveOnExit() { d->Leave(); }
  } leave{this};

  safefs::UniqueFd folder = OpenSaveFolder(record.savePath, plan);
  AnnounceStart(events, record, plan);
  Run run(opts_, request, plan, std::move(folder));
  DownloadContext& ctx = run.ctx;
  ctx.journal = &run.journal;
  ctx.resume = &run.resumable;
  ctx.requester = &requester_;
  ctx.events = &events;
  ctx.taskUuid = uuid;
  ctx.saveDir = plan.saveDir;
  ctx.rootFd = run.root.valid() ? run.root.get() : -1;
  ctx.needChangeOwner = plan.needChangeOwner;
  ctx.needChangeMode = plan.needChangeMode;
  ctx.sharedShards = plan.sharedShards;
  ctx.cacheDir = opts_.cacheDir;
  ctx.stop = signal.get();
  int64_t fileBytes = 0;
  for (const PlannedEntry& f : plan.files) fileBytes += std::max<int64_t>(f.entry.size, 0);
  signal->SetTotalBytes(fileBytes);
  ctx.retryWait = opts_.retryWait;
  ctx.outages = std::make_shared<http::OutageGates>();
  ctx.workers = opts_.workers > 0 ? opts_.workers : DownloadWorkers(config_.Get());
  ctx.policy = request.policy;
  ctx.tally = &run.tally;
  ctx.dirs = &run.dirs;
  ctx.askedAhead = &run.askedAhead;
  ctx.link = &run.link;
  ctx.pendingSigns = &run.pendingSigns;
  // Directories that a killed download of this task made here are finished like our own.
  const std::vector<std::string> unfinished = TakeUnfinishedDirs(opts_.journalDir, uuid, plan.saveDir);
  run.dirs.AddCreated(unfinished);
  run.journal.AddDirs(unfinished);

  const PhasesDone done = RunPhases(events, plan, run);
  const int64_t failed = done.failed();
  const int64_t finished = done.finished();
  const bool cancelled = signal->stopped();
  DownloadTally& tally = run.tally;
  // From another kind of machine or account no recorded mode is applied: every directory and file
  // made is one whose mode was left out.
  if (!plan.needChangeMode) tally.modesLeftOut += done.dirs.done + done.files.done;
  DropCachedCopies(plan);
  // What failed is kept for a retry of those entries alone, before anyone hears of the end.
  if (!cancelled) KeepFailedForRetry(request, plan, done);
  const TransferState state = cancelled    ? TransferState::Cancelled
                              : failed > 0 ? TransferState::Failed
                                           : TransferState::Finished;
  downloads_.End(uuid, signal, state, finished, failed);
  if (cancelled) log::Info(fmt::format("下载已取消: {}，已完成 {} 个条目", log::TaskCode(uuid), finished));

  // What is kept for a continuation is on record before anyone hears of the end.
  run.journal.End();
  // Logged first: whoever hears the event may look for the line at once.
  log::Info("下载完成 保存到 " + record.savePath);
  events.Emit("download-completed", ojson::array({DownloadEnd(record, plan, done, run.tally, state)}));
}

}  // namespace vt

namespace vt {

Result<TransferController::Answer> Downloader::PauseDownload(const std::string& uuid) { return downloads_.Pause(uuid); }
Result<TransferController::Answer> Downloader::ResumeDownload(const std::string& uuid) {
  return downloads_.Resume(uuid);
}
Result<TransferController::Answer> Downloader::CancelDownload(const std::string& uuid) {
  auto r = downloads_.Cancel(uuid);
  if (r.ok()) log::Info("取消下载: " + log::TaskCode(uuid) + ": " + r->message);
  return r;
}

StartDownloadTaskResponse Downloader::RetryFailedDownload(EventSink& events, const std::string& uuid) {
  StartDownloadTaskResponse out;
  out.success = false;
  auto info = downloads_.Find(uuid);
  if (info && (info->state == TransferState::Running || info->state == TransferState::Paused)) {
    out.message = "该任务仍在下载中";
    return out;
  }
  FailedEntries again;
  {
    std::lock_guard<std::mutex> lock(failedMu_);
    auto it = failed_.find(uuid);
    if (it == failed_.end()) {
      out.message = "没有需要重试的失败文件";
      return out;
    }
    again = it->second;
  }
  const size_t count = again.request.record.files ? again.request.record.files->size() : 0;
  log::Info(fmt::format("重试失败的文件: {} ({} 个)", log::TaskCode(uuid), count));
  std::shared_ptr<TransferSignal> signal = downloads_.Begin(uuid, again.plan.saveDir);
  // The answer is read before the request moves into the worker.
  out.savePath = again.request.record.savePath;
  workers_.Spawn(
      [this, &events, again = std::move(again), signal] { RunPlanned(events, again.request, again.plan, signal); });
  out.success = true;
  out.message = fmt::format("正在重试 {} 个失败的文件", count);
  out.downloadId = NewDownloadId();
  out.taskUuid = uuid;
  out.fileName = "任务_" + uuid;
  return out;
}

}  // namespace vt
