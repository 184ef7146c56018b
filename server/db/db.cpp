/*
 * Shares the open connections of a database among threads. Acquire() takes a free one, opens
 * another or waits, and notes the lease in a thread-local list; impl() looks there, so a thread's
 * calls stay on one connection until Release(). The pool owns the connections while the free list
 * and the leases hold bare pointers, and Close() destroys leased ones too, so no thread may be
 * using the database then.
 */
#include "server/db/db.h"

#include <algorithm>
#include <utility>

namespace vt::server {

namespace {

// The connections this thread holds, one per database (a thread may use two databases).
thread_local std::vector<std::pair<const Db*, DbImpl*>> tl_leases;

}  // namespace

Db::~Db() { Close(); }

void Db::Close() {
  std::lock_guard lock(poolMu_);
  free_.clear();
  conns_.clear();
  kind_ = DbKind::None;
  limit_ = 1;
  waits_ = 0;
  // Waiters wake to an empty pool and leave Acquire() with a null lease rather than sleeping on.
  freed_.notify_all();
}

Status Db::Open(const std::string& path) {
  Close();
  auto impl = OpenSqlite(path);
  if (!impl) return impl.error();
  std::lock_guard lock(poolMu_);
  free_.push_back(impl->get());
  conns_.push_back(std::move(*impl));
  kind_ = DbKind::Sqlite;
  limit_ = 1;
  return {};
}

Status Db::OpenPostgres(const std::string& url, int connections) {
  Close();
  auto impl = OpenPostgresDb(url);
  if (!impl) return impl.error();
  std::lock_guard lock(poolMu_);
  free_.push_back(impl->get());
  conns_.push_back(std::move(*impl));
  kind_ = DbKind::Postgres;
  url_ = url;
  limit_ = std::max(1, connections);
  return {};
}

// Not reentrant: a second call on one thread needs a second connection, so with a limit of 1 it
// waits on itself.
void Db::Acquire() {
  std::unique_lock lock(poolMu_);
  DbImpl* got = nullptr;
  bool waited = false;
  while (!got) {
    if (!free_.empty()) {
      got = free_.back();
      free_.pop_back();
      break;
    }
    if (conns_.empty()) break;  // closed: calls fail on a null connection below
    // Counting those being opened keeps concurrent openers within the limit: at 8, with 6 open and
    // 2 opening, the next thread waits. SQLite's one connection fills its limit, so only
    // PostgreSQL gets further.
    if (static_cast<int>(conns_.size()) + opening_ < limit_) {
      // Another connection, opened without holding up the others' leases.
      ++opening_;
      lock.unlock();
      auto impl = OpenPostgresDb(url_);
      lock.lock();
      --opening_;
      if (impl) {
        got = impl->get();
        conns_.push_back(std::move(*impl));
        break;
      }
      // The database is unreachable now: wait for a connection in use, whose own call will
      // report the failure.
    }
    if (!waited) ++waits_;
    waited = true;
    freed_.wait(lock);
  }
  tl_leases.emplace_back(this, got);
}

void Db::Release() {
  auto it = std::find_if(tl_leases.rbegin(), tl_leases.rend(), [this](const auto& l) { return l.first == this; });
  if (it == tl_leases.rend()) return;
  DbImpl* conn = it->second;
  // base() of a reverse iterator lies one past its element; next() makes it the newest lease
  // itself.
  tl_leases.erase(std::next(it).base());
  std::lock_guard lock(poolMu_);
  // A connection of a closed pool is gone already.
  if (conn && std::any_of(conns_.begin(), conns_.end(), [conn](const auto& c) { return c.get() == conn; })) {
    free_.push_back(conn);
    freed_.notify_one();
  }
}

DbPoolStats Db::PoolStats() const {
  std::lock_guard lock(poolMu_);
  DbPoolStats s;
  s.limit = limit_;
  s.open = static_cast<int>(conns_.size());
  s.inUse = s.open - static_cast<int>(free_.size());
  s.waits = waits_;
  return s;
}

DbImpl* Db::impl() const {
  for (auto it = tl_leases.rbegin(); it != tl_leases.rend(); ++it) {
    if (it->first == this && it->second) return it->second;
  }
  std::lock_guard lock(poolMu_);
  return conns_.empty() ? nullptr : conns_.front().get();
}

Result<Stmt> Db::Prepare(const char* sql) {
  DbImpl* conn = impl();
  if (!conn) return Error("database: not open");
  auto st = conn->Prepare(sql);
  if (!st) return st.error();
  return Stmt(std::move(*st));
}

Status Db::Exec(const char* sql) {
  DbImpl* conn = impl();
  if (!conn) return Error("database: not open");
  return conn->Exec(sql);
}

int64_t Db::LastInsertId() const {
  DbImpl* conn = impl();
  return conn ? conn->LastInsertId() : 0;
}

int64_t Db::Changes() const {
  DbImpl* conn = impl();
  return conn ? conn->Changes() : 0;
}

Status Db::LockAcrossProcesses(int64_t key) {
  DbImpl* conn = impl();
  if (!conn) return Error("database: not open");
  return conn->LockAcrossProcesses(key);
}

// On PostgreSQL `table` becomes part of the SQL text, so it must be a fixed name, never request
// input.
Status Db::LockRow(const char* table, int64_t id) {
  DbImpl* conn = impl();
  if (!conn) return Error("database: not open");
  return conn->LockRow(table, id);
}

Result<bool> Db::TryLockSession(int64_t key) {
  DbImpl* conn = impl();
  if (!conn) return Error("database: not open");
  return conn->TryLockSession(key);
}

// PostgreSQL ties the lock to its session, so one lease must cover TryLockSession() and this call.
Status Db::UnlockSession(int64_t key) {
  DbImpl* conn = impl();
  if (!conn) return Error("database: not open");
  return conn->UnlockSession(key);
}

std::string ForUpdate(const Db& db) { return db.kind() == DbKind::Postgres ? " FOR UPDATE" : ""; }

// Repeated on the remainder, 300 rows split into 128, 128, 32, 8 and 4; 0 gives 0.
size_t RowsPerStatement(size_t left) {
  constexpr size_t kMostRows = 128;
  if (left >= kMostRows) return kMostRows;
  size_t rows = 1;
  while (rows * 2 <= left) rows *= 2;
  return left == 0 ? 0 : rows;
}

std::string ParameterRows(size_t rows, std::string_view row, std::string_view separator) {
  std::string out;
  // Counts one separator too many: 3 rows of "(?, ?)" with ", " reserve 24 characters and fill 22.
  out.reserve(rows * (row.size() + separator.size()));
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) out += separator;
    out += row;
  }
  return out;
}

}  // namespace vt::server
