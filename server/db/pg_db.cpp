// The PostgreSQL back end of the metadata database (libpq). Each connection is leased to one
// thread at a time (db.h); statements are prepared once per connection and run with typed
// parameters and text results. A lost connection fails the request in hand and is re-opened
// for the next one.
#include <libpq-fe.h>

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "server/db/db.h"

namespace vt::server {

namespace {

constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kBytea = 17;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Whether a failure says the database cannot answer now rather than that the statement is
// wrong: no connection, or SQLSTATE connection exception (08), insufficient resources (53),
// operator intervention (57P0x: shutdown, restart), serialization failure, deadlock or lock
// not available.
bool Transient(PGconn* conn, const PGresult* r) {
  if (!r || PQstatus(conn) != CONNECTION_OK) return true;
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!code) return true;
  const std::string c = code;
  return c.rfind("08", 0) == 0 || c.rfind("53", 0) == 0 || c.rfind("57P0", 0) == 0 || c == "40001" || c == "40P01" ||
         c == "55P03";
}

std::string PgError(PGconn* conn, const PGresult* r) {
  const char* m = r ? PQresultErrorMessage(r) : nullptr;
  std::string msg = m && *m ? m : PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return (Transient(conn, r) ? std::string(kDbUnavailable) : std::string("database: ")) + msg;
}

class PgConn {
 public:
  explicit PgConn(PGconn* c) : conn_(c) {}
  ~PgConn() { PQfinish(conn_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement, prepared once per connection and parameter types. A connection that
  // broke is opened again for the next statement, but not inside a transaction: the rest of
  // that transaction fails until it is ended, so that no statement of it runs on its own.
  PgResult Run(const std::string& sql, const std::vector<Oid>& types,
               const std::vector<std::optional<std::string>>& values, const std::vector<int>& formats,
               std::string& err) {
    if (!Usable(err)) return nullptr;
    std::string key = sql;
    key.push_back('\0');
    for (Oid t : types) key += std::to_string(t) + ",";
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      std::string name = "vt" + std::to_string(prepared_.size() + 1);
      PgResult p(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()));
      if (!p || PQresultStatus(p.get()) != PGRES_COMMAND_OK) {
        err = PgError(conn_, p.get());
        return nullptr;
      }
      it = prepared_.emplace(std::move(key), std::move(name)).first;
    }
    std::vector<const char*> ptrs(values.size());
    std::vector<int> lengths(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      ptrs[i] = values[i] ? values[i]->data() : nullptr;
      lengths[i] = values[i] ? static_cast<int>(values[i]->size()) : 0;
    }
    PgResult r(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), ptrs.data(), lengths.data(),
                              formats.data(), 0));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      err = PgError(conn_, r.get());
      return nullptr;
    }
    const char* n = PQcmdTuples(r.get());
    changes_ = n && *n ? std::strtoll(n, nullptr, 10) : 0;
    return r;
  }

  // Fixed text, possibly several statements: the simple protocol runs them all. Transactions
  // are begun and ended only this way, so this is where their state is followed.
  Status Exec(const std::string& sql) {
    const bool begins = sql.rfind("BEGIN", 0) == 0;
    const bool ends = sql == "COMMIT" || sql == "ROLLBACK";
    std::string err;
    if (!Usable(err)) {
      // The transaction went with the connection: ending it is done.
      if (ends) inTransaction_ = false;
      if (ends && sql == "ROLLBACK") return {};
      return Error(err);
    }
    PgResult r(PQexec(conn_, sql.c_str()));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (ends) inTransaction_ = false;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Error(PgError(conn_, r.get()));
    if (begins) inTransaction_ = true;
    return {};
  }

  int64_t changes() const { return changes_; }
  PGconn* raw() const { return conn_; }

 private:
  bool Usable(std::string& err) {
    // Outside a transaction, a connection the server has closed meanwhile (a restart ends every
    // session) is noticed before a statement is sent on it, and opened again: reading what is
    // pending finds the server's goodbye.
    if (!inTransaction_ && PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_)) (void)PQconsumeInput(conn_);
    if (PQstatus(conn_) == CONNECTION_OK) return true;
    if (inTransaction_) {
      err = std::string(kDbUnavailable) + "connection lost inside a transaction";
      return false;
    }
    PQreset(conn_);
    // Prepared statements live in the session that made them.
    prepared_.clear();
    if (PQstatus(conn_) != CONNECTION_OK) {
      err = PgError(conn_, nullptr);
      return false;
    }
    return true;
  }

  PGconn* conn_;
  int64_t changes_ = 0;
  bool inTransaction_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // SQL and types -> statement name
};

class PgStmt : public StmtImpl {
 public:
  PgStmt(PgConn& conn, std::string sql) : conn_(conn), sql_(std::move(sql)) {}

  void BindInt(int i, int64_t v) override { Set(i, kInt8, std::to_string(v), 0); }
  void BindText(int i, std::string_view v) override {
    // A text parameter ends at its first NUL: refused rather than cut short.
    if (v.find('\0') != std::string_view::npos) bindError_ = "a text holds U+0000, which PostgreSQL cannot store";
    Set(i, kText, std::string(v), 0);
  }
  void BindBlob(int i, std::string_view v) override { Set(i, kBytea, std::string(v), 1); }
  void BindNull(int i) override { Set(i, 0, std::nullopt, 0); }
  void Reset() override {
    result_.reset();
    row_ = -1;
    types_.clear();
    values_.clear();
    formats_.clear();
    bindError_.clear();
  }
  bool Step(std::string& err) override {
    if (!bindError_.empty()) {
      err = bindError_;
      return false;
    }
    if (!result_) {
      result_ = conn_.Run(sql_, types_, values_, formats_, err);
      if (!result_) return false;
      row_ = -1;
    }
    ++row_;
    return row_ < PQntuples(result_.get());
  }
  Status Run() override {
    if (!bindError_.empty()) return Error(bindError_);
    std::string err;
    result_ = conn_.Run(sql_, types_, values_, formats_, err);
    if (!result_) return Error(err);
    return {};
  }
  int64_t Int(int col) const override {
    const char* v = Value(col);
    return v ? std::strtoll(v, nullptr, 10) : 0;
  }
  std::string Text(int col) const override {
    const char* v = Value(col);
    return v ? std::string(v, static_cast<size_t>(PQgetlength(result_.get(), row_, col))) : std::string();
  }
  bool IsNull(int col) const override { return !Value(col); }
  std::string Blob(int col) const override {
    const char* v = Value(col);
    if (!v) return {};
    size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
    if (!raw) return {};
    std::string out(reinterpret_cast<const char*>(raw), n);
    PQfreemem(raw);
    return out;
  }

 private:
  void Set(int i, Oid type, std::optional<std::string> v, int format) {
    const size_t at = static_cast<size_t>(i - 1);
    if (types_.size() <= at) {
      types_.resize(at + 1, 0);
      values_.resize(at + 1);
      formats_.resize(at + 1, 0);
    }
    types_[at] = type;
    values_[at] = std::move(v);
    formats_[at] = format;
  }
  const char* Value(int col) const {
    if (!result_ || row_ < 0 || row_ >= PQntuples(result_.get()) || col >= PQnfields(result_.get())) return nullptr;
    if (PQgetisnull(result_.get(), row_, col)) return nullptr;
    return PQgetvalue(result_.get(), row_, col);
  }

  PgConn& conn_;
  std::string sql_;
  std::vector<Oid> types_;
  std::vector<std::optional<std::string>> values_;
  std::vector<int> formats_;
  PgResult result_;
  int row_ = -1;
  std::string bindError_;
};

class PgDb : public DbImpl {
 public:
  explicit PgDb(PGconn* c) : conn_(c) {}

  Status Exec(const char* sql) override { return conn_.Exec(TranslateForPostgres(sql)); }
  Result<std::unique_ptr<StmtImpl>> Prepare(const char* sql) override {
    return std::unique_ptr<StmtImpl>(std::make_unique<PgStmt>(conn_, TranslateForPostgres(sql)));
  }
  int64_t LastInsertId() override {
    std::string err;
    // The id the last INSERT drew from its table's sequence, in this session.
    auto r = conn_.Run("SELECT lastval()", {}, {}, {}, err);
    if (!r || PQntuples(r.get()) != 1) return 0;
    return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
  }
  int64_t Changes() override { return conn_.changes(); }
  Status LockAcrossProcesses(int64_t key) override {
    std::string err;
    if (!conn_.Run("SELECT pg_advisory_xact_lock($1)", {kInt8}, {std::to_string(key)}, {0}, err)) return Error(err);
    return {};
  }
  Result<bool> TryLockSession(int64_t key) override {
    std::string err;
    auto r = conn_.Run("SELECT pg_try_advisory_lock($1)", {kInt8}, {std::to_string(key)}, {0}, err);
    if (!r) return Error(err);
    return PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
  }
  Status UnlockSession(int64_t key) override {
    std::string err;
    if (!conn_.Run("SELECT pg_advisory_unlock($1)", {kInt8}, {std::to_string(key)}, {0}, err)) return Error(err);
    return {};
  }
  Status LockRow(const char* table, int64_t id) override {
    std::string err;
    const std::string sql = std::string("SELECT 1 FROM ") + table + " WHERE id = $1 FOR UPDATE";
    if (!conn_.Run(sql, {kInt8}, {std::to_string(id)}, {0}, err)) return Error(err);
    return {};
  }

 private:
  PgConn conn_;
};

}  // namespace

std::string TranslateForPostgres(const std::string& sql) {
  // "INSERT OR IGNORE" is PostgreSQL's "ON CONFLICT DO NOTHING" at the statement's end.
  static const std::string kIgnore = "INSERT OR IGNORE INTO";
  if (sql.rfind(kIgnore, 0) == 0) {
    return TranslateForPostgres("INSERT INTO" + sql.substr(kIgnore.size())) + " ON CONFLICT DO NOTHING";
  }
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  bool quoted = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'') quoted = !quoted;
    if (!quoted) {
      if (c == '?') {
        out += "$" + std::to_string(++n);
        continue;
      }
      if (sql.compare(i, 15, "BEGIN IMMEDIATE") == 0) {
        out += "BEGIN";
        i += 14;
        continue;
      }
      if (sql.compare(i, 6, "instr(") == 0 &&
          (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_'))) {
        out += "strpos(";
        i += 5;
        continue;
      }
    }
    out += c;
  }
  return out;
}

Result<std::unique_ptr<DbImpl>> OpenPostgresDb(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (!c) return Error("database: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    // libpq's message names the host and port, never the password.
    std::string msg = PQerrorMessage(c);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    PQfinish(c);
    return Error(std::string(kDbUnavailable) + "connect to PostgreSQL: " + msg);
  }
  // Notices ("relation already exists, skipping") are not errors.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<DbImpl>(std::make_unique<PgDb>(c));
}

}  // namespace vt::server
