// The SQLite back end of the metadata database.
#include <sqlite3.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/db/db.h"

namespace vt::server {

namespace {

// Another connection's write transaction holds the file past the busy timeout: try again later.
std::string SqliteError(sqlite3* db, int rc) {
  const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
  return (busy ? std::string(kDbUnavailable) : std::string("database: ")) + sqlite3_errmsg(db);
}

// A connection's prepared statements, kept between requests: parsing and planning a statement
// costs more than running most of this service's statements. A statement in use is taken out,
// so two users of the same text never share one; a returned one is reset and its bindings
// cleared. Statements returned after the connection closed are finalized instead.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A kept statement of this text, or null.
  sqlite3_stmt* Take(const std::string& sql) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* st = it->second;
    idle_.erase(it);
    return st;
  }
  void Give(const std::string& sql, sqlite3_stmt* st) {
    if (st == nullptr) return;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= kMostKept) {
      sqlite3_finalize(st);
      return;
    }
    idle_.emplace(sql, st);
  }
  void Close() {
    std::lock_guard lock(mu_);
    for (auto& [sql, st] : idle_) sqlite3_finalize(st);
    idle_.clear();
    closed_ = true;
  }

 private:
  // The statements' texts are fixed, apart from the row counts of statements of several rows
  // (eight forms each): far fewer than this.
  static constexpr size_t kMostKept = 512;
  std::mutex mu_;
  std::unordered_multimap<std::string, sqlite3_stmt*> idle_;
  bool closed_ = false;
};

class SqliteStmt : public StmtImpl {
 public:
  SqliteStmt(sqlite3* db, sqlite3_stmt* st, std::shared_ptr<StatementCache> cache, std::string sql)
      : db_(db), st_(st), cache_(std::move(cache)), sql_(std::move(sql)) {}
  ~SqliteStmt() override { cache_->Give(sql_, st_); }
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;

  void BindInt(int i, int64_t v) override { sqlite3_bind_int64(st_, i, v); }
  void BindText(int i, std::string_view v) override {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int i, std::string_view v) override {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindNull(int i) override { sqlite3_bind_null(st_, i); }
  void Reset() override {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  bool Step(std::string& err) override {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err = SqliteError(db_, rc);
    return false;
  }
  Status Run() override {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
    return Error(SqliteError(db_, rc));
  }
  int64_t Int(int col) const override { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) const override {
    const auto* p = sqlite3_column_text(st_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  }
  bool IsNull(int col) const override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string Blob(int col) const override {
    const void* p = sqlite3_column_blob(st_, col);
    if (!p) return {};
    return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  std::shared_ptr<StatementCache> cache_;
  std::string sql_;
};

// Whether only blanks (and semicolons) follow the first statement of a text.
bool OnlyOneStatement(const char* tail) {
  for (; *tail != '\0'; ++tail) {
    if (std::isspace(static_cast<unsigned char>(*tail)) == 0 && *tail != ';') return false;
  }
  return true;
}

class SqliteDb : public DbImpl {
 public:
  explicit SqliteDb(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}
  ~SqliteDb() override {
    // Statements still in use are finalized when given back; the connection closes after them.
    cache_->Close();
    sqlite3_close_v2(db_);
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Transaction statements (one per text) run from the cache; texts of several statements
  // (schema, pragmas) through sqlite3_exec.
  Status Exec(const char* sql) override {
    std::string text(sql);
    sqlite3_stmt* st = cache_->Take(text);
    if (st == nullptr) {
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db_, sql, -1, &st, &tail) != SQLITE_OK) {
        return Error(std::string("database: ") + sqlite3_errmsg(db_));
      }
      if (st == nullptr || !OnlyOneStatement(tail)) {
        sqlite3_finalize(st);
        return ExecAll(sql);
      }
    }
    int rc = sqlite3_step(st);
    while (rc == SQLITE_ROW) rc = sqlite3_step(st);
    Status out;
    if (rc != SQLITE_DONE) out = Error(std::string("database: ") + sqlite3_errmsg(db_));
    cache_->Give(text, st);
    return out;
  }
  Result<std::unique_ptr<StmtImpl>> Prepare(const char* sql) override {
    std::string text(sql);
    sqlite3_stmt* st = cache_->Take(text);
    if (st == nullptr && sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return Error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    return std::unique_ptr<StmtImpl>(std::make_unique<SqliteStmt>(db_, st, cache_, std::move(text)));
  }
  int64_t LastInsertId() override { return sqlite3_last_insert_rowid(db_); }
  int64_t Changes() override { return sqlite3_changes64(db_); }
  // One file, one writer at a time: "BEGIN IMMEDIATE" already holds off every other one.
  Status LockAcrossProcesses(int64_t) override { return {}; }
  Status LockRow(const char*, int64_t) override { return {}; }
  Result<bool> TryLockSession(int64_t) override { return true; }
  Status UnlockSession(int64_t) override { return {}; }

 private:
  Status ExecAll(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      return Error("database: " + msg);
    }
    return {};
  }

  sqlite3* db_;
  std::shared_ptr<StatementCache> cache_;
};

}  // namespace

Result<std::unique_ptr<DbImpl>> OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return Error("open database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<DbImpl>(std::make_unique<SqliteDb>(db));
}

}  // namespace vt::server
