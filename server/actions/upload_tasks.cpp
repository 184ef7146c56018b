// Upload actions on tasks and their entries: a new task with its entry list, one entry's
// preparation (an instant upload when the caller sent the same content before), and the task's
// end.
#include <cstdint>
#include <vector>

#include "server/actions/payload.h"
#include "server/actions/service.h"
#include "server/actions/service_util.h"
#include "server/common/crypto.h"
#include "transfer/shard_size.h"
#include "utils/md5.h"

namespace vt::server {

using nlohmann::json;

namespace {

// The client sends at most 5,000 regular files per task; directories and links come on top.
constexpr int64_t kMaxFilesPerTask = 6000;
constexpr size_t kMaxEntriesPerTask = 12000;
// The cross-process lock taken while a task code is chosen and recorded.
constexpr int64_t kTaskCodeLock = 1901;

// The ten text keys of the uploader's description.
constexpr const char* kSystemInfoKeys[] = {"sep", "os_name",  "arch",     "name",   "uid",
                                           "gid", "username", "home_dir", "source", "version"};

// Reads one entry of "prepare_upload" strictly (the same record as the later entry calls send).
// Returns "" or the problem.
std::string ReadNewEntry(const json& e, size_t index, EntryKeys& out) {
  const std::string what = "task_files[" + std::to_string(index) + "]";
  if (std::string problem = ReadEntryKeys(e, what, out); !problem.empty()) return problem;
  if (out.id != 0) return what + ": \"id\" must be 0 (the service assigns it)";
  if (int(out.dir) + int(out.file) + int(out.link) != 1)
    return what + ": exactly one of dir, file and link must be true";
  if (out.mode < 0 || out.mode > 0xFFFFFFFFLL) return what + ": \"mode\" must be a 32-bit mode word";
  const auto m = static_cast<uint32_t>(out.mode);
  if (out.dir && !(m & mode::kDir)) return what + ": a directory's mode must have the directory bit";
  if (out.link && !(m & mode::kSymlink)) return what + ": a link's mode must have the link bit";
  if (out.file && (m & mode::kTypeMask)) return what + ": a regular file's mode must have no type bits";
  if (!IsSafeRelativeName(out.name))
    return what +
           ": \"name\" must be a relative path without \"..\", of at most 4096 bytes, 256 levels and 255 "
           "bytes a level";
  if (out.fullPath.empty()) return what + ": \"full_path\" must not be empty";
  if (out.size < 0) return what + ": \"size\" must not be negative";
  if (out.shard && !out.shard->empty()) return what + ": \"shard\" must be empty before the upload";
  if (out.link) {
    if (!out.other || !out.other->contains("target") || !(*out.other)["target"].is_string()) {
      return what + ": a link needs \"other\" with a text \"target\"";
    }
    for (const auto& [k, v] : out.other->items()) {
      if (!v.is_string() || v.get_ref<const std::string&>().find('\0') != std::string::npos)
        return what + ": \"other\" must hold only texts without U+0000";
    }
  } else if (out.other) {
    // A directory or regular file may carry its modification time, nothing else.
    const json& o = *out.other;
    const bool seconds = o.is_object() && o.contains("mtime") && o["mtime"].is_number_integer();
    const bool nanos = o.is_object() && o.contains("mtime_nsec");
    const bool nanosOk = !nanos || (o["mtime_nsec"].is_number_integer() && o["mtime_nsec"].get<int64_t>() >= 0 &&
                                    o["mtime_nsec"].get<int64_t>() < 1000000000);
    if (!seconds || !nanosOk || o.size() != (nanos ? 2u : 1u))
      return what + ": \"other\" of a directory or regular file is null or {\"mtime\", \"mtime_nsec\"}";
  }
  if (out.file) {
    if (out.status != "processing") return what + ": a regular file is proposed with status \"processing\"";
    if (!out.sign.empty() && !IsMd5Sign(out.sign)) return what + ": \"sign\" must be empty or 32 lower-case hex digits";
  } else {
    if (out.status != "completed") return what + ": a directory or link is proposed with status \"completed\"";
    if (out.sign != Md5Hex(out.name)) return what + ": \"sign\" must be the MD5 of the name";
  }
  return {};
}

}  // namespace

// The code is drawn here, whatever the client proposed: kept proposals would tell which codes
// are taken (a free one is kept, a taken one replaced), a sweep of every code without a single
// miss at the lookup limits.
Result<std::string> Service::AllocateTaskCode() {
  for (int i = 0; i < 1000; ++i) {
    auto n = RandomInRange(100000, 999999);
    if (!n) return n.error();
    std::string code = std::to_string(*n);
    auto st = db_.Prepare("SELECT 1 FROM tasks WHERE uuid = ?");
    if (!st) return st.error();
    st->Bind(code);
    const bool taken = st->Step();
    if (!taken && !st->error().empty()) return Error(st->error());
    if (!taken) return code;
  }
  return Error("no free task code");
}

ApiReply Service::PrepareUpload(const Caller& c, const json& data) {
  Fields f(data, "prepare_upload");
  int64_t id = f.Int("id");
  bool dir = f.Bool("dir");
  auto other = f.ObjectOrNull("other");
  std::string path = f.Text("path");
  std::string status = f.Text("status");
  std::string uuid = f.Text("uuid");
  int64_t fileCount = f.Int("file_count");
  int64_t fileSize = f.Int("file_size");
  f.ListOrNull("task_files");
  if (!f.ok()) return Bad(f.error());
  if (id != 0) return Bad("\"id\" must be 0 (the service assigns it)");
  if (!other) return Bad("\"other\" must describe the uploading machine");
  for (const char* k : kSystemInfoKeys) {
    if (!other->contains(k) || !(*other)[k].is_string())
      return Bad(std::string("\"other\" needs a text \"") + k + "\"");
    if ((*other)[k].get_ref<const std::string&>().find('\0') != std::string::npos)
      return Bad(std::string("\"other\" \"") + k + "\" must not hold U+0000");
  }
  if (path.empty()) return Bad("\"path\" must not be empty");
  if (status != "processing") return Bad("a new task has status \"processing\"");
  if (!IsSixDigitCode(uuid)) return Bad("\"uuid\" must be six digits, 100000 to 999999");

  std::vector<EntryKeys> entries;
  const json& list = data["task_files"];
  if (list.is_array() && list.size() > kMaxEntriesPerTask) {
    return Bad("a task lists at most " + std::to_string(kMaxEntriesPerTask) + " entries");
  }
  if (list.is_array()) {
    entries.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto e = ReadNewEntry(list[i], i, entries[i]); !e.empty()) return Bad(e);
    }
  }
  int64_t files = 0, total = 0;
  for (const auto& e : entries) {
    files += e.file ? 1 : 0;
    if (files > kMaxFilesPerTask) return Bad("a task holds at most " + std::to_string(kMaxFilesPerTask) + " files");
    if (total > INT64_MAX - e.size) return Bad("sizes overflow");
    total += e.size;
  }
  if (files != fileCount) {
    return Bad("\"file_count\" is " + std::to_string(fileCount) + " but the task lists " + std::to_string(files) +
               " regular files");
  }
  if (total != fileSize) {
    return Bad("\"file_size\" is " + std::to_string(fileSize) + " but the entries add up to " + std::to_string(total));
  }

  UploadSystemUserInfo info;
  FromJson(*other, info);
  const std::string otherText = ToJson(info).dump();
  const int64_t now = Now();
  // Until it completes, a task lives a day past its upload's last activity.
  const int64_t expireAt = UnfinishedExpiry(now, now);

  std::lock_guard lock(mu_);
  if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return Internal(s.message());
  auto rollback = [&](ApiReply r) {
    (void)db_.Exec("ROLLBACK");
    return r;
  };
  // Codes are drawn until a free one comes: one service process at a time does that.
  if (auto s = db_.LockAcrossProcesses(kTaskCodeLock); !s) return rollback(Internal(s.message()));
  auto code = AllocateTaskCode();
  if (!code) return rollback(Internal(code.message()));
  auto ins = db_.Prepare(
      "INSERT INTO tasks(uuid, user_id, path, dir, status, other, file_count, file_size, storage_id, expire_at, "
      "created_at, updated_at) VALUES(?, ?, ?, ?, 'processing', ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return rollback(Internal(ins.message()));
  ins->Bind(*code, c.userId, path, dir, otherText, fileCount, fileSize, opt_.storageId, expireAt, now, now);
  if (auto s = ins->Run(); !s) return rollback(Internal(s.message()));
  const int64_t taskId = db_.LastInsertId();

  // Many entries to a statement: a task of thousands of files costs a few dozen round trips.
  for (size_t done = 0; done < entries.size();) {
    const size_t rows = RowsPerStatement(entries.size() - done);
    const std::string sql =
        "INSERT INTO task_files(task_id, full_path, dir, file, link, gid, uid, mode, name, other, shard, sign, size, "
        "status, storage_id, created_at, updated_at) VALUES" +
        ParameterRows(rows, "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?)");
    auto insE = db_.Prepare(sql.c_str());
    if (!insE) return rollback(Internal(insE.message()));
    for (size_t i = done; i < done + rows; ++i) {
      const EntryKeys& e = entries[i];
      std::optional<std::string> otherJson;
      if (e.other) otherJson = e.other->dump();
      // A file's sign is settled when its upload starts.
      insE->BindFrom(static_cast<int>((i - done) * 16), taskId, e.fullPath, e.dir, e.file, e.link, e.gid, e.uid, e.mode,
                     e.name, otherJson, e.file ? std::string() : e.sign, e.size, e.file ? "processing" : "completed",
                     opt_.storageId, now, now);
    }
    if (auto s = insE->Run(); !s) return rollback(Internal(s.message()));
    done += rows;
  }
  if (auto s = db_.Exec("COMMIT"); !s) return rollback(Internal(s.message()));
  auto out = TaskJson(taskId);
  if (!out) return Internal(out.message());
  // Not part of the task record: lets a client cut its read pass's shard signs at the size each
  // file will be given; a client that does not read it learns the size per file as before.
  (*out)["shard_sizes"] = ojson{{"base_mib", opt_.shardSizeMiB}, {"max_mib", opt_.LargestShardMiB()}};
  // Also not part of it: a client that asks so ("with_object" in an entry it prepares) gets the
  // object of a file of one shard with the entry's answer ("object") and need not ask for it on
  // its own.
  (*out)["object_with_entry"] = true;
  return Ok(*out);
}

ApiReply Service::PrepareUploadTaskFile(const Caller& c, const json& data) {
  EntryKeys k;
  if (auto e = ReadEntryKeys(data, "prepare_upload_task_file", k); !e.empty()) return Bad(e);
  if (!k.file || k.dir || k.link) return Bad("only regular-file entries are prepared");
  if (!IsMd5Sign(k.sign)) return Bad("\"sign\" must be 32 lower-case hex digits");
  if (k.taskId <= 0) return Bad("\"task_id\" must name the task");
  if (k.size < 0) return Bad("\"size\" must not be negative");

  const int64_t now = Now();
  std::lock_guard lock(mu_);
  TaskRow task;
  if (auto refuse = OwnTaskLocked(c, k.taskId, now, true, task)) return *refuse;
  if (k.storageId != task.storageId) return Bad("\"storage_id\" is not the task's storage");

  // The prepared entry: by number when the client has one, else by its paths (a name alone can
  // repeat when several directories were chosen).
  int64_t entryId = 0, entrySize = 0;
  std::string entrySign, entryStatus;
  std::optional<std::string> entryShard;
  {
    auto st = k.id > 0 ? db_.Prepare(
                             "SELECT id, size, sign, status, shard FROM task_files "
                             "WHERE id = ? AND task_id = ? AND file = 1")
                       : db_.Prepare(
                             "SELECT id, size, sign, status, shard FROM task_files "
                             "WHERE task_id = ? AND file = 1 AND name = ? AND full_path = ? "
                             "ORDER BY CASE WHEN status = 'processing' AND sign = '' THEN 0 "
                             "WHEN status = 'processing' THEN 1 ELSE 2 END, id LIMIT 1");
    if (!st) return Internal(st.message());
    if (k.id > 0)
      st->Bind(k.id, k.taskId);
    else
      st->Bind(k.taskId, k.name, k.fullPath);
    if (!st->Step()) {
      if (!st->error().empty()) return Internal(st->error());
      return Fail(kCodeNotFound, "任务中没有该文件: " + k.name);
    }
    entryId = st->Int(0);
    entrySize = st->Int(1);
    entrySign = st->Text(2);
    entryStatus = st->Text(3);
    if (!st->IsNull(4)) entryShard = st->Text(4);
  }
  if (entrySize != k.size) {
    return Bad("\"size\" " + std::to_string(k.size) + " differs from the proposed " + std::to_string(entrySize));
  }
  if (entryStatus == "completed") {
    if (entrySign != k.sign) return Fail(kCodeConflict, "文件已完成，内容不同");
    auto out = EntryJson(entryId);
    if (!out) return Internal(out.message());
    return Ok(*out);
  }

  // Instant upload: a checked, completed entry with the same content whose objects are all here
  // and were all sent by this caller (another account's content is sent once more).
  auto held = HeldContentLocked(c, k.sign, k.size, entryId, now);
  if (!held) return Internal(held.message());
  std::optional<std::pair<std::string, int64_t>> source = *held;

  if (source) {
    json list = json::parse(source->first);
    if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return Internal(s.message());
    auto rollback = [&](ApiReply r) {
      (void)db_.Exec("ROLLBACK");
      return r;
    };
    auto up = db_.Prepare(
        "UPDATE task_files SET sign = ?, status = 'completed', shard = ?, shard_size = ?, verified = 1, "
        "updated_at = ? WHERE id = ?");
    if (!up) return rollback(Internal(up.message()));
    up->Bind(k.sign, source->first, source->second, now, entryId);
    if (auto s = up->Run(); !s) return rollback(Internal(s.message()));
    auto del = db_.Prepare("DELETE FROM shard_refs WHERE task_file_id = ?");
    if (!del) return rollback(Internal(del.message()));
    del->Bind(entryId);
    if (auto s = del->Run(); !s) return rollback(Internal(s.message()));
    if (auto s = InsertShardRefsLocked(entryId, list.get<std::vector<std::string>>()); !s)
      return rollback(Internal(s.message()));
    if (auto s = db_.Exec("COMMIT"); !s) return rollback(Internal(s.message()));
  } else {
    const int64_t shardMiB = ShardSizeMiBFor(k.size, opt_.shardSizeMiB, opt_.maxShardSizeMiB);
    // The entry as it now stands comes back with the change itself.
    const std::string sql =
        std::string("UPDATE task_files SET sign = ?, shard_size = ?, updated_at = ? WHERE id = ? RETURNING ") +
        kEntryColumns;
    auto up = db_.Prepare(sql.c_str());
    if (!up) return Internal(up.message());
    up->Bind(k.sign, shardMiB, now, entryId);
    if (!up->Step()) return Internal(up->error().empty() ? "entry not found" : up->error());
    ojson out = ToJson(EntryFromRow(*up));
    while (up->Step()) {
    }
    if (!up->error().empty()) return Internal(up->error());
    // Shards that reach this process's own storage feed the file's digest as they arrive; a
    // file of one shard is checked by that shard's own sign. Remote stores show no bytes.
    const int64_t shardBytes = shardMiB * kMiB;
    if (!store_->Remote() && k.size > shardBytes)
      digests_.Open(entryId, c.userId, k.size, shardBytes, k.size <= opt_.verifyFilesUpToMiB * kMiB);
    // A file of one shard: that shard is the whole file, signed as it, so its object is answered
    // for here when the client asks so (as "prepare_upload_file_objects" would, its hold
    // included). Without it (a full store, a refusal) the client asks for it on its own.
    auto wants = data.find("with_object");
    if (wants != data.end() && wants->is_boolean() && wants->get<bool>() && k.size > 0 && k.size <= shardBytes &&
        !StoreFull()) {
      ojson object;
      if (!ObjectAnswerLocked(c, k.sign, k.size, now, object)) out["object"] = std::move(object);
    }
    return Ok(out);
  }
  auto out = EntryJson(entryId);
  if (!out) return Internal(out.message());
  return Ok(*out);
}

ApiReply Service::TaskCompleted(const Caller& c, const json& data) {
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  TaskRow task;
  if (auto refuse = OwnTaskOfRequestLocked(c, data, "task_completed", now, task)) return *refuse;
  const int64_t id = task.id;
  if (!IsOpenTaskStatus(task.status)) return Ok(ojson::object());
  if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return Internal(s.message());
  // Held against a file's completion in another service process: the count below and the
  // marks that follow see every completion, or the completion sees the task ended.
  if (auto s = db_.LockRow("tasks", id); !s) {
    (void)db_.Exec("ROLLBACK");
    return Internal(s.message());
  }
  auto st = db_.Prepare("SELECT COUNT(*) FROM task_files WHERE task_id = ? AND file = 1 AND status <> 'completed'");
  if (!st) {
    (void)db_.Exec("ROLLBACK");
    return Internal(st.message());
  }
  st->Bind(id);
  if (!st->Step()) {
    // An unanswered count must not read as "nothing left": the task would be marked complete.
    const std::string fault = st->error().empty() ? "count returned no row" : st->error();
    (void)db_.Exec("ROLLBACK");
    return Internal(fault);
  }
  const bool complete = st->Int(0) == 0;
  // Files that never finished are marked failed, and so is their task.
  auto failFiles = db_.Prepare(
      "UPDATE task_files SET status = 'failed', updated_at = ? WHERE task_id = ? AND file = 1 AND status <> "
      "'completed'");
  auto up = db_.Prepare("UPDATE tasks SET status = ?, updated_at = ?, expire_at = ? WHERE id = ?");
  if (!failFiles || !up) {
    (void)db_.Exec("ROLLBACK");
    return Internal("prepare failed");
  }
  failFiles->Bind(now, id);
  // A completed task lives its full lifetime; one that never completed no longer than a day.
  up->Bind(complete ? "completed" : "failed", now,
           complete ? task.createdAt + opt_.taskLifetime.count() : UnfinishedExpiry(task.createdAt, now), id);
  if (auto s = failFiles->Run(); !s) {
    (void)db_.Exec("ROLLBACK");
    return Internal(s.message());
  }
  if (auto s = up->Run(); !s) {
    (void)db_.Exec("ROLLBACK");
    return Internal(s.message());
  }
  if (auto s = db_.Exec("COMMIT"); !s) {
    (void)db_.Exec("ROLLBACK");
    return Internal(s.message());
  }
  return Ok(ojson::object());
}

ApiReply Service::TaskUnfinished(const Caller& c, const json& data) {
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  TaskRow task;
  if (auto refuse = OwnTaskOfRequestLocked(c, data, "task_unfinished", now, task)) return *refuse;
  if (task.status != kTaskStatusProcessing) return Ok(ojson::object());
  // Kept as it is, entries and objects included, so that a later upload can continue it.
  auto up =
      db_.Prepare("UPDATE tasks SET status = 'unfinished', updated_at = ? WHERE id = ? AND status = 'processing'");
  if (!up) return Internal(up.message());
  up->Bind(now, task.id);
  if (auto s = up->Run(); !s) return Internal(s.message());
  return Ok(ojson::object());
}

}  // namespace vt::server
