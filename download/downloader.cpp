#include "download/downloader.h"

#include <cerrno>
#include <chrono>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/constants.h"
#include "base/log.h"
#include "base/paths.h"
#include "download/download_journal.h"
#include "download/object_cache.h"
#include "download/safe_fs.h"
#include "download/task_queries.h"
#include "transfer/progress.h"
#include "utils/md5.h"
#include "utils/owner.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace vt {

using nlohmann::json;

namespace {

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Creates a directory and its missing parents with `mode`; the error reads like the system's
// ("mkdir /x/y: permission denied").
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error(fmt::format("mkdir {}: {}", path, ErrnoText(ENOTDIR)));
  }
  if (path.empty()) return Error(fmt::format("mkdir {}: {}", path, ErrnoText(ENOENT)));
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
      return Error(fmt::format("mkdir {}: {}", cur, ErrnoText(err)));
    }
  }
  return {};
}

// Makes sure a name from the service can serve as one folder name under the save path.
std::string FolderName(const std::string& lastElement, const std::string& uuid) {
  if (safefs::IsPlainName(lastElement)) return lastElement;
  std::string fallback = "任务_" + uuid;
  for (char& c : fallback) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fallback;
}

// Event payloads are built as JSON, in the order their keys are listed, and checked to be valid
// text (names come from the service).
ojson Clean(const ojson& j) { return ojson::parse(DumpText(j)); }

}  // namespace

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

std::string NewDownloadId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("download_{}", ns.count());
}

DownloadPlan PlanDownload(const DownloadTaskFileRequest& request, const UploadSystemUserInfo& local) {
  DownloadPlan plan;
  const PrepareUploadResponse& task = request.task;
  plan.sep = task.other.sep;
  if (plan.sep.empty()) {
    // Nothing recorded: a path from the root is a slash path, any other path a backslash one; with
    // no path either, the local separator.
    if (task.path.empty())
      plan.sep = std::string(1, kPathSeparator);
    else
      plan.sep = task.path.front() == '/' ? "/" : "\\";
  }
  const std::string localSep(1, kPathSeparator);
  plan.needReplace = plan.sep != localSep;
  plan.needChangeMode = task.other.osName == local.osName && task.other.uid == local.uid && task.other.gid == local.gid;
  plan.needChangeOwner = plan.needChangeMode && local.osName != "windows";

  const std::vector<UploadTaskFile> none;
  const std::vector<UploadTaskFile>& entries = request.files ? *request.files : none;
  for (const auto& e : entries) {
    if (!e.shard) continue;
    for (const auto& s : *e.shard) ++plan.sharedShards[s];
  }
  std::erase_if(plan.sharedShards, [](const auto& kv) { return kv.second < 2; });

  auto convert = [&](const std::string& s) { return plan.needReplace ? ReplaceAll(s, plan.sep, localSep) : s; };

  plan.saveDir = request.savePath;
  if (entries.size() >= 2) {
    plan.folder = FolderName(LastElement(convert(task.path), kPathSeparator), task.uuid);
    plan.saveDir = JoinPath({request.savePath, plan.folder});
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const UploadTaskFile& e = entries[i];
    UploadTaskFile copy = e;
    copy.name = convert(e.name);
    if (e.dir) {
      plan.dirs.push_back(std::move(copy));
      plan.dirIndex.push_back(i);
    } else if (e.link) {
      plan.links.push_back(std::move(copy));
      plan.linkIndex.push_back(i);
    } else {
      plan.files.push_back(std::move(copy));
      plan.fileIndex.push_back(i);
    }
  }
  if (plan.files.size() == 1) plan.files.front().name = LastElement(plan.files.front().name, kPathSeparator);
  return plan;
}

Downloader::Downloader(api::Requester& requester, ConfigStore& config, DownloaderOptions opts)
    : requester_(requester), config_(config), opts_(std::move(opts)) {
  if (opts_.cacheDir.empty()) opts_.cacheDir = Paths().downloadWorkDir;
  RemoveStaleCacheTemporaries(opts_.cacheDir);
  if (opts_.journalDir.empty())
    opts_.journalDir = DefaultJournalDir();
  else if (opts_.journalDir == "-")
    opts_.journalDir.clear();
}

Downloader::~Downloader() {
  {
    std::lock_guard<std::mutex> lock(activeMu_);
    stop_.Stop();
  }
  (void)downloads_.CancelAllAndWait(std::chrono::milliseconds(0));
  workers_.JoinAll();
  std::unique_lock<std::mutex> lock(activeMu_);
  activeCv_.wait(lock, [this] { return active_ == 0; });
}

std::string Downloader::DefaultDownloadPath() const {
  std::string p = config_.Read([](const AppConfig& c) { return c.defaultDownloadPath; });
  if (!p.empty()) return p;
  return JoinPath({GetHomeDir(), "Downloads", "Vantor"});
}

void Downloader::SetDefaultPath(const std::string& path) {
  config_.Update([&](AppConfig& c) { c.defaultDownloadPath = path; });
}

StartDownloadTaskResponse Downloader::StartDownloadTaskWithPath(EventSink& events, const std::string& uuid,
                                                                const std::string& savePath, bool setDefault,
                                                                ConflictPolicy policy) {
  log::Info(fmt::format("开始下载任务: {} 到路径: {}", uuid, savePath));
  StartDownloadTaskResponse fail;
  fail.success = false;

  TaskFilter tf;
  tf.uuid = uuid;
  tf.exactUuid = true;
  tf.pagination = {1, 1};
  auto tasks = GetTaskList(requester_, tf);
  if (!tasks.ok()) {
    fail.message = "获取任务信息失败: " + tasks.message();
    return fail;
  }
  if (!tasks->records || tasks->records->empty()) {
    fail.message = "未找到指定的任务";
    return fail;
  }
  // Every entry, not just the first page: a partial download reported as complete loses data.
  auto files = FetchAllTaskFiles(requester_, uuid);
  if (!files.ok()) {
    fail.message = "获取任务文件失败: " + files.message();
    return fail;
  }
  if (files->empty()) {
    fail.message = "任务中没有找到文件";
    return fail;
  }
  Status made = MkdirAll(savePath, 0755);
  if (!made.ok()) {
    fail.message = "创建保存目录失败: " + made.message();
    return fail;
  }
  if (setDefault) SetDefaultPath(savePath);

  std::string id = NewDownloadId();
  DownloadTaskFileRequest request;
  request.task = tasks->records->front();
  request.files = std::move(*files);
  request.savePath = savePath;
  request.setDefault = setDefault;

  const std::string fileName = "任务_" + uuid;
  ojson started;
  started["download_id"] = id;
  started["task_uuid"] = uuid;
  started["file_name"] = fileName;
  started["save_path"] = savePath;
  started["file_count"] = request.files->size();
  events.Emit("download-started", ojson::array({Clean(started)}));

  workers_.Spawn([this, &events, request = std::move(request), uuid, policy] {
    log::Info("开始异步下载任务: " + uuid);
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
  return StartDownloadTaskWithPath(events, uuid, DefaultDownloadPath(), false);
}

DownloadTaskFileResponse Downloader::StartDownloadTaskFile(EventSink& events, const DownloadTaskFileRequest& request,
                                                           ConflictPolicy policy) {
  ReplaceProgressWriter();
  // Counts, not the entries: a task may hold thousands, named by whoever uploaded it.
  log::Info(fmt::format("开始下载文件: {} 个条目 到 {}", request.files ? request.files->size() : 0, request.savePath));
  log::Info(fmt::format("StartDownloadTaskFile request: 任务 {} 保存到 {} 同名处理 {}", request.task.uuid,
                        request.savePath, ConflictPolicyText(policy)));
  if (request.setDefault) SetDefaultPath(request.savePath);

  ojson started;
  started["task_uuid"] = request.task.uuid;
  started["save_path"] = request.savePath;
  started["file_count"] = request.files ? request.files->size() : 0;
  started["total_size"] = request.task.fileSize;
  started["files"] = ListToJson(request.files);
  events.Emit("download-task-started", ojson::array({Clean(started)}));

  // Known to transfer control from now on, so that a cancel right after the start finds it.
  std::shared_ptr<TransferSignal> signal = downloads_.Begin(request.task.uuid, request.savePath);
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    pending_[request.task.uuid].push_back(signal);
  }
  workers_.Spawn([this, &events, request, signal, policy] {
    try {
      events.Emit("StartDownloadTaskFile", ojson::array({ToJson(request), ConflictPolicyText(policy)}));
      log::Info("下载任务已提交到处理器: " + request.task.uuid);
    } catch (const std::exception& ex) {
      {
        std::lock_guard<std::mutex> lock(pendingMu_);
        std::erase(pending_[request.task.uuid], signal);
      }
      downloads_.End(request.task.uuid, signal, TransferState::Failed, 0, 0);
      log::Error(std::string("下载任务异常结束: ") + ex.what());
      ojson failed;
      failed["task_uuid"] = request.task.uuid;
      failed["error"] = std::string("下载任务异常: ") + ex.what();
      try {
        events.Emit("download-task-failed", ojson::array({Clean(failed)}));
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
  return downloads_.Begin(uuid, "");
}

void Downloader::HandleDownload(EventSink& events, const DownloadTaskFileRequest& request,
                                const UploadSystemUserInfo& local, ConflictPolicy policy) {
  std::shared_ptr<TransferSignal> signal = TakePending(request.task.uuid);
  log::Info(fmt::format("EventsOn StartDownloadTaskFile: 任务 {} 条目 {} 个 保存到 {}", request.task.uuid,
                        request.files ? request.files->size() : 0, request.savePath));
  log::Info("EventsOn StartDownloadTaskFile Other: " + DumpText(ToJson(request.task.other)));
  DownloadPlan plan = PlanDownload(request, local);
  log::Info(fmt::format("EventsOn StartDownloadTaskFile needChangeOwner: {}, needChangeMode: {}, needReplace: {}",
                        GoBool(plan.needChangeOwner), GoBool(plan.needChangeMode), GoBool(plan.needReplace)));
  if (plan.files.size() == 1) log::Info("EventsOn StartDownloadTaskFile file.Name: " + plan.files.front().name);
  RunPlanned(events, request, plan, policy, signal);
}

void Downloader::RunPlanned(EventSink& events, const DownloadTaskFileRequest& request, const DownloadPlan& plan,
                            ConflictPolicy policy, const std::shared_ptr<TransferSignal>& signal) {
  const std::string& uuid = request.task.uuid;
  {
    std::lock_guard<std::mutex> lock(activeMu_);
    if (stop_.stopped()) {
      downloads_.End(uuid, signal, TransferState::Cancelled, 0, 0);
      return;
    }
    ++active_;
  }
  struct Leave {
    Downloader* d;
    ~Leave() {
      std::lock_guard<std::mutex> lock(d->activeMu_);
      --d->active_;
      d->activeCv_.notify_all();
    }
  } leave{this};

  // The save path is the user's choice; the folder under it comes from the service and is opened
  // like any entry, without following a link.
  Mkdir(request.savePath);
  safefs::UniqueFd root;
  {
    auto base = safefs::OpenRoot(request.savePath);
    if (!base.ok()) {
      log::Error("创建目录失败: " + plan.saveDir + ": " + base.error.Text());
    } else if (plan.folder.empty()) {
      root = std::move(base.value);
    } else {
      auto sub = safefs::OpenDirBeneath(base.value.get(), {plan.folder}, true);
      if (!sub.ok())
        log::Error("创建目录失败: " + plan.saveDir + ": " + sub.error.Text());
      else
        root = std::move(sub.value);
    }
  }

  const int64_t totalFiles = request.files ? static_cast<int64_t>(request.files->size()) : 0;
  ojson start;
  start["taskUuid"] = request.task.uuid;
  start["savePath"] = plan.saveDir;
  start["totalFiles"] = totalFiles;
  start["totalDirs"] = plan.dirs.size();
  start["totalLinks"] = plan.links.size();
  start["totalSize"] = request.task.fileSize;
  start["files"] = ListToJson(request.files);
  start["status"] = "started";
  start["message"] = "下载任务已开始";
  events.Emit("start-download", ojson::array({Clean(start)}));

  DownloadJournal journal(opts_.journalDir, uuid, plan.saveDir);
  journal.SetResumeDetails(request.savePath, ConflictPolicyText(policy), request.task.fileSize);
  // Files an earlier run of this download left half-done here are continued where they stopped.
  ResumableFiles resumable(TakePartialFiles(opts_.journalDir, uuid, plan.saveDir, journal));
  DownloadContext ctx;
  ctx.journal = &journal;
  ctx.resume = &resumable;
  ctx.requester = &requester_;
  ctx.events = &events;
  ctx.taskUuid = request.task.uuid;
  ctx.saveDir = plan.saveDir;
  ctx.rootFd = root.valid() ? root.get() : -1;
  ctx.needChangeOwner = plan.needChangeOwner;
  ctx.needChangeMode = plan.needChangeMode;
  ctx.sharedShards = plan.sharedShards;
  ctx.cacheDir = opts_.cacheDir;
  ctx.stop = signal.get();
  ctx.retryWait = opts_.retryWait;
  ctx.outages = std::make_shared<http::OutageGates>();
  ctx.workers = opts_.workers > 0 ? opts_.workers : DownloadWorkers(config_.Get());
  ctx.policy = policy;
  DownloadTally tally;
  DirRegistry dirRegistry;
  ctx.tally = &tally;
  ctx.dirs = &dirRegistry;
  // Directories that a killed download of this task made here are finished like our own.
  const std::vector<std::string> unfinished = TakeUnfinishedDirs(opts_.journalDir, uuid, plan.saveDir);
  dirRegistry.AddCreated(unfinished);
  journal.AddDirs(unfinished);

  PhaseOutcome dirs = createAllDir(plan.dirs, ctx);
  PhaseOutcome links = createAllLink(plan.links, ctx);
  // The second item names the download, so that the page marks this one alone.
  ojson whose;
  whose["taskUuid"] = request.task.uuid;
  if (links.first) events.Emit("api-error", ojson::array({Clean(ojson(links.first->message)), Clean(whose)}));
  PhaseOutcome files = createAllFile(plan.files, ctx);
  if (files.first) events.Emit("api-error", ojson::array({Clean(ojson(files.first->message)), Clean(whose)}));
  finishAllDir(plan.dirs, ctx);
  const int64_t failed = dirs.failed + links.failed + files.failed;
  const int64_t finished = dirs.done + links.done + files.done;
  const bool cancelled = signal->stopped();

  for (const auto& [sign, uses] : plan.sharedShards) {
    (void)uses;
    // Only a digest ever named a cached copy; anything else is no file name of ours.
    if (!IsMd5Sign(sign)) continue;
    std::string path = JoinPath({opts_.cacheDir, sign});
    if (::unlink(path.c_str()) != 0)
      log::Debug(fmt::format("删除分片文件失败 {} err: remove {}: {}", sign, path, ErrnoText(errno)));
  }

  // What failed is kept for a retry of those entries alone, before anyone hears of the end.
  {
    std::lock_guard<std::mutex> lock(failedMu_);
    if (failed > 0 && !cancelled) {
      FailedEntries keep;
      keep.request = request;
      keep.plan = plan;
      keep.plan.dirs.clear();
      keep.plan.links.clear();
      keep.plan.files.clear();
      keep.plan.dirIndex.clear();
      keep.plan.linkIndex.clear();
      keep.plan.fileIndex.clear();
      std::vector<UploadTaskFile> originals;
      auto pick = [&](const PhaseOutcome& o, const std::vector<UploadTaskFile>& list, const std::vector<size_t>& index,
                      std::vector<UploadTaskFile>& toList, std::vector<size_t>& toIndex) {
        for (size_t i : o.failedIndex) {
          if (i >= list.size() || i >= index.size()) continue;
          toList.push_back(list[i]);
          toIndex.push_back(originals.size());
          if (request.files && index[i] < request.files->size())
            originals.push_back((*request.files)[index[i]]);
          else
            originals.push_back(list[i]);
        }
      };
      pick(dirs, plan.dirs, plan.dirIndex, keep.plan.dirs, keep.plan.dirIndex);
      pick(links, plan.links, plan.linkIndex, keep.plan.links, keep.plan.linkIndex);
      pick(files, plan.files, plan.fileIndex, keep.plan.files, keep.plan.fileIndex);
      keep.request.files = std::move(originals);
      keep.policy = policy;
      failed_[uuid] = std::move(keep);
    } else if (!cancelled) {
      failed_.erase(uuid);
    }
  }
  const TransferState state = cancelled    ? TransferState::Cancelled
                              : failed > 0 ? TransferState::Failed
                                           : TransferState::Finished;
  downloads_.End(uuid, signal, state, finished, failed);
  if (cancelled) log::Info(fmt::format("下载已取消: {}，已完成 {} 个条目", uuid, finished));

  ojson done;
  done["taskUuid"] = request.task.uuid;
  done["savePath"] = plan.saveDir;
  done["totalFiles"] = totalFiles;
  done["completedFiles"] =
      cancelled ? finished : static_cast<int64_t>(plan.dirs.size() + plan.links.size() + plan.files.size());
  done["finishedFiles"] = finished;
  done["failedFiles"] = failed;
  done["totalSize"] = request.task.fileSize;
  done["state"] = StateName(state);
  done["status"] = cancelled ? "cancelled" : "completed";
  done["message"] = cancelled ? fmt::format("下载已取消，已完成 {} 个文件", finished) : std::string("下载任务已完成");
  done["downloadTime"] = NowLocalYmdHms();
  done["modes_restored"] = tally.modesRestored.load();
  done["owners_restored"] = tally.ownersRestored.load();
  done["kept_both"] = tally.keptBoth.load();
  done["skipped_existing"] = tally.skippedExisting.load();
  done["special_bits_dropped"] = tally.specialBitsDropped.load();
  done["modes_left_out"] = tally.modesLeftOut.load();
  done["existing_dirs_kept"] = tally.existingDirsKept.load();
  // What is kept for a continuation is on record before anyone hears of the end.
  journal.End();
  // Logged first: whoever hears the event may look for the line at once.
  log::Info("下载完成 保存到 " + request.savePath);
  events.Emit("download-completed", ojson::array({Clean(done)}));
}

}  // namespace vt

namespace vt {

Result<TransferController::Answer> Downloader::PauseDownload(const std::string& uuid) { return downloads_.Pause(uuid); }
Result<TransferController::Answer> Downloader::ResumeDownload(const std::string& uuid) {
  return downloads_.Resume(uuid);
}
Result<TransferController::Answer> Downloader::CancelDownload(const std::string& uuid) {
  auto r = downloads_.Cancel(uuid);
  if (r.ok()) log::Info("取消下载: " + uuid + ": " + r->message);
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
  const size_t count = again.request.files ? again.request.files->size() : 0;
  log::Info(fmt::format("重试失败的文件: {} ({} 个)", uuid, count));
  std::shared_ptr<TransferSignal> signal = downloads_.Begin(uuid, again.plan.saveDir);
  // The answer is read before the request moves into the worker.
  out.savePath = again.request.savePath;
  workers_.Spawn([this, &events, again = std::move(again), signal] {
    RunPlanned(events, again.request, again.plan, again.policy, signal);
  });
  out.success = true;
  out.message = fmt::format("正在重试 {} 个失败的文件", count);
  out.downloadId = NewDownloadId();
  out.taskUuid = uuid;
  out.fileName = "任务_" + uuid;
  return out;
}

}  // namespace vt
