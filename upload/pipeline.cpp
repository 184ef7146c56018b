#include "upload/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/http_common.h"
#include "api/json_util.h"
#include "api/side_thread.h"
#include "base/log.h"
#include "transfer/go_format.h"
#include "transfer/progress.h"
#include "transfer/shard_size.h"
#include "upload/task_file.h"
#include "upload/upload_journal.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/owner.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace vt::upload {

std::string RandomTaskCode() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(100000, 999999);
  return std::to_string(dist(rng));
}

std::string NewUploadJobId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("upload_{}", ns.count());
}

Result<nlohmann::json> StartUpload(EventSink& events, const nlohmann::json& args, const std::string& jobId) {
  log::Info("开始上传文件...");
  ReplaceProgressWriter();
  const nlohmann::json* m = args.is_array() && !args.empty() ? &args[0] : nullptr;
  if (m == nullptr || !m->is_object() || !m->contains("fileTree")) return vt::Error("缺少文件树数据");
  const nlohmann::json& value = (*m)["fileTree"];
  log::Info("接收到上传请求，文件树数据: " + gofmt::Value(value));
  FileTree tree;
  RecordFromJsonString(api::ToJsonString(value), tree);
  log::Info("接收到上传请求，文件树数据: " + gofmt::Record(tree));
  ojson eventArgs = ojson::array({ToJson(tree)});
  if (!jobId.empty()) eventArgs.push_back(ojson{{"job_id", jobId}});
  events.Emit("StartUpload", eventArgs);
  nlohmann::json answer{{"success", true}, {"message", "上传完成"}, {"uploadTime", NowLocalYmdHms()}};
  if (!jobId.empty()) answer["job_id"] = jobId;
  return answer;
}

std::string ResumedTaskOf(const nlohmann::json& args) {
  if (!args.is_array() || args.size() < 2 || !args[1].is_object()) return "";
  auto it = args[1].find("resume");
  return it != args[1].end() && it->is_string() ? it->get<std::string>() : "";
}

Result<nlohmann::json> ResumeUpload(EventSink& events, const std::string& journalDir, const std::string& taskUuid,
                                    const std::string& jobId) {
  auto u = FindInterruptedUpload(journalDir, taskUuid);
  if (!u) return vt::Error("没有可继续的上传: " + taskUuid);
  log::Info(fmt::format("继续上传: 任务 {}，已完成 {}/{} 个文件", log::TaskCode(taskUuid), u->done.size(), u->files));
  ReplaceProgressWriter();
  ojson eventArgs = ojson::array({ojson::parse(u->tree.dump())});
  ojson second{{"resume", taskUuid}};
  if (!jobId.empty()) second["job_id"] = jobId;
  eventArgs.push_back(second);
  events.Emit("StartUpload", eventArgs);
  nlohmann::json answer{{"success", true}, {"message", "继续上传"}, {"taskUuid", taskUuid}};
  if (!jobId.empty()) answer["job_id"] = jobId;
  return answer;
}

std::string UploadJobIdOf(const nlohmann::json& args) {
  if (!args.is_array() || args.size() < 2 || !args[1].is_object()) return "";
  auto it = args[1].find("job_id");
  return it != args[1].end() && it->is_string() ? it->get<std::string>() : "";
}

UploadOutcome RunUploadJob(const UploadEnv& jobEnv, const UploadSystemUserInfo& systemUserInfo,
                           const nlohmann::json& args) {
  // The job's workers share its outage gates: while one waits out an unreachable service or
  // storage, the others hold instead of spending their own retries.
  UploadEnv env = jobEnv;
  if (!env.outages) env.outages = std::make_shared<http::OutageGates>();
  UploadOutcome outcome;
  FileTree tree;
  if (args.is_array() && !args.empty() && args[0].is_object()) {
    if (std::string err = FromJson(args[0], tree); !err.empty()) log::Error("FromJsonString failed: " + err);
  } else {
    // Only StartUpload emits this event; anything else is not a tree and starts nothing.
    log::Error("StartUpload 事件参数不是文件树");
    outcome.failed = 1;
    return outcome;
  }
  const std::vector<UploadTaskFile> none;
  const std::vector<UploadTaskFile>& files = tree.uploadFiles ? *tree.uploadFiles : none;
  log::Info(fmt::format("StartUpload size: {}", files.size()));
  if (env.stop != nullptr) {
    int64_t bytes = 0;
    for (const UploadTaskFile& f : files) bytes += std::max<int64_t>(f.size, 0);
    env.stop->SetTotalBytes(bytes);
  }

  // A continued upload: the task is registered already; its record says which files are done.
  std::optional<InterruptedUpload> resumed;
  if (const std::string code = ResumedTaskOf(args); !code.empty()) {
    resumed = FindInterruptedUpload(env.journalDir, code);
    if (!resumed) {
      env.events->Emit("api-error", ApiErrorArgs(vt::Error("没有可继续的上传: " + code)));
      outcome.failed = static_cast<int64_t>(files.size());
      return outcome;
    }
  }

  // 2-3. Every entry: regular files, then directories, then links.
  UploadTask task;
  task.id = 0;
  task.dir = true;
  task.other = systemUserInfo;
  task.path = Join(tree.paths ? *tree.paths : std::vector<std::string>{}, ";");
  task.status = "processing";
  task.uuid = RandomTaskCode();
  task.fileCount = tree.totalCount;
  task.fileSize = tree.totalSize;
  std::vector<UploadTaskFile> entries;
  entries.reserve(files.size() + (tree.dirs ? tree.dirs->size() : 0) + (tree.links ? tree.links->size() : 0));
  entries.insert(entries.end(), files.begin(), files.end());
  if (tree.dirs) entries.insert(entries.end(), tree.dirs->begin(), tree.dirs->end());
  if (tree.links) entries.insert(entries.end(), tree.links->begin(), tree.links->end());
  if (!entries.empty()) task.taskFiles = std::move(entries);

  const std::vector<std::string> chosen = tree.paths ? *tree.paths : std::vector<std::string>{};
  auto unfinished = [&](UploadOutcome& o) {
    const UploadUnfinishedEvent info{.jobId = env.jobId,
                                     .state = o.cancelled ? "cancelled" : "failed",
                                     .reason = o.reason,
                                     .taskUuid = o.code,
                                     .taskId = o.taskId,
                                     .finished = o.finished,
                                     .failed = o.failed,
                                     .paths = chosen};
    log::Info(fmt::format("上传未完成: 任务 {}: {}", log::TaskCode(o.code), o.reason));
    env.events->Emit(kUploadUnfinishedEvent, ojson::array({EventRecord(info)}));
    return o;
  };

  // 4-5. Register the task (a continued upload's is registered).
  PrepareUploadResponse record;
  if (resumed) {
    record.uuid = resumed->taskUuid;
    record.id = resumed->taskId;
    record.storageId = resumed->storageId;
    log::Info(fmt::format("继续上传任务 ID: {}，已完成 {} 个文件", log::TaskCode(record.uuid), resumed->done.size()));
  } else {
    auto reply = env.requester->SendRequestStoppable("prepare_upload", api::ToJsonString(ToJson(task)), env.Retry());
    if (!reply.ok()) {
      env.events->Emit("api-error", ApiErrorArgs(reply.error()));
      outcome.failed = static_cast<int64_t>(files.size());
      outcome.cancelled = env.stopped();
      outcome.reason = outcome.cancelled ? kUploadCancelled : reply.message();
      return unfinished(outcome);
    }
    RecordFromJsonString(*reply, record);
    TakeShardSizes(*reply);
    log::Info("当前上传任务 ID: " + log::TaskCode(record.uuid));
  }
  task.taskFiles.reset();
  outcome.code = record.uuid;
  outcome.taskId = record.id;
  InterruptedUpload pending;
  pending.taskUuid = record.uuid;
  pending.taskId = record.id;
  pending.storageId = record.storageId;
  pending.paths = tree.paths ? *tree.paths : std::vector<std::string>{};
  pending.tree = args[0];
  pending.files = static_cast<int64_t>(files.size());
  pending.totalSize = tree.totalSize;
  if (resumed) pending.done = resumed->done;
  // Kept until the task is completed: a stop before that can be continued.
  UploadJournal journal(env.journalDir, pending);
  if (resumed && !journal.claimed()) {
    // Continued twice at once: the other run has it.
    env.events->Emit("api-error", ApiErrorArgs(vt::Error("该上传正在进行: " + record.uuid)));
    outcome.failed = static_cast<int64_t>(files.size());
    return outcome;
  }

  // 6. The workers (five unless the settings say otherwise) take the regular files in order from
  // one queue.
  std::atomic<size_t> next{0};
  std::atomic<int64_t> finished{0};
  std::atomic<int64_t> failed{0};
  std::mutex firstErrorMu;
  std::string firstError;
  auto account = [&](const Status& st, const std::string& name, const std::string& fullPath) {
    if (st.ok()) {
      journal.FileDone(fullPath);
      finished.fetch_add(1);
    } else if (env.stopped()) {
      log::Info("上传已取消: " + name);
    } else {
      failed.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(firstErrorMu);
        if (firstError.empty()) firstError = st.message();
      }
      env.events->Emit("api-error", ApiErrorArgs(st.error()));
    }
  };
  auto worker = [&]() {
    http::ReuseScope connections;  // one handle per worker, kept across its files
    WorkerAids aids;
    // An entry's last reports run while the next entries are read and sent: two at a time, so that
    // a worker whose entries take one round trip each is not held by reports that take two.
    SideThread ends[2];
    size_t lastEnd = 0;
    // Buffer 0 serves larger entries; a small one takes buffer 1 or 2, the one the entry being sent
    // does not hold, and is made ready (read, signed, asked about) while that one is sent.
    ShardBuffer buffers[3];
    struct Entry {
      UploadTaskFile e;
      UploadTaskFile before;
      PreparedFile f;
      Status prepared = Status::Ok();
      int buffer = 0;
    };
    // The next entry of the queue (those done before a continued upload are counted on the way).
    auto take = [&]() -> std::unique_ptr<Entry> {
      while (!env.stopped()) {  // a cancelled job takes no further file
        size_t i = next.fetch_add(1);
        if (i >= files.size()) break;
        auto x = std::make_unique<Entry>();
        x->e = files[i];
        if (pending.done.count(x->e.fullPath) > 0) {
          // Done before the upload was continued: the service holds it in this task.
          finished.fetch_add(1);
          env.CountSent(x->e.size);
          x->e.progress = x->e.size;
          x->e.status = "completed";
          x->e.percent = 100;
          EmitUploadProgress(env, x->e, nullptr);
          continue;
        }
        log::Info("开始上传文件: " + x->e.name);
        x->e.taskId = record.id;
        x->e.storageId = record.storageId;
        return x;
      }
      return nullptr;
    };
    auto prepare = [&](Entry& x) {
      x.before = x.e;
      x.prepared = PrepareFile(env, x.e, buffers[x.buffer], env.digests != nullptr, &aids, x.f);
    };
    auto small = [](const Entry& x) { return x.e.size <= kPreparedAheadUpTo; };
    std::unique_ptr<Entry> cur = take();
    if (cur) {
      cur->buffer = small(*cur) ? 1 : 0;
      prepare(*cur);
    }
    while (cur) {
      std::unique_ptr<Entry> following = take();
      std::future<void> followingReady;
      if (following && small(*following)) {
        following->buffer = cur->buffer == 1 ? 2 : 1;
        followingReady = aids.preparer.Start([&prepare, x = following.get()] { prepare(*x); });
      }
      std::function<Status()> rest;
      Status st = FinishTaskFile(env, cur->e, cur->before, buffers[cur->buffer], std::move(cur->prepared), cur->f,
                                 &rest, &aids);
      if (st.ok() && rest) {
        // The idle one, else the one handed the older reports.
        lastEnd = ends[lastEnd].Idle() ? lastEnd : 1 - lastEnd;
        ends[lastEnd].Hand([&account, rest = std::move(rest), name = cur->e.name, path = cur->e.fullPath] {
          account(rest(), name, path);
        });
      } else {
        account(st, cur->e.name, cur->e.fullPath);
      }
      cur = std::move(following);
      if (cur && followingReady.valid()) {
        followingReady.get();
      } else if (cur) {
        cur->buffer = 0;
        prepare(*cur);
      }
    }
    std::lock_guard<std::mutex> lock(aids.signsMu);
    if (env.digests != nullptr && !aids.signsToKeep.empty()) env.digests->StoreMany(aids.signsToKeep);
  };  // each worker's last reports are done before it ends
  {
    std::vector<std::jthread> workers;
    const int count = std::clamp(env.workers, 1, 32);
    workers.reserve(static_cast<size_t>(count));
    for (int w = 0; w < count; ++w) workers.emplace_back(worker);
  }  // joined here
  outcome.finished = finished.load();
  outcome.failed = failed.load();
  // A task that is not complete is never reported as completed: its code would lead a receiver to
  // a download that cannot succeed. It stays unfinished on the service (a later upload can
  // continue it; it expires otherwise), and the service hears so when it can be reached.
  auto leaveUnfinished = [&] {
    // One attempt, not waited for: a cancel or an outage must not hold the job's end.
    const http::TransferRetry once([](http::Millis) { return false; });
    auto sent = env.requester->SendRequestStoppable("task_unfinished",
                                                    api::ToJsonString(nlohmann::json{{"id", record.id}}), once);
    if (!sent.ok()) log::Warn("task_unfinished 未能送达: " + sent.message());
    return unfinished(outcome);
  };
  if (env.stopped()) {
    outcome.cancelled = true;
    outcome.reason = kUploadCancelled;
    log::Info(fmt::format("上传已取消: 任务 {}，已完成 {} 个文件", log::TaskCode(record.uuid), outcome.finished));
    return leaveUnfinished();
  }
  if (outcome.failed > 0) {
    outcome.reason = fmt::format("{} 个文件未能上传: {}", outcome.failed, firstError);
    return leaveUnfinished();
  }

  // 7-8. Every entry is complete: complete the task.
  auto completed = env.requester->SendRequestStoppable(
      "task_completed", api::ToJsonString(nlohmann::json{{"id", record.id}}), env.Retry());
  if (!completed.ok()) {
    env.events->Emit("api-error", ApiErrorArgs(completed.error()));
    outcome.reason = "完成任务失败: " + completed.message();
    return unfinished(outcome);
  }
  journal.Finish();
  outcome.completed = true;
  log::Info("任务 ID: " + log::TaskCode(record.uuid) + " 上传完成");
  env.events->Emit("task-completed", nlohmann::json::array({record.uuid}));
  return outcome;
}

}  // namespace vt::upload
