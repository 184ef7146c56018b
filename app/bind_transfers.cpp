// Transfer control as bound methods: pause, resume, cancel and retry-failed of downloads by task
// code, cancel of upload jobs by job id, and the list of transfers; plus the upload jobs' side of
// the controller (a job is known from StartUpload's answer on, before its listener runs).
#include <algorithm>
#include <atomic>
#include <iterator>

#include <fmt/format.h>

#include "api/http_common.h"
#include "api/retry.h"
#include "app/app_services.h"
#include "base/log.h"
#include "base/paths.h"
#include "download/download_journal.h"
#include "upload/pipeline.h"
#include "upload/upload_journal.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

// Returns the first positional argument as non-empty text. A missing, non-text or empty argument
// gets the same error, with `what` naming the thing that is lacking. The size test has to stay
// ahead of `args[0]`, which must not be read on an empty array.
Result<std::string> IdArg(const json& args, const char* what) {
  if (!args.is_array() || args.empty() || !args[0].is_string() || args[0].get<std::string>().empty())
    return Error(fmt::format("缺少{}", what));
  return args[0].get<std::string>();
}

// Borrowed pointer, null until AttachDownload has run, so callers test it before use.
Downloader* DownloaderOf(App& app) { return app.services->downloader.get(); }

}  // namespace

// Opens the job in the controller and parks its signal in `pending` under the job id, where Take
// picks it up once the upload's listener starts. Both hold the same signal, so a cancel that comes
// in between reaches the later job.
std::shared_ptr<TransferSignal> UploadJobs::Register(const std::string& jobId, const std::string& label) {
  auto signal = controller.Begin(jobId, label);
  std::lock_guard<std::mutex> lock(mu);
  pending[jobId] = signal;
  return signal;
}

// Hands out a parked signal once: the entry is erased with it, so `pending` holds just the jobs
// whose listener has not started.
std::shared_ptr<TransferSignal> UploadJobs::Take(const std::string& jobId) {
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = pending.find(jobId);
    if (it != pending.end()) {
      auto signal = it->second;
      pending.erase(it);
      return signal;
    }
  }
  // A job nobody registered, such as one whose event carried no job id, is opened here without a
  // label. The lock is already released, so the controller is not called while `mu` is held.
  return controller.Begin(jobId, "");
}

namespace {
// "retry_budget_seconds", read with the stall keys at start.
std::atomic<int64_t> retryBudgetMs{http::RetryPolicy{}.budget.count()};
// "resume_keep_days": how long what an interrupted transfer left is kept for continuing it.
constexpr long kDefaultResumeKeepDays = 7;
// Written by ApplyTransferSettings and read by ExpireKeptTransfers; until the first write the
// default of 7 days applies.
std::atomic<long> resumeKeepDays{kDefaultResumeKeepDays};

// A limit the user may set in the settings: kept when set and within lo..hi, else said and left.
void ReadLimit(const std::optional<int64_t>& set, const char* key, long& out, long lo, long hi) {
  // `out` comes in holding the default, so returning early keeps it.
  if (!set) return;
  // Both ends are allowed: with 1 to 3600, a value of 3600 is taken, while 0 and 3601 are logged
  // and leave `out` as it was.
  if (*set < lo || *set > hi) {
    log::Error(fmt::format("设置 {} 无效 (应为 {} 到 {} 的整数)，使用默认值 {}", key, lo, hi, out));
    return;
  }
  // The range check comes first, so the value is known to fit a long.
  out = static_cast<long>(*set);
}
}  // namespace

// Starts each limit from its default, lets the settings override it through ReadLimit, then
// publishes the results to the HTTP layer and to the two atomics above.
void ApplyTransferSettings(App& app) {
  http::StallLimits limits;
  long keepDays = kDefaultResumeKeepDays;
  long budgetSeconds =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(http::RetryPolicy{}.budget).count());
  // Completing a very large file makes the service digest all of it before it answers.
  limits.serviceCallSeconds = 600;
  // One copy for all five reads, so a save in between cannot mix old and new values.
  const AppConfig c = app.config.Get();
  ReadLimit(c.stallBytesPerSecond, "stall_bytes_per_second", limits.bytesPerSecond, 1, 1L << 30);
  ReadLimit(c.stallSeconds, "stall_seconds", limits.seconds, 1, 3600);
  ReadLimit(c.serviceCallTimeoutSeconds, "service_call_timeout_seconds", limits.serviceCallSeconds, 5, 86400);
  ReadLimit(c.retryBudgetSeconds, "retry_budget_seconds", budgetSeconds, 1, 86400);
  ReadLimit(c.resumeKeepDays, "resume_keep_days", keepDays, 1, 3650);
  resumeKeepDays = keepDays;
  http::SetStallLimits(limits);
  // Must be stored before ApplyRetrySettings, which reads it back. Seconds become milliseconds, so
  // 120 is kept as 120000.
  retryBudgetMs = int64_t{budgetSeconds} * 1000;
  ApplyRetrySettings(app);
}

// Also called after the page saves its settings. The number of retries is read from the
// configuration now, while the budget is the one ApplyTransferSettings last stored, so a changed
// budget waits for that function to run again.
void ApplyRetrySettings(App& app) {
  http::RetryPolicy policy;
  policy.maxRetries = static_cast<int>(app.config.Read([](const AppConfig& c) { return c.maxRetries; }));
  policy.budget = std::chrono::milliseconds(retryBudgetMs.load());
  http::SetRetryPolicy(policy);
}

void CleanUpInterruptedDownloads() {
  int n = CleanUpAfterEarlierRuns(DefaultJournalDir(), Paths().downloadWorkDir);
  if (n > 0) log::Info(fmt::format("清理了上次中断的下载留下的 {} 个临时文件", n));
}

void ExpireKeptTransfers() {
  // Days to seconds: the default 7 gives 604800. The settings must have been applied before this
  // for the user's own value to count.
  const int64_t maxAge = int64_t{resumeKeepDays.load()} * 86400;
  int files = ExpireInterruptedDownloads(DefaultJournalDir(), maxAge);
  int uploads = upload::ExpireInterruptedUploads(upload::DefaultUploadJournalDir(), maxAge);
  if (files > 0 || uploads > 0)
    log::Info(fmt::format("清理了保留超过 {} 天的 {} 个中断下载文件和 {} 个中断上传记录", resumeKeepDays.load(), files,
                          uploads));
}

// Runs one upload job from start to end on the calling thread and closes its controller entry with
// the outcome.
void onStartUpload(App& app, const json& args) {
  if (app.services->requester == nullptr || app.ctx == nullptr) {
    log::Error("StartUpload 无法开始: 服务尚未就绪");
    return;
  }
  std::string jobId = upload::UploadJobIdOf(args);
  if (jobId.empty()) jobId = upload::NewUploadJobId();
  // Gets the signal parked by StartUploadJob or ResumeUpload, so a cancel sent before this point
  // still counts.
  std::shared_ptr<TransferSignal> signal = app.services->uploads.Take(jobId);
  upload::UploadEnv env;
  env.requester = app.services->requester;
  env.events = app.ctx;
  env.jobId = jobId;
  // A plain pointer: the local `signal` keeps the object alive until RunUploadJob has returned.
  env.stop = signal.get();
  env.workers = UploadWorkers(app.config.Get());
  env.digests = &ProcessDigestCache();
  env.journalDir = upload::DefaultUploadJournalDir();
  upload::UploadOutcome out = upload::RunUploadJob(env, app.systemUserInfo, args);
  // Cancelled is tested first, so an outcome with both flags set is reported as cancelled.
  TransferState state = out.cancelled   ? TransferState::Cancelled
                        : out.completed ? TransferState::Finished
                                        : TransferState::Failed;
  app.services->uploads.controller.End(jobId, signal, state, out.finished, out.failed);
}

// Registers the job before StartUpload is called, so that its listener finds the signal and the
// page can cancel by job id as soon as it has the answer.
Result<json> StartUploadJob(App& app, const json& args) {
  if (app.ctx == nullptr) return Error("窗口尚未就绪");
  const std::string jobId = upload::NewUploadJobId();
  auto signal = app.services->uploads.Register(jobId, "");
  auto answer = upload::StartUpload(*app.ctx, args, jobId);
  // On a refusal, Take removes the parked signal, which would otherwise stay in `pending`, and End
  // closes the controller entry as failed. Both are needed, as Register filled both places.
  if (!answer.ok()) {
    (void)app.services->uploads.Take(jobId);
    app.services->uploads.controller.End(jobId, signal, TransferState::Failed, 0, 0);
  }
  return answer;
}

// Cancels downloads and uploads and waits up to `limit` for them together. Returns true when both
// kinds report that they have stopped.
bool CancelAllTransfers(App& app, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = true;
  // Both kinds are told first, then waited for together.
  if (Downloader* d = DownloaderOf(app)) ok = d->CancelAllAndWait(std::chrono::milliseconds(0)) && ok;
  // The call stands left of `&&` on purpose: with `ok` first, a download still running would keep
  // the uploads from being told to stop.
  ok = app.services->uploads.controller.CancelAllAndWait(std::chrono::milliseconds(0)) && ok;
  if (ok) return true;
  // What remains of the shared limit, not below zero. With a limit of 5000 ms and 3000 ms spent on
  // downloads, uploads get 2000 ms.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  // A fresh flag, because `ok` is false here merely since something had not stopped at the first,
  // zero-length wait.
  bool done = true;
  if (Downloader* d = DownloaderOf(app)) done = d->CancelAllAndWait(left()) && done;
  done = app.services->uploads.controller.CancelAllAndWait(left()) && done;
  return done;
}

namespace {

// "下载 2 GB（已收到 1.5 GB）" of the unfinished transfers of one kind; "" when there are none.
// `anyMoved` becomes true when some bytes of them were moved.
std::string UnfinishedText(const std::vector<TransferController::Info>& list, const char* verb, const char* noun,
                           const char* moved, bool& anyMoved) {
  int64_t count = 0;
  int64_t done = 0;
  int64_t total = 0;
  for (const auto& i : list) {
    // Paused transfers count too, as closing also ends them; finished, failed and cancelled ones
    // do not.
    if (i.state != TransferState::Running && i.state != TransferState::Paused) continue;
    ++count;
    done += i.doneBytes;
    total += i.totalBytes;
  }
  if (count == 0) return {};
  // An upload whose files are not yet counted has no size to name.
  if (total <= 0) return fmt::format("进行 {} 个{}", count, noun);
  std::string text = count == 1 ? fmt::format("{} {}", verb, ShortFileSize(total))
                                : fmt::format("{} {} 个任务共 {}", verb, count, ShortFileSize(total));
  if (done > 0) text += fmt::format("（{} {}）", moved, ShortFileSize(done));
  // Adds to the caller's flag rather than setting it, so the call for uploads does not erase what
  // the call for downloads found.
  anyMoved = anyMoved || done > 0;
  return text;
}

}  // namespace

// Builds the question asked before closing; an empty text means nothing is unfinished and there is
// nothing to ask.
std::string App::CloseQuestion() {
  if (services == nullptr) return {};
  const Downloader* d = services->downloader.get();
  bool moved = false;
  const std::string downloads = d ? UnfinishedText(d->ListDownloads(), "下载", "下载", "已收到", moved) : std::string();
  const std::string uploads = UnfinishedText(services->uploads.controller.List(), "上传", "上传", "已发送", moved);
  if (downloads.empty() && uploads.empty()) return {};
  std::string what = downloads;
  // Joins the two parts with "和" when both exist, as in "下载 2 GB和上传 1 GB"; with uploads alone
  // there is no joining word.
  if (!uploads.empty()) what += (what.empty() ? "" : "和") + uploads;
  // A close stops without cancelling: finished files and kept partial ones stay for a later run.
  return fmt::format("正在{}，退出将停止传输。\n\n{}确定退出吗？", what,
                     moved ? "已完成的部分会保留，之后可以接着传输。" : "");
}

void BindTransfers(App& app, shell::BindingTable& table) {
  using Steer = Result<TransferController::Answer> (Downloader::*)(const std::string&);
  // Makes the handler shared by pause, resume and cancel, which differ in the Downloader method
  // called and the verb in the error. `steer` and `verb` are captured by value because they are
  // gone once this lambda returns; `app` is held by reference and must outlive the table.
  auto download = [&app](Steer steer, const char* verb) {
    return [&app, steer, verb](const json& args) -> Result<ojson> {
      auto id = IdArg(args, "任务编号");
      if (!id) return id.error();
      Downloader* d = DownloaderOf(app);
      if (d == nullptr) return Error("下载服务尚未就绪");
      auto answer = (d->*steer)(*id);
      if (!answer) return answer.error().WithLead(fmt::format("{}下载失败: ", verb));
      return ToJson(*answer);
    };
  };
  table["PauseDownload"] = download(&Downloader::PauseDownload, "暂停");
  table["ResumeDownload"] = download(&Downloader::ResumeDownload, "继续");
  table["CancelDownload"] = download(&Downloader::CancelDownload, "取消");
  table["RetryFailedDownload"] = [&app](const json& args) -> Result<ojson> {
    auto id = IdArg(args, "任务编号");
    if (!id) return id.error();
    Downloader* d = DownloaderOf(app);
    // The retry is also handed the window context, so that must exist as well as the downloader.
    if (d == nullptr || app.ctx == nullptr) return Error("下载服务尚未就绪");
    return ToJson(d->RetryFailedDownload(*app.ctx, *id));
  };
  // Downloads that stopped midway, for the page to offer 继续 (the same download again) and 取消.
  table["ListInterruptedDownloads"] = [&app](const json&) -> Result<ojson> {
    ojson list = ojson::array();
    Downloader* d = DownloaderOf(app);
    // Before the downloader exists the list is empty rather than an error.
    if (d == nullptr) return list;
    for (const InterruptedDownload& i : d->ListInterrupted()) {
      ojson row;
      row["taskUuid"] = i.taskUuid;
      row["saveDir"] = i.saveDir;
      row["savePath"] = i.savePath;
      row["policy"] = i.policy;
      row["entry"] = i.entry;
      row["files"] = i.files.size();
      row["keptBytes"] = i.keptBytes;
      row["totalSize"] = i.totalSize;
      // File names on Linux may hold bytes that are not UTF-8, on which a strict dump throws.
      // Dumping with replacement and parsing back yields a row that can be serialised later; such
      // a path then shows replacement characters instead of its real bytes.
      list.push_back(ojson::parse(ojson(row).dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    return list;
  };
  table["DiscardInterruptedDownload"] = [&app](const json& args) -> Result<ojson> {
    auto id = IdArg(args, "任务编号");
    if (!id) return id.error();
    // The task code alone is not enough: the save folder is passed along with it to pick the kept
    // download.
    if (!args.is_array() || args.size() < 2 || !args[1].is_string()) return Error("缺少保存目录");
    Downloader* d = DownloaderOf(app);
    if (d == nullptr) return Error("下载服务尚未就绪");
    ojson out;
    out["removed"] = d->DiscardInterrupted(*id, args[1].get<std::string>());
    return out;
  };
  // Uploads whose task was registered but not completed, for 继续 (the same task, the same code)
  // and 放弃.
  table["ListInterruptedUploads"] = [](const json&) -> Result<ojson> {
    ojson list = ojson::array();
    for (const auto& u : upload::ListInterruptedUploads(upload::DefaultUploadJournalDir())) {
      ojson row;
      row["taskUuid"] = u.taskUuid;
      row["paths"] = u.paths;
      row["files"] = u.files;
      row["doneFiles"] = u.done.size();
      row["totalSize"] = u.totalSize;
      // The tree as registered: the page shows the continued upload's rows from it.
      row["fileTree"] = ojson::parse(u.tree.dump(-1, ' ', false, json::error_handler_t::replace));
      // Cleans the whole row in the same way, since `paths` may hold raw bytes too.
      list.push_back(ojson::parse(row.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    return list;
  };
  // Follows the same steps as StartUploadJob under a new job id, but takes the upload from the
  // journal and labels the job with its task code.
  table["ResumeUpload"] = [&app](const json& args) -> Result<json> {
    auto id = IdArg(args, "任务编号");
    if (!id) return id.error();
    if (app.ctx == nullptr) return Error("窗口尚未就绪");
    const std::string jobId = upload::NewUploadJobId();
    auto signal = app.services->uploads.Register(jobId, *id);
    auto answer = upload::ResumeUpload(*app.ctx, upload::DefaultUploadJournalDir(), *id, jobId);
    // The same unwinding as in StartUploadJob: the parked signal first, then the controller entry.
    if (!answer.ok()) {
      (void)app.services->uploads.Take(jobId);
      app.services->uploads.controller.End(jobId, signal, TransferState::Failed, 0, 0);
    }
    return answer;
  };
  table["DiscardInterruptedUpload"] = [](const json& args) -> Result<json> {
    auto id = IdArg(args, "任务编号");
    if (!id) return id.error();
    return json{{"discarded", upload::DiscardInterruptedUpload(upload::DefaultUploadJournalDir(), *id)}};
  };
  // Takes the upload's job id, not a task code as the download methods do, because uploads are
  // registered in the controller by job id.
  table["CancelUpload"] = [&app](const json& args) -> Result<ojson> {
    auto id = IdArg(args, "上传任务编号");
    if (!id) return id.error();
    auto answer = app.services->uploads.controller.Cancel(*id);
    if (!answer) return answer.error().WithLead("取消上传失败: ");
    log::Info("取消上传: " + *id + ": " + answer->message);
    return ToJson(*answer);
  };
  // Downloads come first, then uploads, in one array; without a downloader the uploads are still
  // listed.
  table["ListTransfers"] = [&app](const json&) -> Result<ojson> {
    ojson list = ojson::array();
    if (Downloader* d = DownloaderOf(app))
      for (const auto& info : d->ListDownloads()) list.push_back(ToJson(info));
    for (const auto& info : app.services->uploads.controller.List()) list.push_back(ToJson(info));
    return list;
  };
}

}  // namespace vt
