// Expiry of tasks and collection of what nothing holds any more: uploads never reported (holds
// past their grace, with the copies a remote store took for them) and objects that no task and
// no hold keeps. Several service processes may collect at once over one database and store:
// every removal is decided again on the very rows it removes, inside its own transaction.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include "server/actions/service.h"
#include "server/actions/service_util.h"

#include "utils/md5.h"

namespace vt::server {

void Service::ReleaseStaleHoldsLocked(int64_t cutoff) {
  if (!store_->Remote()) {
    // Bytes reach this store only through the service, which registers them on receipt: a
    // hold has nothing of its own to remove.
    if (auto p = db_.Prepare("DELETE FROM pending_refs WHERE touched_at < ?")) {
      p->Bind(cutoff);
      if (auto s = p->Run(); !s) LogFault("collect holds", s.message());
    }
    return;
  }
  // A remote store keeps each account's upload under a name of its own: a copy sent but never
  // reported goes with its account's hold, unless it became the kept copy.
  struct Hold {
    int64_t user;
    std::string sign;
  };
  std::vector<Hold> stale;
  if (auto st = db_.Prepare("SELECT user_id, sign FROM pending_refs WHERE touched_at < ?")) {
    st->Bind(cutoff);
    while (st->Step()) stale.push_back({st->Int(0), st->Text(1)});
  }
  // The hold's row stays locked until its copy is gone: the account's next preparation (which
  // renews it) or report (which must find it) waits, and then finds it renewed or gone.
  const std::string holdSql =
      "SELECT 1 FROM pending_refs WHERE user_id = ? AND sign = ? AND touched_at < ?" + ForUpdate(db_);
  for (const auto& h : stale) {
    Txn txn(db_);
    if (auto s = txn.Begin(); !s) {
      LogFault("collect holds", s.message());
      return;
    }
    auto still = db_.Prepare(holdSql.c_str());
    auto kept = db_.Prepare("SELECT store_key FROM objects WHERE sign = ? AND stored = 1");
    auto del = db_.Prepare("DELETE FROM pending_refs WHERE user_id = ? AND sign = ?");
    if (!still || !kept || !del) return;
    still->Bind(h.user, h.sign, cutoff);
    if (!still->Step()) continue;  // renewed or released meanwhile
    const std::string name = store_->NameFor(h.sign, h.user);
    kept->Bind(h.sign);
    if (!(kept->Step() && kept->Text(0) == name)) {
      // A copy that cannot be deleted now keeps its hold, and the next pass tries again.
      if (auto removed = store_->Remove(name); !removed) {
        LogFault("collect holds", removed.message());
        continue;
      }
    }
    del->Bind(h.user, h.sign);
    if (auto s = del->Run(); !s) {
      LogFault("collect holds", s.message());
      continue;
    }
    if (auto s = txn.Commit(); !s) LogFault("collect holds", s.message());
  }
}

void Service::CollectGarbageLocked(int64_t now) {
  ReleaseStaleHoldsLocked(now - opt_.pendingGrace.count());
  auto st = db_.Prepare(
      "SELECT id, sign, store_key FROM objects o WHERE NOT EXISTS (SELECT 1 FROM shard_refs r WHERE r.sign = o.sign) "
      "AND NOT EXISTS (SELECT 1 FROM pending_refs p WHERE p.sign = o.sign)");
  if (!st) return;
  struct Victim {
    int64_t id;
    std::string sign, name;
  };
  std::vector<Victim> victims;
  // A record without a kept copy names nothing in a remote store (its uploads' copies went
  // with their holds); locally the bytes are under the sign.
  while (st->Step()) {
    std::string name = st->Text(2);
    if (name.empty() && !store_->Remote()) name = st->Text(1);
    victims.push_back({st->Int(0), st->Text(1), name});
  }
  // The record goes first, and only while still nothing holds the object: another service
  // process may have taken it up since the list was read. Its row is locked first (a
  // preparation of the same object locks it too), so the check below sees every hold made
  // before. Only then do the bytes go.
  const std::string lockSql = "SELECT 1 FROM objects WHERE id = ?" + ForUpdate(db_);
  auto del = db_.Prepare(
      "DELETE FROM objects WHERE id = ? AND NOT EXISTS (SELECT 1 FROM shard_refs r WHERE r.sign = objects.sign) "
      "AND NOT EXISTS (SELECT 1 FROM pending_refs p WHERE p.sign = objects.sign)");
  auto senders = db_.Prepare("DELETE FROM object_uploaders WHERE sign = ?");
  if (!del || !senders) return;
  for (const auto& [id, sign, name] : victims) {
    Txn txn(db_);
    if (auto s = txn.Begin(); !s) {
      LogFault("collect objects", s.message());
      return;
    }
    auto lockRow = db_.Prepare(lockSql.c_str());
    if (!lockRow) return;
    lockRow->Bind(id);
    if (!lockRow->Step()) continue;
    del->Reset();
    del->Bind(id);
    if (!del->Run() || db_.Changes() != 1) continue;
    senders->Reset();
    senders->Bind(sign);
    if (auto s = senders->Run(); !s) continue;
    if (auto s = txn.Commit(); !s) {
      LogFault("collect objects", s.message());
      continue;
    }
    if (IsMd5Sign(sign) && !name.empty()) {
      // The record is gone: bytes left behind are wasted space, never wrong content, and the
      // check command finds them.
      if (auto removed = store_->Remove(name); !removed) LogFault("collect objects", removed.message());
    }
  }
}

namespace {

// At most this many copies go in one request to the store (S3 takes up to 1,000).
constexpr size_t kRemovalBatch = 1000;
// How long a stopping process goes on deleting copies; the cleanup does the rest.
constexpr auto kRemovalDrainOnStop = std::chrono::seconds(2);
// Rows of removals older than this (or than the grace of unreported uploads, when shorter) are
// taken to be left by a stopped process: a running one deletes within moments.
constexpr int64_t kLeftRemovalSeconds = 60;

}  // namespace

void Service::QueueRemoval(int64_t userId, const std::string& sign) {
  std::lock_guard lock(removalMu_);
  if (removalsStopping_) return;  // recorded: the cleanup deletes it
  removals_.emplace_back(userId, sign);
  if (!removalThread_.joinable()) removalThread_ = std::thread([this] { RemovalLoop(); });
  removalCv_.notify_one();
}

void Service::StopRemovals() {
  std::thread done;
  {
    std::lock_guard lock(removalMu_);
    removalsStopping_ = true;
    done = std::move(removalThread_);
  }
  removalCv_.notify_all();
  if (done.joinable()) done.join();
}

void Service::RemovalLoop() {
  std::optional<std::chrono::steady_clock::time_point> stopBy;
  std::unique_lock lock(removalMu_);
  while (true) {
    removalCv_.wait(lock, [&] { return removalsStopping_ || !removals_.empty(); });
    if (removalsStopping_ && !stopBy) stopBy = std::chrono::steady_clock::now() + kRemovalDrainOnStop;
    if (removals_.empty() || (stopBy && std::chrono::steady_clock::now() > *stopBy)) return;
    std::vector<std::pair<int64_t, std::string>> batch;
    while (!removals_.empty() && batch.size() < kRemovalBatch) {
      batch.push_back(std::move(removals_.front()));
      removals_.pop_front();
    }
    lock.unlock();
    std::vector<std::string> names;
    for (const auto& [user, sign] : batch) names.push_back(store_->NameFor(sign, user));
    const ObjectStore::Removed removed = store_->RemoveAll(names);
    // One that fails keeps its row: the cleanup tries again.
    if (!removed.fault.empty()) {
      storeErrors_.fetch_add(1);
      LogFault("remove uploaded copies", removed.fault);
    }
    const std::set<std::string> gone(removed.names.begin(), removed.names.end());
    std::vector<std::pair<int64_t, std::string>> done;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (gone.count(names[i]) != 0) done.push_back(std::move(batch[i]));
    }
    if (!done.empty()) {
      std::lock_guard db(mu_);
      ForgetRemovalsLocked(done);
    }
    lock.lock();
  }
}

void Service::ForgetRemovalsLocked(const std::vector<std::pair<int64_t, std::string>>& done) {
  for (size_t from = 0; from < done.size();) {
    const size_t rows = RowsPerStatement(done.size() - from);
    const std::string sql =
        "DELETE FROM store_removals WHERE " + ParameterRows(rows, "(user_id = ? AND sign = ?)", " OR ");
    auto del = db_.Prepare(sql.c_str());
    if (!del) {
      LogFault("forget removals", del.message());
      return;
    }
    for (size_t i = from; i < from + rows; ++i) {
      del->BindFrom(static_cast<int>((i - from) * 2), done[i].first, done[i].second);
    }
    if (auto s = del->Run(); !s) {
      LogFault("forget removals", s.message());
      return;
    }
    from += rows;
  }
}

void Service::CollectLeftRemovalsLocked(int64_t cutoff) {
  if (!store_->Remote()) return;
  // Left alone while the account holds the object again since (a new upload of it may be under
  // way to the same name): that upload's confirmation or its hold's expiry deletes the copy.
  auto st = db_.Prepare(
      "SELECT r.user_id, r.sign, COALESCE(o.store_key, '') FROM store_removals r LEFT JOIN objects o ON o.sign = "
      "r.sign WHERE r.since < ? AND NOT EXISTS (SELECT 1 FROM pending_refs p WHERE p.user_id = r.user_id AND "
      "p.sign = r.sign AND p.touched_at > r.since) LIMIT 1000");
  if (!st) {
    LogFault("collect removals", st.message());
    return;
  }
  st->Bind(cutoff);
  std::vector<std::pair<int64_t, std::string>> done;
  while (st->Step()) {
    const int64_t user = st->Int(0);
    const std::string sign = st->Text(1);
    const std::string name = store_->NameFor(sign, user);
    if (st->Text(2) != name) {
      if (auto removed = store_->Remove(name); !removed) {
        LogFault("collect removals", removed.message());
        continue;
      }
    }
    done.emplace_back(user, sign);
  }
  if (!st->error().empty()) LogFault("collect removals", st->error());
  ForgetRemovalsLocked(done);
}

namespace {

// The session advisory lock that makes one process at a time the one that cleans up.
constexpr int64_t kCleanupLeaseKey = 1901;

}  // namespace

void Service::RunCleanup() {
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  // The lease is held by this connection for the pass and given back at its end; a process
  // that dies mid-pass loses it with its connection, and the next pass elsewhere takes over.
  auto lease = db_.TryLockSession(kCleanupLeaseKey);
  if (!lease) {
    LogFault("cleanup lease", lease.message());
    return;
  }
  if (!*lease) return;  // another process is cleaning up now
  struct Release {
    Db& db;
    ~Release() {
      if (auto s = db.UnlockSession(kCleanupLeaseKey); !s) LogFault("cleanup lease", s.message());
    }
  } release{db_};
  if (auto del = db_.Prepare("DELETE FROM tasks WHERE expire_at <= ?")) {
    del->Bind(now);
    if (auto s = del->Run(); !s) LogFault("expire tasks", s.message());
  }
  CollectGarbageLocked(now);
  CollectLeftRemovalsLocked(now - std::min<int64_t>(kLeftRemovalSeconds, opt_.pendingGrace.count()));
  if (sharedGuard_) {
    if (auto n = sharedGuard_->Prune(); !n) LogFault("prune lookup limits", n.message());
  }
}

}  // namespace vt::server
