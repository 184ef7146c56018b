// The database schema, made and brought up to date by the service on start: an ordered list
// of steps, each applied once and recorded in schema_migrations, for SQLite and PostgreSQL alike.
#include "server/db/schema.h"

#include <chrono>

namespace vt::server {

namespace {

// The limits of lookups by code that several processes share (guards/shared_code_guard).
constexpr const char* kSharedLookupLimits =
    "CREATE TABLE IF NOT EXISTS lookup_limits(\n"
    "  subject TEXT PRIMARY KEY, tokens BIGINT NOT NULL, refilled_ms BIGINT NOT NULL, misses BIGINT NOT NULL,\n"
    "  miss_ms BIGINT NOT NULL, blocked_ms BIGINT NOT NULL);\n";

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The tables and indexes, in SQLite's words. PostgreSQL gets the same text with its own names
// for three types (PostgresWords): 64-bit integers, keys drawn from a sequence, and bytes.
constexpr const char* kTables = R"SQL(
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, salt BLOB NOT NULL, hash BLOB NOT NULL,
  iterations INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  digest BLOB NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, user_id INTEGER NOT NULL REFERENCES users(id),
  path TEXT NOT NULL, dir INTEGER NOT NULL, status TEXT NOT NULL, other TEXT NOT NULL,
  file_count INTEGER NOT NULL, file_size INTEGER NOT NULL, storage_id INTEGER NOT NULL,
  expire_at INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tasks_user ON tasks(user_id, id);
CREATE INDEX IF NOT EXISTS tasks_expire ON tasks(expire_at);
CREATE TABLE IF NOT EXISTS task_files(
  id INTEGER PRIMARY KEY, task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  full_path TEXT NOT NULL, dir INTEGER NOT NULL, file INTEGER NOT NULL, link INTEGER NOT NULL,
  gid INTEGER NOT NULL, uid INTEGER NOT NULL, mode INTEGER NOT NULL, name TEXT NOT NULL,
  other TEXT, shard TEXT, sign TEXT NOT NULL, size INTEGER NOT NULL, status TEXT NOT NULL,
  storage_id INTEGER NOT NULL, shard_size INTEGER NOT NULL DEFAULT 0,
  verified INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS task_files_task ON task_files(task_id, id);
CREATE INDEX IF NOT EXISTS task_files_content ON task_files(sign, size) WHERE file = 1;
CREATE TABLE IF NOT EXISTS shard_refs(
  task_file_id INTEGER NOT NULL REFERENCES task_files(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL, sign TEXT NOT NULL, PRIMARY KEY(task_file_id, seq));
CREATE INDEX IF NOT EXISTS shard_refs_sign ON shard_refs(sign);
CREATE TABLE IF NOT EXISTS objects(
  id INTEGER PRIMARY KEY, sign TEXT NOT NULL UNIQUE, size INTEGER NOT NULL,
  storage_id INTEGER NOT NULL, stored INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, store_key TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS pending_refs(
  user_id INTEGER NOT NULL, sign TEXT NOT NULL, touched_at INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(user_id, sign));
CREATE INDEX IF NOT EXISTS pending_refs_sign ON pending_refs(sign);
CREATE TABLE IF NOT EXISTS grants(
  user_id INTEGER NOT NULL, task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  granted_at INTEGER NOT NULL, PRIMARY KEY(user_id, task_id));
CREATE TABLE IF NOT EXISTS object_uploaders(
  user_id INTEGER NOT NULL, sign TEXT NOT NULL, PRIMARY KEY(user_id, sign));
CREATE INDEX IF NOT EXISTS object_uploaders_sign ON object_uploaders(sign);
)SQL";

std::string PostgresWords(std::string sql) {
  const std::pair<std::string, std::string> words[] = {
      {"INTEGER PRIMARY KEY", "BIGSERIAL PRIMARY KEY"}, {"INTEGER", "BIGINT"}, {"BLOB", "BYTEA"}};
  std::string out;
  for (size_t i = 0; i < sql.size();) {
    bool swapped = false;
    for (const auto& [from, to] : words) {
      if (sql.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        swapped = true;
        break;
      }
    }
    if (!swapped) out += sql[i++];
  }
  return out;
}

// Pragmas of the SQLite file; they cannot run inside a transaction.
constexpr const char* kSqlitePragmas = "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\nPRAGMA foreign_keys=ON;";

// The record of the steps applied to this database, newest last. `oldest_reader` is the oldest
// schema version whose service still works over a database that has this step (additive steps
// keep the one before; a step that changes what older code relies on raises it to itself).
constexpr const char* kMigrationsTable = R"SQL(
CREATE TABLE IF NOT EXISTS schema_migrations(
  version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL, oldest_reader INTEGER NOT NULL,
  applied_at INTEGER NOT NULL);
)SQL";

Result<bool> TableExists(Db& db, const char* table) {
  const char* sql = db.kind() == DbKind::Postgres
                        ? "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND "
                          "table_name = ?"
                        : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";
  auto st = db.Prepare(sql);
  if (!st) return st.error();
  st->Bind(table);
  if (st->Step()) return true;
  if (!st->error().empty()) return Error(st->error());
  return false;
}

Result<bool> ColumnExists(Db& db, const char* table, const char* column) {
  const char* sql = db.kind() == DbKind::Postgres
                        ? "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND "
                          "table_name = ? AND column_name = ?"
                        : "SELECT 1 FROM pragma_table_info(?) WHERE name = ?";
  auto st = db.Prepare(sql);
  if (!st) return st.error();
  st->Bind(table, column);
  if (st->Step()) return true;
  if (!st->error().empty()) return Error(st->error());
  return false;
}

Status AddColumnIfMissing(Db& db, const char* table, const char* column, const std::string& definition) {
  auto has = ColumnExists(db, table, column);
  if (!has) return has.error();
  if (*has) return {};
  std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + definition;
  if (db.kind() == DbKind::Postgres) sql = PostgresWords(sql);
  return db.Exec(sql.c_str());
}

// Version 1: the tables as they stood when versions began. Databases made before then (by
// either back end) are brought to it: columns added since they were made, and the record of
// who sent which object filled in from the tasks that hold it, so their owners' instant
// uploads keep working.
Status Baseline(Db& db) {
  auto hadUploaders = TableExists(db, "object_uploaders");
  if (!hadUploaders) return hadUploaders.error();
  const bool pg = db.kind() == DbKind::Postgres;
  std::string tables = pg ? PostgresWords(kTables) : std::string(kTables);
  // The lookup limits are kept in the database only with PostgreSQL: one SQLite file has one process.
  if (pg) tables += kSharedLookupLimits;
  if (auto st = db.Exec(tables.c_str()); !st) return st;
  if (auto st = AddColumnIfMissing(db, "pending_refs", "uses", "INTEGER NOT NULL DEFAULT 1"); !st) return st;
  if (auto st = AddColumnIfMissing(db, "objects", "store_key", "TEXT NOT NULL DEFAULT ''"); !st) return st;
  if (auto st = AddColumnIfMissing(db, "task_files", "shard_size", "INTEGER NOT NULL DEFAULT 0"); !st) return st;
  if (auto st = AddColumnIfMissing(db, "task_files", "verified", "INTEGER NOT NULL DEFAULT 0"); !st) return st;
  if (!*hadUploaders) {
    return db.Exec(
        "INSERT OR IGNORE INTO object_uploaders(user_id, sign) SELECT DISTINCT t.user_id, r.sign FROM shard_refs r "
        "JOIN task_files tf ON tf.id = r.task_file_id JOIN tasks t ON t.id = tf.task_id");
  }
  return {};
}

// Version 2: an entry is found by its name within its task (each file's preparation does) without
// reading every entry before it.
Status EntriesByName(Db& db) {
  return db.Exec("CREATE INDEX IF NOT EXISTS task_files_name ON task_files(task_id, name)");
}

// Version 3: uploaders' copies in a remote store that are to be deleted now that their kept copy is
// in place. A row lives from the confirmation until the copy is gone, so that a process stopped
// in between leaves the deletion to the next cleanup rather than an orphan in the bucket.
Status StoreRemovals(Db& db) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS store_removals(user_id INTEGER NOT NULL, sign TEXT NOT NULL, "
      "since INTEGER NOT NULL, PRIMARY KEY(user_id, sign))";
  if (db.kind() == DbKind::Postgres) sql = PostgresWords(sql);
  return db.Exec(sql.c_str());
}

// Every step of the schema in order. A new step goes at the end with the next version and
// never changes once released; its `oldestReader` says which older services may still run over
// the database after it (see the README on rolling upgrades).
const std::vector<Migration>& AllMigrations() {
  static const std::vector<Migration> steps = {
      {1, "baseline", 1, Baseline},
      {2, "entries by name", 1, EntriesByName},
      {3, "store removals", 1, StoreRemovals},
  };
  return steps;
}

// The key of the advisory lock under which PostgreSQL's schema changes (several service
// processes may start at once).
constexpr int64_t kSchemaLockKey = 1900;

}  // namespace

const std::vector<Migration>& SchemaMigrations() { return AllMigrations(); }

int LatestSchemaVersion() { return AllMigrations().back().version; }

Result<int> SchemaVersion(Db& db) {
  auto has = TableExists(db, "schema_migrations");
  if (!has) return has.error();
  if (!*has) return 0;
  auto st = db.Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!st) return st.error();
  if (!st->Step()) return Error(st->error().empty() ? "database: no schema version" : st->error());
  return static_cast<int>(st->Int(0));
}

Status MigrateSchema(Db& db, const std::vector<Migration>& steps) {
  if (db.kind() == DbKind::Sqlite) {
    if (auto st = db.Exec(kSqlitePragmas); !st) return st;
  }
  const int known = steps.empty() ? 0 : steps.back().version;
  Txn txn(db);
  if (auto st = txn.Begin(); !st) return st;
  if (auto st = db.LockAcrossProcesses(kSchemaLockKey); !st) return st;
  const std::string table = db.kind() == DbKind::Postgres ? PostgresWords(kMigrationsTable) : kMigrationsTable;
  if (auto st = db.Exec(table.c_str()); !st) return st;
  auto current = SchemaVersion(db);
  if (!current) return current.error();
  if (*current > known) {
    // A newer service has moved the database on: this one may still run over it when every
    // newer step says so.
    auto st = db.Prepare("SELECT COALESCE(MAX(oldest_reader), 0) FROM schema_migrations WHERE version > ?");
    if (!st) return st.error();
    st->Bind(static_cast<int64_t>(known));
    if (!st->Step()) return Error(st->error().empty() ? "database: no schema version" : st->error());
    if (st->Int(0) > known) {
      return Error("the database has schema version " + std::to_string(*current) +
                   ", which needs a service of schema " + std::to_string(st->Int(0)) + " or newer (this one has " +
                   std::to_string(known) + ")");
    }
    return txn.Commit();
  }
  auto record =
      db.Prepare("INSERT INTO schema_migrations(version, name, oldest_reader, applied_at) VALUES(?, ?, ?, ?)");
  if (!record) return record.error();
  for (const auto& step : steps) {
    if (step.version <= *current) continue;
    if (auto st = step.apply(db); !st) {
      return Error("schema step " + std::to_string(step.version) + " (" + step.name + "): " + st.message());
    }
    record->Reset();
    record->Bind(static_cast<int64_t>(step.version), step.name, static_cast<int64_t>(step.oldestReader), UnixNow());
    if (auto st = record->Run(); !st) return st;
  }
  return txn.Commit();
}

}  // namespace vt::server
