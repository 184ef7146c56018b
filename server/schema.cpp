// The database schema, made and brought up to date by the service on start.
#include "server/service.h"
#include "server/service_util.h"
#include "server/shared_code_guard.h"

namespace vt::server {

namespace {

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

}  // namespace

Status Service::InitSchema() {
  if (db_.kind() == DbKind::Postgres) return InitPostgresSchema(db_);
  // Whether this database predates the record of who sent which object (filled in below).
  bool hadUploaders = false;
  {
    auto t = db_.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'object_uploaders'");
    if (!t) return t.error();
    hadUploaders = t->Step();
  }
  const std::string schema =
      std::string("PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\nPRAGMA foreign_keys=ON;") + kTables;
  if (auto st = db_.Exec(schema.c_str()); !st) return st;
  // Databases made before pending holds were counted get the column.
  auto cols = db_.Prepare("SELECT 1 FROM pragma_table_info('pending_refs') WHERE name = 'uses'");
  if (!cols) return cols.error();
  if (!cols->Step()) {
    if (auto s = db_.Exec("ALTER TABLE pending_refs ADD COLUMN uses INTEGER NOT NULL DEFAULT 1"); !s) return s;
  }
  // The name of the kept copy in the store ('': the sign) came with remote stores.
  auto key = db_.Prepare("SELECT 1 FROM pragma_table_info('objects') WHERE name = 'store_key'");
  if (!key) return key.error();
  if (!key->Step()) {
    if (auto s = db_.Exec("ALTER TABLE objects ADD COLUMN store_key TEXT NOT NULL DEFAULT ''"); !s) return s;
  }
  // Older databases did not record who sent an object: the owners of the tasks that hold it are
  // taken to have sent it, so their instant uploads keep working.
  if (!hadUploaders) {
    return db_.Exec(
        "INSERT OR IGNORE INTO object_uploaders(user_id, sign) SELECT DISTINCT t.user_id, r.sign FROM shard_refs r "
        "JOIN task_files tf ON tf.id = r.task_file_id JOIN tasks t ON t.id = tf.task_id");
  }
  return {};
}

// Several service processes may start at once, so the creation runs under a lock of its own.
Status InitPostgresSchema(Db& db) {
  // The lookup limits are kept here only with PostgreSQL: one SQLite file has one process.
  const std::string schema =
      "BEGIN;\nSELECT pg_advisory_xact_lock(1900);" + PostgresWords(kTables) + SharedCodeGuard::Schema() + "COMMIT;\n";
  if (auto st = db.Exec(schema.c_str()); !st) {
    (void)db.Exec("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace vt::server
