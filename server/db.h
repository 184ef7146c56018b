// A thin SQLite wrapper: every value reaches SQL as a bound parameter, never as SQL text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "utils/result.h"

namespace vt::server {

// Binary data bound as a BLOB (password salts and hashes).
struct BlobArg {
  std::string_view data;
};

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }

  // Binds parameters 1..n in order.
  template <class... Args>
  Stmt& Bind(const Args&... args) {
    int i = 0;
    (BindOne(++i, args), ...);
    return *this;
  }

  // Makes the statement ready to run again with new bindings.
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    err_.clear();
  }
  // true: a row is ready; false: done. Errors become false with error() set.
  bool Step();
  // Runs a statement that returns no rows.
  Status Run();
  const std::string& error() const { return err_; }

  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string Blob(int col) const;

 private:
  void BindOne(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void BindOne(int i, int v) { sqlite3_bind_int64(st_, i, v); }
  void BindOne(int i, bool v) { sqlite3_bind_int64(st_, i, v ? 1 : 0); }
  void BindOne(int i, uint32_t v) { sqlite3_bind_int64(st_, i, v); }
  void BindOne(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void BindOne(int i, const char* v) { sqlite3_bind_text(st_, i, v, -1, SQLITE_TRANSIENT); }
  void BindOne(int i, BlobArg v) {
    sqlite3_bind_blob(st_, i, v.data.data(), static_cast<int>(v.data.size()), SQLITE_TRANSIENT);
  }
  void BindOne(int i, std::nullptr_t) { sqlite3_bind_null(st_, i); }
  void BindOne(int i, const std::optional<std::string>& v) {
    if (v) BindOne(i, *v);
    else sqlite3_bind_null(st_, i);
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
  std::string err_;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Status Open(const std::string& path);
  void Close();
  // Runs fixed SQL text (schema, pragmas, transactions); never used with request values.
  Status Exec(const char* sql);
  // Prepares a statement; a failure here is a programming error and is reported as such.
  Result<Stmt> Prepare(const char* sql);
  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  int64_t Changes() const { return sqlite3_changes64(db_); }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vt::server
