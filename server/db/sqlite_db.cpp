// The SQLite back end of the metadata database.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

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

// Copies the write-ahead log back into the database file on a thread and a connection of its
// own. SQLite's own checkpoint runs inside the commit that filled the log: about 4 MiB written
// and two syncs while every other request waits for the one connection. A commit is as durable
// either way (it is in the log before its statement returns); the log is only copied later.
// Should the thread or its connection fail, commits checkpoint as SQLite does by itself.
class Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The commit hook of the main connection (called under its lock): `pages` are in the log.
  static int AfterCommit(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    if (pages < c->lastPages_) {  // the log started again from its beginning
      c->copied_.store(0);
      c->copiedHereAt_ = 0;
    }
    c->lastPages_ = pages;
    // A long log is copied to its end here, with no other commit in between: mostly the little
    // the thread has not copied yet. The thread is not asked again meanwhile; while it finishes
    // its last copy this is busy, and tried again at the next commit. Copied to its end, the log
    // starts again from its beginning at the next write; behind a steady stream of commits the
    // thread alone never copies the very end, and the log would only grow. While a long reader
    // (a backup) keeps the log from starting again, this is done once per kPagesPerCheckpoint
    // pages, as SQLite would.
    if (pages >= kPagesBeforeRestart) {
      if (c->copiedHereAt_ == 0 || pages - c->copiedHereAt_ >= kPagesPerCheckpoint) {
        int inLog = 0, done = 0;
        if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &inLog, &done) == SQLITE_OK) {
          c->copied_.store(done);
          c->copiedHereAt_ = pages;
        }
      }
      return SQLITE_OK;
    }
    if (pages - std::min(c->copied_.load(), pages) >= kPagesPerCheckpoint && !c->Ask()) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // SQLite's own threshold, and the size from which the log is copied to its end in the commit.
  static constexpr int kPagesPerCheckpoint = 1000;
  static constexpr int kPagesBeforeRestart = 4 * kPagesPerCheckpoint;

  // False when the caller has to checkpoint itself.
  bool Ask() {
    {
      std::lock_guard lock(mu_);
      if (failed_ || stop_) return false;
      due_ = true;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error& e) {
          Fail(std::string("cannot start its thread: ") + e.what());
          return false;
        }
      }
    }
    wake_.notify_one();
    return true;
  }
  // Under mu_.
  void Fail(const std::string& why) {
    failed_ = true;
    std::fprintf(stderr, "vantor-server: database checkpoints: %s; commits checkpoint the log themselves again\n",
                 why.c_str());
  }
  void Run() {
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(conn, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    std::unique_lock lock(mu_);
    if (rc != SQLITE_OK) {
      Fail("open " + path_ + ": " + (conn != nullptr ? sqlite3_errmsg(conn) : "out of memory"));
    }
    while (!failed_) {
      wake_.wait(lock, [&] { return due_ || stop_; });
      if (stop_) break;
      due_ = false;
      lock.unlock();
      // Passive: copies what no reader still needs and never holds up a writer.
      int inLog = 0, done = 0;
      rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &inLog, &done);
      if (rc == SQLITE_OK) copied_.store(done);
      lock.lock();
      if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) {
        Fail(std::string("checkpoint: ") + sqlite3_errmsg(conn));
      }
    }
    lock.unlock();
    sqlite3_close_v2(conn);
  }

  std::string path_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false, stop_ = false, failed_ = false;
  std::thread thread_;
  // Pages of the log copied by the last checkpoint, and the log's size at the last commit (that
  // one only in the hook).
  std::atomic<int> copied_{0};
  int lastPages_ = 0;
  int copiedHereAt_ = 0;  // the log's size when the hook last copied it to its end
};

class SqliteDb : public DbImpl {
 public:
  SqliteDb(sqlite3* db, const std::string& path)
      : db_(db), cache_(std::make_shared<StatementCache>()), checkpointer_(std::make_unique<Checkpointer>(path)) {
    sqlite3_wal_hook(db_, &Checkpointer::AfterCommit, checkpointer_.get());
  }
  ~SqliteDb() override {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    checkpointer_->Stop();
    // Statements still in use are finalized when given back; the connection closes after them
    // (the last connection of the file checkpoints the rest of the log).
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
  std::unique_ptr<Checkpointer> checkpointer_;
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
  return std::unique_ptr<DbImpl>(std::make_unique<SqliteDb>(db, path));
}

}  // namespace vt::server
