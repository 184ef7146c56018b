// The metadata database behind one interface: SQLite (a file in the data directory) or
// PostgreSQL (libpq, shared by several service processes). Every value reaches SQL as a bound
// parameter, never as SQL text. Statements are written in SQLite's dialect with '?' parameters;
// the PostgreSQL back end rewrites the few forms that differ (see pg_db.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace vt::server {

// The start of the error text of a database that cannot answer now (restarting, connection
// lost, out of connections, a lock or serialization conflict): such a request may be tried
// again in a moment, unlike one that met a fault of the schema or of the statement.
inline constexpr std::string_view kDbUnavailable = "database unavailable: ";
inline bool IsDbUnavailable(std::string_view detail) {
  return detail.substr(0, kDbUnavailable.size()) == kDbUnavailable;
}

// Binary data bound as a BLOB (password salts and hashes).
struct BlobArg {
  std::string_view data;
};

// One back end's prepared statement.
class StmtImpl {
 public:
  virtual ~StmtImpl() = default;
  virtual void BindInt(int i, int64_t v) = 0;
  virtual void BindText(int i, std::string_view v) = 0;
  virtual void BindBlob(int i, std::string_view v) = 0;
  virtual void BindNull(int i) = 0;
  virtual void Reset() = 0;
  // true: a row is ready; false: done, with `err` set on failure.
  virtual bool Step(std::string& err) = 0;
  virtual Status Run() = 0;
  virtual int64_t Int(int col) const = 0;
  virtual std::string Text(int col) const = 0;
  virtual bool IsNull(int col) const = 0;
  virtual std::string Blob(int col) const = 0;
};

class Stmt {
 public:
  explicit Stmt(std::unique_ptr<StmtImpl> impl) : impl_(std::move(impl)) {}
  Stmt(Stmt&& o) noexcept = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  // Binds parameters 1..n in order.
  template <class... Args>
  Stmt& Bind(const Args&... args) {
    return BindFrom(0, args...);
  }
  // Binds parameters after the first `skip` in order (the rows of a statement of several).
  template <class... Args>
  Stmt& BindFrom(int skip, const Args&... args) {
    int i = skip;
    (BindOne(++i, args), ...);
    return *this;
  }

  // Makes the statement ready to run again with new bindings.
  void Reset() {
    impl_->Reset();
    err_.clear();
  }
  // true: a row is ready; false: done. Errors become false with error() set.
  bool Step() { return impl_->Step(err_); }
  // Runs a statement that returns no rows.
  Status Run() { return impl_->Run(); }
  const std::string& error() const { return err_; }

  int64_t Int(int col) const { return impl_->Int(col); }
  std::string Text(int col) const { return impl_->Text(col); }
  bool IsNull(int col) const { return impl_->IsNull(col); }
  std::string Blob(int col) const { return impl_->Blob(col); }

 private:
  void BindOne(int i, int64_t v) { impl_->BindInt(i, v); }
  void BindOne(int i, int v) { impl_->BindInt(i, v); }
  void BindOne(int i, bool v) { impl_->BindInt(i, v ? 1 : 0); }
  void BindOne(int i, uint32_t v) { impl_->BindInt(i, v); }
  void BindOne(int i, const std::string& v) { impl_->BindText(i, v); }
  void BindOne(int i, const char* v) { impl_->BindText(i, v); }
  void BindOne(int i, BlobArg v) { impl_->BindBlob(i, v.data); }
  void BindOne(int i, std::nullptr_t) { impl_->BindNull(i); }
  void BindOne(int i, const std::optional<std::string>& v) {
    if (v)
      BindOne(i, *v);
    else
      impl_->BindNull(i);
  }

  std::unique_ptr<StmtImpl> impl_;
  std::string err_;
};

// One back end's connection.
class DbImpl {
 public:
  virtual ~DbImpl() = default;
  virtual Status Exec(const char* sql) = 0;
  virtual Result<std::unique_ptr<StmtImpl>> Prepare(const char* sql) = 0;
  virtual int64_t LastInsertId() = 0;
  virtual int64_t Changes() = 0;
  virtual Status LockAcrossProcesses(int64_t key) = 0;
  virtual Status LockRow(const char* table, int64_t id) = 0;
  virtual Result<bool> TryLockSession(int64_t key) = 0;
  virtual Status UnlockSession(int64_t key) = 0;
};

enum class DbKind { None, Sqlite, Postgres };

// How the connections of a database are used (for /metrics and /readyz).
struct DbPoolStats {
  int limit = 0;       // the most that may be open
  int open = 0;        // opened so far
  int inUse = 0;       // leased to a thread now
  uint64_t waits = 0;  // leases that had to wait for a free connection
};

// A database: SQLite has one connection; PostgreSQL a small pool, opened as needed. A thread
// takes a connection with Acquire() and gives it back with Release() (ConnectionLock does both);
// every call in between goes to that connection, so a thread's statements and transaction
// never mix with another's. Without a lease (a single-threaded user) calls go to the first.
class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A SQLite file.
  Status Open(const std::string& path);
  // A PostgreSQL database (postgresql://...) with up to `connections` connections; the first is
  // opened here.
  Status OpenPostgres(const std::string& url, int connections = 1);
  void Close();
  DbKind kind() const { return kind_; }

  // Waits for a free connection (opening another while under the limit) and leases it to the
  // calling thread; Release() gives it back.
  void Acquire();
  void Release();
  DbPoolStats PoolStats() const;

  // Runs fixed SQL text (schema, pragmas, transactions); never used with request values.
  Status Exec(const char* sql);
  // Prepares a statement; a failure here is a programming error and is reported as such.
  Result<Stmt> Prepare(const char* sql);
  int64_t LastInsertId() const;
  int64_t Changes() const;
  // Inside a transaction: waits until no other service process holds the same key in its own
  // transaction (PostgreSQL; SQLite's write transaction already excludes every other writer).
  Status LockAcrossProcesses(int64_t key);
  // Inside a transaction: holds the row against other processes' changes until the end.
  Status LockRow(const char* table, int64_t id);
  // Outside any transaction: takes the session-level lock `key` when no other session holds it
  // (true), or says that one does (false). SQLite: always true (one process per file).
  Result<bool> TryLockSession(int64_t key);
  Status UnlockSession(int64_t key);

 private:
  DbImpl* impl() const;

  DbKind kind_ = DbKind::None;
  std::string url_;
  mutable std::mutex poolMu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<DbImpl>> conns_;  // every open connection
  std::vector<DbImpl*> free_;                   // those not leased
  int limit_ = 1;
  int opening_ = 0;  // connections being opened outside the pool's lock
  uint64_t waits_ = 0;
};

// BasicLockable over a database's connections: std::lock_guard on it leases one connection to
// the thread for the guard's scope.
class ConnectionLock {
 public:
  explicit ConnectionLock(Db& db) : db_(db) {}
  void lock() { db_.Acquire(); }
  void unlock() { db_.Release(); }

 private:
  Db& db_;
};

// Back ends (sqlite_db.cpp, pg_db.cpp).
Result<std::unique_ptr<DbImpl>> OpenSqlite(const std::string& path);
Result<std::unique_ptr<DbImpl>> OpenPostgresDb(const std::string& url);
// The statement as PostgreSQL takes it: '?' -> $1.., "BEGIN IMMEDIATE" -> "BEGIN",
// instr(a, b) -> strpos(a, b) (quoted text is left alone).
std::string TranslateForPostgres(const std::string& sql);

// " FOR UPDATE" where the database takes row locks (PostgreSQL), else "" (SQLite's write
// transaction already excludes every other writer).
std::string ForUpdate(const Db& db);

// Rows written by one statement of several rows: as many of `left` as a power of two up to 128
// holds, so that a connection prepares at most eight forms of each such statement.
size_t RowsPerStatement(size_t left);
// `rows` copies of `row` ("(?, ?)"), separated by `separator`.
std::string ParameterRows(size_t rows, std::string_view row, std::string_view separator = ", ");

// One transaction over several writes of a request: begun by Begin(), rolled back unless
// Commit() succeeded.
class Txn {
 public:
  explicit Txn(Db& db) : db_(db) {}
  ~Txn() {
    if (open_) (void)db_.Exec("ROLLBACK");
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  Status Begin() {
    auto s = db_.Exec("BEGIN IMMEDIATE");
    open_ = s.ok();
    return s;
  }
  Status Commit() {
    auto s = db_.Exec("COMMIT");
    if (s.ok()) open_ = false;
    return s;
  }

 private:
  Db& db_;
  bool open_ = false;
};

}  // namespace vt::server
