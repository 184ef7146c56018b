// Upload actions on objects: an object's storage URL (or "completed" when it is stored and the
// caller sent it before), its completion, and an entry's shard list checked against the stored
// objects. Knowing a digest is not owning the content: an account is told an object is held only
// when it sent those bytes itself; anyone else sends them again (the store keeps one copy).
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "server/actions/payload.h"
#include "server/actions/service.h"
#include "server/actions/service_util.h"
#include "utils/md5.h"

namespace vt::server {

using nlohmann::json;

namespace {

// An upload URL is needed only while its object is sent: six attempts at a slow 32 KiB/s and
// some time to start, never longer than the configured URL lifetime. Once it ends, nobody can
// store anything more under it.
int64_t UploadUrlLifetimeFor(int64_t size, int64_t limit) {
  constexpr int64_t kSlowBytesPerSecond = 32 * 1024;
  return std::min(limit, 300 + 6 * (60 + size / kSlowBytesPerSecond));
}

// How long a hold counts as just touched (at most a quarter of --pending-grace).
constexpr int64_t kHoldFreshSeconds = 5;

}  // namespace

std::optional<ApiReply> Service::RecordObjectAndHoldLocked(int64_t userId, const std::string& sign, int64_t size,
                                                           int64_t now, int64_t& objectId, bool& present,
                                                           bool& stored) {
  // The object's record and the caller's hold are written together, and the record is locked
  // from the first read: a collection in another process either sees the new hold or has
  // removed the record before it is read here.
  Txn txn(db_);
  if (auto s = txn.Begin(); !s) return Internal(s.message());
  // Most objects are new: the record is made first, and only one already there is read (and
  // locked). Another service process may record the same object at the same moment: its row is
  // used. A record collected between the two is made again.
  auto ins = db_.Prepare(
      "INSERT INTO objects(sign, size, storage_id, stored, created_at, updated_at) VALUES(?, ?, ?, 0, ?, ?) "
      "ON CONFLICT(sign) DO NOTHING RETURNING id");
  if (!ins) return Internal(ins.message());
  const std::string readSql = "SELECT id, size, stored FROM objects WHERE sign = ?" + ForUpdate(db_);
  auto read = db_.Prepare(readSql.c_str());
  if (!read) return Internal(read.message());
  for (int attempt = 0; attempt < 3 && objectId == 0; ++attempt) {
    ins->Reset();
    ins->Bind(sign, size, opt_.storageId, now, now);
    if (ins->Step()) {
      objectId = ins->Int(0);
      while (ins->Step()) {
      }
    }
    if (!ins->error().empty()) return Internal(ins->error());
    if (objectId != 0) break;
    read->Reset();
    read->Bind(sign);
    if (read->Step()) {
      objectId = read->Int(0);
      const int64_t have = read->Int(1);
      std::string fault;
      present = read->Int(2) != 0 && store_->Has(sign, have);
      stored = present && UploadedByLocked(userId, sign, &fault);
      if (!fault.empty()) return Internal(fault);
      if (stored && have != size) return Fail(kCodeConflict, "对象大小与已存储的不一致");
      if (!present) {
        // Not stored yet: the size of the newest claim is kept; the storage checks the real one.
        auto up = db_.Prepare("UPDATE objects SET size = ?, stored = 0, updated_at = ? WHERE id = ?");
        if (!up) return Internal(up.message());
        up->Bind(size, now, objectId);
        if (auto s = up->Run(); !s) return Internal(s.message());
      }
    } else if (!read->error().empty()) {
      return Internal(read->error());
    }
  }
  if (objectId == 0) return Internal("object record vanished");
  // Keeps the object from being collected while the caller's file is not complete. Holds are
  // counted: the same user may send the same content in several files at once, and each
  // completed file releases only its own uses.
  auto pend = db_.Prepare(
      "INSERT INTO pending_refs(user_id, sign, touched_at) VALUES(?, ?, ?) "
      "ON CONFLICT(user_id, sign) DO UPDATE SET touched_at = excluded.touched_at, uses = pending_refs.uses + 1");
  if (!pend) return Internal(pend.message());
  pend->Bind(userId, sign, now);
  if (auto s = pend->Run(); !s) return Internal(s.message());
  if (auto s = txn.Commit(); !s) return Internal(s.message());
  return std::nullopt;
}

ApiReply Service::PrepareUploadFileObjects(const Caller& c, const json& data) {
  Fields f(data, "prepare_upload_file_objects");
  int64_t id = f.Int("id");
  auto other = f.ObjectOrNull("other");
  std::string path = f.Text("path");
  std::string sign = f.Text("sign");
  int64_t size = f.Int("size");
  std::string status = f.Text("status");
  f.Text("created_at");
  f.Text("updated_at");
  int64_t storageId = f.Int("storage_id");
  f.Int("progress");
  if (!f.ok()) return Bad(f.error());
  if (id != 0) return Bad("\"id\" must be 0 (the service assigns it)");
  if (other) return Bad("\"other\" must be null");
  if (!path.empty()) return Bad("\"path\" must be empty");
  if (status != "processing") return Bad("a new object has status \"processing\"");
  if (!IsMd5Sign(sign)) return Bad("\"sign\" must be 32 lower-case hex digits");
  if (size <= 0 || size > opt_.LargestShardMiB() * kMiB) {
    return Bad("\"size\" must be 1 to " + std::to_string(opt_.LargestShardMiB() * kMiB) + " bytes");
  }
  if (storageId != opt_.storageId) return Bad("unknown \"storage_id\"");
  // A full store refuses at once: the client is not sent to a store that would stall or refuse.
  if (StoreFull()) return Fail(kCodeInsufficientStorage, kStorageFullMessage);

  const int64_t now = Now();
  std::lock_guard lock(mu_);
  ojson reply;
  if (auto refused = ObjectAnswerLocked(c, sign, size, now, reply)) return *refused;
  return Ok(reply);
}

std::optional<ApiReply> Service::ObjectAnswerLocked(const Caller& c, const std::string& sign, int64_t size, int64_t now,
                                                    ojson& reply) {
  // A long file's shards name no task: the caller's uploads in progress are kept open by them.
  KeepUserUploadsOpenLocked(c.userId, now);
  int64_t objectId = 0;
  bool stored = false;  // stored, and sent by this caller
  bool present = false;
  if (db_.kind() == DbKind::Postgres) {
    // A new object (most are): its record and the caller's hold in one statement, which is
    // atomic by itself, so that no transaction is begun and ended around it. An object already
    // recorded writes nothing here and is taken up below.
    auto both = db_.Prepare(
        "WITH o AS (INSERT INTO objects(sign, size, storage_id, stored, created_at, updated_at) "
        "VALUES(?, ?, ?, 0, ?, ?) ON CONFLICT(sign) DO NOTHING RETURNING id), "
        "h AS (INSERT INTO pending_refs(user_id, sign, touched_at) SELECT ?, ?, ? FROM o "
        "ON CONFLICT(user_id, sign) DO UPDATE SET touched_at = excluded.touched_at, uses = pending_refs.uses + 1) "
        "SELECT id FROM o");
    if (!both) return Internal(both.message());
    both->Bind(sign, size, opt_.storageId, now, now, c.userId, sign, now);
    if (both->Step()) {
      objectId = both->Int(0);
      while (both->Step()) {
      }
    }
    if (!both->error().empty()) return Internal(both->error());
  }
  if (objectId == 0) {
    if (auto refused = RecordObjectAndHoldLocked(c.userId, sign, size, now, objectId, present, stored)) return *refused;
  }

  UploadTaskFileShard out;
  out.id = objectId;
  out.sign = sign;
  out.size = size;
  out.storageId = opt_.storageId;
  out.createdAt = TimeText(now);
  out.updatedAt = TimeText(now);
  ojson instructions;
  if (stored) {
    out.status = "completed";
  } else {
    out.status = "processing";
    UploadForm form = opt_.uploadForm;
    if (form == UploadForm::Alternate) {
      form = (formCounter_.fetch_add(1) % 2 == 0) ? UploadForm::Raw : UploadForm::Multipart;
    }
    instructions = store_->UploadInstructions(form, sign, size, now,
                                              now + UploadUrlLifetimeFor(size, opt_.urlLifetime.count()), c.userId);
  }
  reply = ToJson(out);
  if (!stored) {
    reply["other"] = instructions;
    // This process's own storage registers an object as it takes the bytes, and the entry's
    // completion checks it: a client that reads this spares the "file_object_completed" call.
    if (!store_->Remote()) reply["completed_on_receipt"] = true;
  }
  return std::nullopt;
}

ApiReply Service::FileObjectCompleted(const Caller& c, const json& data) {
  Fields f(data, "file_object_completed");
  int64_t id = f.Int("id");
  if (!f.ok()) return Bad(f.error());
  if (id <= 0) return Bad("\"id\" must name the object");
  std::unique_lock lock(mu_);
  auto st = db_.Prepare("SELECT sign, stored, size, store_key FROM objects WHERE id = ?");
  if (!st) return Internal(st.message());
  st->Bind(id);
  if (!st->Step()) return st->error().empty() ? Fail(kCodeNotFound, "对象不存在") : Internal(st->error());
  const std::string sign = st->Text(0);
  const int64_t size = st->Int(2);
  // The kept copy's name when one was confirmed already.
  const std::string keptBefore = st->Int(1) != 0 ? st->Text(3) : std::string();
  std::string fault;
  const bool stored = st->Int(1) != 0 && store_->Has(sign, size) && UploadedByLocked(c.userId, sign, &fault);
  if (!fault.empty()) return Internal(fault);
  // The caller's hold was touched when the object was asked for, most often a moment ago: it is
  // written again only when that was a while back (a write, and its commit, less per object).
  const int64_t askedAt = Now();
  auto held = db_.Prepare("SELECT touched_at FROM pending_refs WHERE user_id = ? AND sign = ?");
  if (!held) return Internal(held.message());
  held->Bind(c.userId, sign);
  if (!held->Step()) return held->error().empty() ? Fail(kCodeForbidden, "未准备上传该对象") : Internal(held->error());
  const int64_t touchedAt = held->Int(0);
  held->Reset();
  const int64_t freshFor = std::min<int64_t>(kHoldFreshSeconds, opt_.pendingGrace.count() / 4);
  if (touchedAt < askedAt - freshFor) {
    auto pend = db_.Prepare("UPDATE pending_refs SET touched_at = ? WHERE user_id = ? AND sign = ?");
    if (!pend) return Internal(pend.message());
    pend->Bind(askedAt, c.userId, sign);
    if (auto s = pend->Run(); !s) return Internal(s.message());
    if (db_.Changes() == 0) return Fail(kCodeForbidden, "未准备上传该对象");
  }
  if (stored) return Ok(ojson::object());
  if (!store_->Remote()) return Fail(kCodeConflict, "对象尚未上传: " + sign);

  // The bytes went straight to the object store: it is asked (outside the lock) whether it
  // holds exactly this object before the object is registered. The caller's hold keeps it.
  // Each account's copy has a name of its own, so a copy is only ever the caller's.
  const std::string name = store_->NameFor(sign, c.userId);
  lock.unlock();
  auto storeFault = [this](const std::string& detail) {
    storeErrors_.fetch_add(1);
    ApiReply r = Fail(kCodeUnavailable, "对象存储不可用");
    r.error = detail;
    return r;
  };
  std::string keptName;
  if (keptBefore.empty()) {
    // The first confirmed copy is kept: copied where its uploader's URL cannot reach it, and
    // taken only when what the copy wrote is exactly this object.
    auto moved = store_->Keep(name, sign, size);
    if (!moved && moved.error().kind == ErrorKind::StorageFull) {
      // No room for the copy: an error at once, and new objects are refused until the store
      // is found to have room again.
      NoteStoreFull(moved.message());
      ApiReply r = Fail(kCodeInsufficientStorage, kStorageFullMessage);
      r.error = moved.message();
      return r;
    }
    if (!moved) return storeFault(moved.message());
    keptName = *moved;
  } else {
    // A later copy only shows that its sender holds the bytes.
    auto there = store_->Confirm(name, sign, size);
    if (!there) return storeFault(there.message());
    if (*there) keptName = name;
  }
  if (keptName.empty()) {
    // A confirmation cut short after its copy was kept (the process killed, the database gone
    // before the record was written) leaves the copy under its kept name, which only this
    // service writes and only after the store matched the caller's own upload: that is the
    // caller's proof, and the retry completes the record.
    const std::string kept = store_->KeptName(name);
    if (kept == name) return Fail(kCodeConflict, "对象尚未上传: " + sign);
    auto moved = store_->Confirm(kept, sign, size);
    if (!moved) return storeFault(moved.message());
    if (!*moved) return Fail(kCodeConflict, "对象尚未上传: " + sign);
    keptName = kept;
  }
  lock.lock();
  const int64_t now = Now();
  // No transaction: each write stands on its own. That the caller sent these bytes is true from
  // the store's answer above, whatever comes next; and the record says "stored" only once the
  // kept copy is in place. A confirmation cut short between the two is completed by its retry.
  // The uploader's copy is to go (unless it is what the record keeps, below): that is recorded
  // with them, and it is deleted after the answer (QueueRemoval).
  const char* const kMarkStored =
      "UPDATE objects SET stored = 1, size = ?, store_key = ?, updated_at = ? WHERE sign = ? AND stored = 0";
  const char* const kRemovalLater =
      "INSERT INTO store_removals(user_id, sign, since) VALUES(?, ?, ?) "
      "ON CONFLICT(user_id, sign) DO UPDATE SET since = excluded.since";
  if (db_.kind() == DbKind::Postgres) {
    // The three writes in one statement (one round trip).
    const std::string sql =
        std::string("WITH w AS (INSERT INTO object_uploaders(user_id, sign) VALUES(?, ?) ON CONFLICT DO NOTHING), ") +
        "r AS (" + kRemovalLater + ") " + kMarkStored;
    auto all = db_.Prepare(sql.c_str());
    if (!all) return Internal(all.message());
    all->Bind(c.userId, sign, c.userId, sign, now, size, keptName, now, sign);
    if (auto s = all->Run(); !s) return Internal(s.message());
  } else {
    auto who = db_.Prepare("INSERT OR IGNORE INTO object_uploaders(user_id, sign) VALUES(?, ?)");
    if (!who) return Internal(who.message());
    who->Bind(c.userId, sign);
    if (auto s = who->Run(); !s) return Internal(s.message());
    auto later = db_.Prepare(kRemovalLater);
    if (!later) return Internal(later.message());
    later->Bind(c.userId, sign, now);
    if (auto s = later->Run(); !s) return Internal(s.message());
    auto up = db_.Prepare(kMarkStored);
    if (!up) return Internal(up.message());
    up->Bind(size, keptName, now, sign);
    if (auto s = up->Run(); !s) return Internal(s.message());
  }
  if (db_.Changes() == 0) {
    auto kept = db_.Prepare("SELECT store_key FROM objects WHERE sign = ? AND stored = 1");
    if (!kept) return Internal(kept.message());
    kept->Bind(sign);
    if (!kept->Step()) {
      return kept->error().empty() ? Fail(kCodeConflict, "对象尚未上传: " + sign) : Internal(kept->error());
    }
    const std::string recorded = kept->Text(0);
    // Another confirmation recorded its own kept copy first: this one's is not needed.
    if (recorded != keptName && keptName != name) {
      if (auto removed = store_->Remove(keptName); !removed) LogFault("remove kept copy", removed.message());
    }
    if (recorded == name) {
      // Records made before copies were kept name the upload itself: it stays.
      auto keep = db_.Prepare("DELETE FROM store_removals WHERE user_id = ? AND sign = ?");
      if (!keep) return Internal(keep.message());
      keep->Bind(c.userId, sign);
      if (auto s = keep->Run(); !s) return Internal(s.message());
      return Ok(ojson::object());
    }
  }
  QueueRemoval(c.userId, sign);
  return Ok(ojson::object());
}

Status Service::InsertShardRefsLocked(int64_t entryId, const std::vector<std::string>& shards) {
  for (size_t done = 0; done < shards.size();) {
    const size_t rows = RowsPerStatement(shards.size() - done);
    const std::string sql = "INSERT INTO shard_refs(task_file_id, seq, sign) VALUES" + ParameterRows(rows, "(?, ?, ?)");
    auto ref = db_.Prepare(sql.c_str());
    if (!ref) return ref.error();
    for (size_t i = done; i < done + rows; ++i) {
      ref->BindFrom(static_cast<int>((i - done) * 3), entryId, static_cast<int64_t>(i), shards[i]);
    }
    if (auto s = ref->Run(); !s) return s;
    done += rows;
  }
  return {};
}

Status Service::ReleaseHoldsLocked(int64_t userId, const std::vector<std::string>& signs) {
  std::map<std::string, int64_t> usesOf;
  for (const auto& sign : signs) ++usesOf[sign];
  const std::vector<std::pair<std::string, int64_t>> uses(usesOf.begin(), usesOf.end());
  std::set<std::string> removed;
  for (size_t done = 0; done < uses.size();) {
    const size_t rows = RowsPerStatement(uses.size() - done);
    const std::string sql = "DELETE FROM pending_refs WHERE " +
                            ParameterRows(rows, "(user_id = ? AND sign = ? AND uses <= ?)", " OR ") + " RETURNING sign";
    auto del = db_.Prepare(sql.c_str());
    if (!del) return del.error();
    for (size_t i = done; i < done + rows; ++i) {
      del->BindFrom(static_cast<int>((i - done) * 3), userId, uses[i].first, uses[i].second);
    }
    while (del->Step()) removed.insert(del->Text(0));
    if (!del->error().empty()) return Error(del->error());
    done += rows;
  }
  if (removed.size() == uses.size()) return {};
  auto down = db_.Prepare("UPDATE pending_refs SET uses = uses - ? WHERE user_id = ? AND sign = ?");
  if (!down) return down.error();
  for (const auto& [sign, n] : uses) {
    if (removed.count(sign) != 0) continue;
    down->Reset();
    down->Bind(n, userId, sign);
    if (auto s = down->Run(); !s) return s;
  }
  return {};
}

ApiReply Service::TaskFileCompleted(const Caller& c, const json& data) {
  EntryKeys k;
  if (auto e = ReadEntryKeys(data, "task_file_completed", k); !e.empty()) return Bad(e);
  // Only the entry number, the shard list and the task number travel here.
  const char* extra = nullptr;
  if (!k.fullPath.empty())
    extra = "full_path";
  else if (k.dir || k.file || k.link)
    extra = "dir/file/link";
  else if (k.gid || k.uid)
    extra = "uid/gid";
  else if (k.mode)
    extra = "mode";
  else if (!k.name.empty())
    extra = "name";
  else if (k.other)
    extra = "other";
  else if (!k.sign.empty())
    extra = "sign";
  else if (k.size)
    extra = "size";
  else if (!k.status.empty())
    extra = "status";
  else if (k.storageId || k.shardSize || k.progress || k.percent)
    extra = "storage_id/shard_size/progress/percent";
  else if (!k.shardsNull)
    extra = "shards";
  if (extra)
    return Bad(std::string("only \"id\", \"shard\" and \"task_id\" are set here (\"") + extra + "\" is not empty)");
  if (k.id <= 0 || k.taskId <= 0) return Bad("\"id\" and \"task_id\" must name the entry and its task");
  const std::vector<std::string> shards = k.shard.value_or(std::vector<std::string>{});
  for (const auto& s : shards) {
    if (!IsMd5Sign(s)) return Bad("\"shard\" must hold 32-digit lower-case hex signs");
  }

  const int64_t now = Now();
  std::string sign;
  int64_t size = 0, shardSize = 0;
  std::vector<std::string> names;  // the shards' names in the store
  auto check = [&]() -> std::optional<ApiReply> {
    names.clear();
    TaskRow task;
    if (auto refuse = OwnTaskLocked(c, k.taskId, now, true, task, /*lockRow=*/true)) return refuse;
    auto st =
        db_.Prepare("SELECT file, sign, size, status, shard_size, shard FROM task_files WHERE id = ? AND task_id = ?");
    if (!st) return Internal(st.message());
    st->Bind(k.id, k.taskId);
    if (!st->Step()) return st->error().empty() ? Fail(kCodeNotFound, "任务中没有该文件") : Internal(st->error());
    if (st->Int(0) == 0) return Bad("only regular files have shards");
    sign = st->Text(1);
    size = st->Int(2);
    shardSize = st->Int(4);
    if (st->Text(3) == "completed") {
      json have = st->IsNull(5) ? json::array() : json::parse(st->Text(5), nullptr, false);
      if (have == json(shards)) return Ok(ojson::object());
      return Fail(kCodeConflict, "文件已完成，分片列表不同");
    }
    if (sign.empty() || shardSize <= 0) return Fail(kCodeConflict, "文件尚未准备上传");
    // The content is the shards in order: full shards of the chosen size, then a shorter tail.
    // Each shard's record, its name in the store and whether the caller sent it, in one query.
    auto o = db_.Prepare(
        "SELECT o.size, o.store_key, CASE WHEN EXISTS(SELECT 1 FROM object_uploaders u WHERE u.user_id = ? AND "
        "u.sign = o.sign) THEN 1 ELSE 0 END FROM objects o WHERE o.sign = ? AND o.stored = 1");
    if (!o) return Internal(o.message());
    const int64_t full = shardSize * kMiB;
    int64_t sum = 0;
    for (size_t i = 0; i < shards.size(); ++i) {
      o->Reset();
      o->Bind(c.userId, shards[i]);
      const bool found = o->Step();
      if (!o->error().empty()) return Internal(o->error());
      const int64_t n = found ? o->Int(0) : 0;
      if (!found || o->Int(2) == 0 || !store_->Has(shards[i], n)) {
        return Fail(kCodeConflict, "分片对象未上传: " + shards[i]);
      }
      names.push_back(o->Text(1).empty() ? shards[i] : o->Text(1));
      if (i + 1 < shards.size() ? n != full : (n <= 0 || n > full)) {
        return Bad("shard " + std::to_string(i) + " has " + std::to_string(n) + " bytes; shards are cut at " +
                   std::to_string(full) + " bytes");
      }
      sum += n;
    }
    if (sum != size) {
      return Bad("the shards hold " + std::to_string(sum) + " bytes but the file has " + std::to_string(size));
    }
    return std::nullopt;
  };
  auto rollback = [&](ApiReply r) {
    (void)db_.Exec("ROLLBACK");
    return r;
  };
  // Another service process may complete the same entry, or end the task, at this moment: the
  // task's row is held (read for update by check()) and everything checked inside the
  // transaction, so a completion is counted (and the upload's holds released) exactly once.
  auto begin = [&]() -> std::optional<ApiReply> {
    if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return Internal(s.message());
    if (auto r = check()) return rollback(*r);
    return std::nullopt;
  };

  // The whole-file digest: kept while the shards arrived when they came here in order, else
  // read outside the lock and the transaction (pending references keep the objects), after
  // which everything is checked again.
  bool verified = false;
  const char* how = "none";
  std::unique_lock lock(mu_);
  if (auto r = begin()) return *r;
  auto running = digests_.Finish(k.id, c.userId, shards);
  if (shards.size() == 1 && shards[0] == sign) {
    // One shard named by the file's own MD5: the store checked that digest when it took the
    // object (on receipt here, by its ETag in a remote store), so nothing is read back.
    verified = true;
    how = "shard";
  } else if (running) {
    if (*running != sign) return rollback(Fail(kCodeConflict, "文件内容与签名不符: " + sign));
    verified = true;
    how = "running";
  } else if (size <= opt_.verifyFilesUpToMiB * kMiB) {
    // Copies, not references: begin() below fills `names` again, and the two are compared.
    const std::string readSign = sign;                 // NOLINT(performance-unnecessary-copy-initialization)
    const std::vector<std::string> readNames = names;  // NOLINT(performance-unnecessary-copy-initialization)
    (void)db_.Exec("ROLLBACK");
    lock.unlock();
    std::string md5 = store_->ContentMd5(readNames);
    if (md5.empty()) return Fail(kCodeConflict, "分片对象不可读");
    if (md5 != readSign) return Fail(kCodeConflict, "文件内容与签名不符: " + readSign);
    lock.lock();
    if (auto r = begin()) return *r;
    if (sign != readSign || names != readNames) return rollback(Fail(kCodeConflict, "文件内容与签名不符: " + sign));
    verified = true;
    how = "read";
  }

  auto up =
      db_.Prepare("UPDATE task_files SET status = 'completed', shard = ?, verified = ?, updated_at = ? WHERE id = ?");
  if (!up) return rollback(Internal(up.message()));
  up->Bind(k.shard ? std::optional<std::string>(json(shards).dump()) : std::nullopt, verified, now, k.id);
  if (auto s = up->Run(); !s) return rollback(Internal(s.message()));
  // The entry was not complete (checked above, its task held), so it has no shard references
  // yet.
  if (auto s = InsertShardRefsLocked(k.id, shards); !s) return rollback(Internal(s.message()));
  // The task now holds the objects; the upload's own holds end by one use per shard: a hold
  // used up goes at once, and only one still used by another file of the caller's is counted
  // down.
  if (auto s = ReleaseHoldsLocked(c.userId, shards); !s) return rollback(Internal(s.message()));
  if (auto s = db_.Exec("COMMIT"); !s) return rollback(Internal(s.message()));
  ApiReply done = Ok(ojson::object());
  done.note = std::string("digest=") + how;
  return done;
}

}  // namespace vt::server
