// Queries: the task and entry records, task lists, a task's entries, deletion, and the
// download URL of an object.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "server/actions/payload.h"
#include "server/actions/service.h"
#include "server/actions/service_util.h"
#include "utils/md5.h"

namespace vt::server {

using nlohmann::json;

std::string Service::ListedStatus(const std::string& status, int64_t updatedAt, int64_t now) const {
  if (status == kTaskStatusProcessing && updatedAt <= now - opt_.uploadIdle.count()) return kTaskStatusUnfinished;
  return status;
}

Result<ojson> Service::TaskJson(int64_t taskId) {
  auto st = db_.Prepare(
      "SELECT id, uuid, path, dir, status, other, expire_at, file_count, file_size, user_id, storage_id, "
      "created_at, updated_at FROM tasks WHERE id = ?");
  if (!st) return st.error();
  st->Bind(taskId);
  if (!st->Step()) return Error(st->error().empty() ? "task not found" : st->error());
  PrepareUploadResponse t;
  t.id = st->Int(0);
  t.uuid = st->Text(1);
  t.path = st->Text(2);
  t.dir = st->Int(3) != 0;
  t.status = ListedStatus(st->Text(4), st->Int(12), Now());
  // A task stored without its machine answers null, not a record of empty texts.
  const json other = json::parse(st->Text(5), nullptr, false);
  if (other.is_object()) FromJson(other, t.other.emplace());
  t.expire = TimeText(st->Int(6));
  t.fileCount = st->Int(7);
  t.fileSize = st->Int(8);
  t.userId = st->Int(9);
  t.storageId = st->Int(10);
  t.createdAt = TimeText(st->Int(11));
  t.updatedAt = TimeText(st->Int(12));
  return ToJson(t);
}

Result<ojson> Service::EntryJson(int64_t entryId) {
  std::string sql = std::string("SELECT ") + kEntryColumns + " FROM task_files WHERE id = ?";
  auto st = db_.Prepare(sql.c_str());
  if (!st) return st.error();
  st->Bind(entryId);
  if (!st->Step()) return Error(st->error().empty() ? "entry not found" : st->error());
  return ToJson(EntryFromRow(*st));
}

std::optional<ApiReply> Service::OpenByCodeLocked(const Caller& c, const std::string& code, int64_t now,
                                                  int64_t& taskId, std::string& note) {
  taskId = 0;
  // Every task code has six digits: any other text names none and is nobody's lookup.
  if (!IsSixDigitCode(code)) return std::nullopt;
  auto t = db_.Prepare(
      "SELECT t.id, t.user_id, EXISTS(SELECT 1 FROM grants g WHERE g.user_id = ? AND g.task_id = t.id) "
      "FROM tasks t WHERE t.uuid = ? AND t.expire_at > ?");
  if (!t) return Internal(t.message());
  t->Bind(c.userId, code, now);
  const bool found = t->Step();
  if (!found && !t->error().empty()) return Internal(t->error());
  const int64_t owner = found ? t->Int(1) : 0;
  if (found && (owner == c.userId || t->Int(2) != 0)) {
    taskId = t->Int(0);
    return std::nullopt;
  }
  // Another's task or none: the same limits either way, so the refusal tells nothing.
  const double steadyNow = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t wait = 0;
  if (sharedGuard_) {
    auto w = sharedGuard_->Admit(c.userId, c.address);
    if (!w) return Internal(w.message());
    wait = *w;
  } else {
    wait = guard_.Admit(c.userId, c.address, steadyNow);
  }
  if (wait > 0) {
    note = "lookup=refused";
    return Fail(kCodeTooMany, "请求过于频繁，请稍后再试（" + std::to_string(wait) + " 秒后）");
  }
  if (!found) {
    if (sharedGuard_) {
      if (auto s = sharedGuard_->Miss(c.userId, c.address); !s) return Internal(s.message());
    } else {
      guard_.Miss(c.userId, c.address, steadyNow);
    }
    note = "lookup=miss";
    return std::nullopt;
  }
  taskId = t->Int(0);
  // Opening lasts as long as the task: the grant goes with it when it expires or is deleted.
  auto grant = db_.Prepare("INSERT OR IGNORE INTO grants(user_id, task_id, granted_at) VALUES(?, ?, ?)");
  if (!grant) return Internal(grant.message());
  grant->Bind(c.userId, taskId, now);
  if (auto s = grant->Run(); !s) return Internal(s.message());
  note = "opened_task=" + std::to_string(taskId) + " owner=" + std::to_string(owner);
  return std::nullopt;
}

namespace {

// Whoever opens a task by its code gets what a download needs: the kind of machine and its
// separator, and the uploader's numbers that decide whether modes are restored; not the
// uploader's names, home folder or where the chosen paths lay on that machine (only the last
// element of the path, which names the folder of a download). The keys stay, with empty texts.
void ForCodeHolder(ojson& task) {
  if (task["other"].is_object()) {
    for (const char* key : {"name", "username", "home_dir"}) task["other"][key] = "";
  }
  if (!task["path"].is_string()) return;
  std::string sep = task["other"].is_object() && task["other"]["sep"].is_string()
                        ? task["other"]["sep"].get<std::string>()
                        : std::string();
  std::string path = task["path"].get<std::string>();
  // Without a recorded separator the download infers it from a leading slash: kept.
  const std::string lead = sep.empty() && !path.empty() && path[0] == '/' ? "/" : "";
  if (sep.empty()) sep = lead.empty() ? "\\" : "/";
  while (path.size() > sep.size() && path.compare(path.size() - sep.size(), sep.size(), sep) == 0)
    path.resize(path.size() - sep.size());
  const size_t at = path.rfind(sep);
  if (at != std::string::npos && path.size() > at + sep.size()) path = path.substr(at + sep.size());
  task["path"] = lead + (path == "/" ? "" : path);
}

// An entry as a code holder gets it: no path on the uploading machine, and for owners the
// uploader's own numbers (a download restores owners only where these equal its own, so it
// learns nothing of the other accounts a tree held).
void ForCodeHolder(ojson& entry, uint32_t uid, uint32_t gid) {
  entry["full_path"] = "";
  entry["uid"] = uid;
  entry["gid"] = gid;
}

}  // namespace

ApiReply Service::ListTask(const Caller& c, const json& data) {
  Fields f(data, "list_task");
  std::string path = f.Text("path");
  std::string uuid = f.Text("uuid");
  std::string status = f.Text("status");
  bool exact = f.Bool("exact_uuid");
  int64_t page = f.Int("page");
  int64_t limit = f.Int("limit");
  if (!f.ok()) return Bad(f.error());
  NormalisePage(page, limit);
  const int64_t now = Now();

  // The caller's own tasks; a full code also opens the task it names, whoever uploaded it (within
  // the limits of lookups by code).
  // The status as listed: an upload quiet for long is unfinished.
  std::string where =
      " FROM tasks t WHERE t.expire_at > ? AND instr(t.path, ?) > 0 AND (? = '' OR (CASE WHEN t.status = "
      "'processing' AND t.updated_at <= ? THEN 'unfinished' ELSE t.status END) = ?)";
  where += exact ? " AND t.uuid = ? AND (t.user_id = ? OR t.id = ?)"
                 : " AND ((t.user_id = ? AND instr(t.uuid, ?) > 0) OR t.id = ?)";

  std::lock_guard lock(mu_);
  int64_t opened = 0;
  std::string note;
  if (exact || !uuid.empty()) {
    if (auto refuse = OpenByCodeLocked(c, uuid, now, opened, note)) {
      refuse->note = note;
      return *refuse;
    }
  }
  const int64_t idleSince = now - opt_.uploadIdle.count();
  auto bindAll = [&](Stmt& st) {
    if (exact)
      st.Bind(now, path, status, idleSince, status, uuid, c.userId, opened);
    else
      st.Bind(now, path, status, idleSince, status, c.userId, uuid, opened);
  };
  auto cnt = db_.Prepare(("SELECT COUNT(*)" + where).c_str());
  if (!cnt) return Internal(cnt.message());
  bindAll(*cnt);
  if (!cnt->Step()) return Internal(cnt->error().empty() ? "count returned no row" : cnt->error());
  const int64_t count = cnt->Int(0);

  auto st = db_.Prepare(("SELECT t.id, t.user_id" + where + " ORDER BY t.id DESC LIMIT ? OFFSET ?").c_str());
  if (!st) return Internal(st.message());
  if (exact)
    st->Bind(now, path, status, idleSince, status, uuid, c.userId, opened, limit, (page - 1) * limit);
  else
    st->Bind(now, path, status, idleSince, status, c.userId, uuid, opened, limit, (page - 1) * limit);
  std::vector<std::pair<int64_t, int64_t>> rows;
  while (st->Step()) rows.emplace_back(st->Int(0), st->Int(1));
  if (!st->error().empty()) return Internal(st->error());

  ojson records = ojson::array();
  for (const auto& [taskId, owner] : rows) {
    auto t = TaskJson(taskId);
    if (!t) return Internal(t.message());
    if (owner != c.userId) ForCodeHolder(*t);
    records.push_back(*t);
  }
  ApiReply r = Ok(PageJson(page, limit, count, std::move(records)));
  r.note = note;
  return r;
}

ApiReply Service::TaskDetail(const Caller& c, const json& data) {
  Fields f(data, "task_detail");
  std::string uuid = f.Text("uuid");
  std::string name = f.Text("name");
  std::string fileType = f.Text("file_type");
  std::string status = f.Text("status");
  int64_t page = f.Int("page");
  int64_t limit = f.Int("limit");
  if (!f.ok()) return Bad(f.error());
  if (uuid.empty()) return Bad("\"uuid\" must name the task");
  const char* kind = "";
  if (fileType == "file")
    kind = " AND file = 1";
  else if (fileType == "dir")
    kind = " AND dir = 1";
  else if (fileType == "link")
    kind = " AND link = 1";
  else if (!fileType.empty())
    return Bad("\"file_type\" must be empty, \"file\", \"dir\" or \"link\"");
  NormalisePage(page, limit);
  const int64_t now = Now();

  std::lock_guard lock(mu_);
  // A task's code opens its entries to whoever holds it (within the limits of lookups by code).
  int64_t taskId = 0;
  std::string note;
  if (auto refuse = OpenByCodeLocked(c, uuid, now, taskId, note)) {
    refuse->note = note;
    return *refuse;
  }
  if (taskId == 0) {
    ApiReply r = Ok(PageJson(page, limit, 0, ojson::array()));
    r.note = note;
    return r;
  }

  const std::string where =
      std::string(" FROM task_files WHERE task_id = ? AND instr(name, ?) > 0 AND (? = '' OR status = ?)") + kind;
  auto cnt = db_.Prepare(("SELECT COUNT(*)" + where).c_str());
  if (!cnt) return Internal(cnt.message());
  cnt->Bind(taskId, name, status, status);
  if (!cnt->Step()) return Internal(cnt->error().empty() ? "count returned no row" : cnt->error());
  const int64_t count = cnt->Int(0);
  // Another's task: its entries as a code holder gets them, with the uploader's numbers.
  std::optional<std::pair<uint32_t, uint32_t>> holderIds;
  {
    auto own = db_.Prepare("SELECT user_id, other FROM tasks WHERE id = ?");
    if (!own) return Internal(own.message());
    own->Bind(taskId);
    if (!own->Step()) return Internal(own->error().empty() ? "task row vanished" : own->error());
    if (own->Int(0) != c.userId) {
      const json other = json::parse(own->Text(1), nullptr, false);
      auto id = [&](const char* key) -> uint32_t {
        if (!other.is_object() || !other.contains(key) || !other[key].is_string()) return 0;
        const std::string& t = other[key].get_ref<const std::string&>();
        char* end = nullptr;
        const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
        return !t.empty() && end && *end == '\0' && v <= 0xFFFFFFFFULL ? static_cast<uint32_t>(v) : 0;
      };
      holderIds.emplace(id("uid"), id("gid"));
    }
  }
  auto st = db_.Prepare((std::string("SELECT ") + kEntryColumns + where + " ORDER BY id LIMIT ? OFFSET ?").c_str());
  if (!st) return Internal(st.message());
  st->Bind(taskId, name, status, status, limit, (page - 1) * limit);
  ojson records = ojson::array();
  while (st->Step()) {
    ojson e = ToJson(EntryFromRow(*st));
    if (holderIds) ForCodeHolder(e, holderIds->first, holderIds->second);
    records.push_back(std::move(e));
  }
  if (!st->error().empty()) return Internal(st->error());
  ApiReply r = Ok(PageJson(page, limit, count, std::move(records)));
  r.note = note;
  return r;
}

ApiReply Service::DeleteTask(const Caller& c, const json& data) {
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  TaskRow task;
  if (auto refuse = OwnTaskOfRequestLocked(c, data, "delete_task", now, task)) return *refuse;
  auto del = db_.Prepare("DELETE FROM tasks WHERE id = ? AND user_id = ?");
  if (!del) return Internal(del.message());
  del->Bind(task.id, c.userId);
  if (auto s = del->Run(); !s) return Internal(s.message());
  CollectGarbageLocked(now);
  return Ok(ojson::object());
}

ApiReply Service::DownloadFileObject(const Caller& c, const json& data) {
  Fields f(data, "download_file_object");
  std::string sign = f.Text("sign");
  int64_t storageId = f.Int("storage_id");
  if (!f.ok()) return Bad(f.error());
  if (!IsMd5Sign(sign)) return Bad("\"sign\" must be 32 lower-case hex digits");
  if (storageId != opt_.storageId) return Bad("unknown \"storage_id\"");
  const int64_t now = Now();

  std::lock_guard lock(mu_);
  // Only objects of a live task that the caller owns, or a completed one the caller has opened by
  // its code: whoever got the code of an upload that never finished is refused, not handed part.
  // One statement: that access (NULL: none), and the object's record (NULLs: none stored).
  auto found = db_.Prepare(
      "SELECT (SELECT MAX(CASE WHEN t.status = 'completed' OR t.user_id = ? THEN 1 ELSE 0 END) FROM shard_refs r "
      "JOIN task_files tf ON tf.id = r.task_file_id JOIN tasks t ON t.id = tf.task_id WHERE r.sign = ? AND "
      "t.expire_at > ? AND (t.user_id = ? OR EXISTS (SELECT 1 FROM grants g WHERE g.user_id = ? AND g.task_id = "
      "t.id))), o.id, o.size, o.created_at, o.updated_at, o.store_key FROM (SELECT 1 AS one) x LEFT JOIN objects o "
      "ON o.sign = ? AND o.stored = 1");
  if (!found) return Internal(found.message());
  found->Bind(c.userId, sign, now, c.userId, c.userId, sign);
  const bool row = found->Step();
  if (!found->error().empty()) return Internal(found->error());
  const bool reachable = row && !found->IsNull(0);
  if (reachable && found->Int(0) == 0) return Fail(kCodeConflict, "任务尚未上传完成");
  const bool have = reachable && !found->IsNull(1) && store_->Has(sign, found->Int(2));
  if (!have) return Fail(kCodeNotFound, "对象不存在: " + sign);
  const std::string name = found->Text(5).empty() ? sign : found->Text(5);

  const int64_t expires = now + opt_.urlLifetime.count();
  UploadTaskFileShard out;
  out.id = found->Int(1);
  out.sign = sign;
  out.size = found->Int(2);
  out.status = "completed";
  out.storageId = opt_.storageId;
  out.createdAt = TimeText(found->Int(3));
  out.updatedAt = TimeText(found->Int(4));
  ojson other = store_->DownloadInstructions(name, now, expires);
  ojson reply = ToJson(out);
  reply["other"] = other;
  return Ok(reply);
}

}  // namespace vt::server
