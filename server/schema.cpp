// The database schema, and expiry and collection of what no live task holds.
#include "server/service.h"
#include "server/service_util.h"
#include "utils/md5.h"

namespace vt::server {

Status Service::InitSchema() {
  if (db_.kind() == DbKind::Postgres) return InitPostgresSchema(db_);
  // Whether this database predates the record of who sent which object (filled in below).
  bool hadUploaders = false;
  {
    auto t = db_.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'object_uploaders'");
    if (!t) return t.error();
    hadUploaders = t->Step();
  }
  static constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=ON;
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
  if (auto st = db_.Exec(kSchema); !st) return st;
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

// The same tables in PostgreSQL's words; several service processes may start at once, so the
// creation runs under a lock of its own.
Status InitPostgresSchema(Db& db) {
  static constexpr const char* kSchema = R"SQL(
BEGIN;
SELECT pg_advisory_xact_lock(1900);
CREATE TABLE IF NOT EXISTS users(
  id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, salt BYTEA NOT NULL, hash BYTEA NOT NULL,
  iterations BIGINT NOT NULL, created_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  id BIGSERIAL PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  digest BYTEA NOT NULL, created_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS tasks(
  id BIGSERIAL PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, user_id BIGINT NOT NULL REFERENCES users(id),
  path TEXT NOT NULL, dir BIGINT NOT NULL, status TEXT NOT NULL, other TEXT NOT NULL,
  file_count BIGINT NOT NULL, file_size BIGINT NOT NULL, storage_id BIGINT NOT NULL,
  expire_at BIGINT NOT NULL, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS tasks_user ON tasks(user_id, id);
CREATE INDEX IF NOT EXISTS tasks_expire ON tasks(expire_at);
CREATE TABLE IF NOT EXISTS task_files(
  id BIGSERIAL PRIMARY KEY, task_id BIGINT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  full_path TEXT NOT NULL, dir BIGINT NOT NULL, file BIGINT NOT NULL, link BIGINT NOT NULL,
  gid BIGINT NOT NULL, uid BIGINT NOT NULL, mode BIGINT NOT NULL, name TEXT NOT NULL,
  other TEXT, shard TEXT, sign TEXT NOT NULL, size BIGINT NOT NULL, status TEXT NOT NULL,
  storage_id BIGINT NOT NULL, shard_size BIGINT NOT NULL DEFAULT 0,
  verified BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS task_files_task ON task_files(task_id, id);
CREATE INDEX IF NOT EXISTS task_files_content ON task_files(sign, size) WHERE file = 1;
CREATE TABLE IF NOT EXISTS shard_refs(
  task_file_id BIGINT NOT NULL REFERENCES task_files(id) ON DELETE CASCADE,
  seq BIGINT NOT NULL, sign TEXT NOT NULL, PRIMARY KEY(task_file_id, seq));
CREATE INDEX IF NOT EXISTS shard_refs_sign ON shard_refs(sign);
CREATE TABLE IF NOT EXISTS objects(
  id BIGSERIAL PRIMARY KEY, sign TEXT NOT NULL UNIQUE, size BIGINT NOT NULL,
  storage_id BIGINT NOT NULL, stored BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL, store_key TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS pending_refs(
  user_id BIGINT NOT NULL, sign TEXT NOT NULL, touched_at BIGINT NOT NULL,
  uses BIGINT NOT NULL DEFAULT 1, PRIMARY KEY(user_id, sign));
CREATE INDEX IF NOT EXISTS pending_refs_sign ON pending_refs(sign);
CREATE TABLE IF NOT EXISTS grants(
  user_id BIGINT NOT NULL, task_id BIGINT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  granted_at BIGINT NOT NULL, PRIMARY KEY(user_id, task_id));
CREATE TABLE IF NOT EXISTS object_uploaders(
  user_id BIGINT NOT NULL, sign TEXT NOT NULL, PRIMARY KEY(user_id, sign));
CREATE INDEX IF NOT EXISTS object_uploaders_sign ON object_uploaders(sign);
COMMIT;
)SQL";
  if (auto st = db.Exec(kSchema); !st) {
    (void)db.Exec("ROLLBACK");
    return st;
  }
  return {};
}

void Service::CollectGarbageLocked(int64_t now) {
  if (auto p = db_.Prepare("DELETE FROM pending_refs WHERE touched_at < ?")) {
    p->Bind(now - opt_.pendingGrace.count());
    (void)p->Run();
  }
  auto st = db_.Prepare(
      "SELECT id, sign, store_key FROM objects o WHERE NOT EXISTS (SELECT 1 FROM shard_refs r WHERE r.sign = o.sign) "
      "AND NOT EXISTS (SELECT 1 FROM pending_refs p WHERE p.sign = o.sign)");
  if (!st) return;
  struct Victim {
    int64_t id;
    std::string sign, name;
  };
  std::vector<Victim> victims;
  while (st->Step()) victims.push_back({st->Int(0), st->Text(1), st->Text(2).empty() ? st->Text(1) : st->Text(2)});
  // The record goes first, and only while still nothing holds the object: another service
  // process may have taken it up since the list was read. Only then do the bytes go.
  auto del = db_.Prepare(
      "DELETE FROM objects WHERE id = ? AND NOT EXISTS (SELECT 1 FROM shard_refs r WHERE r.sign = objects.sign) "
      "AND NOT EXISTS (SELECT 1 FROM pending_refs p WHERE p.sign = objects.sign)");
  auto senders = db_.Prepare("DELETE FROM object_uploaders WHERE sign = ?");
  if (!del || !senders) return;
  for (const auto& [id, sign, name] : victims) {
    del->Reset();
    del->Bind(id);
    if (!del->Run() || db_.Changes() != 1) continue;
    senders->Reset();
    senders->Bind(sign);
    (void)senders->Run();
    if (IsMd5Sign(sign)) store_->Remove(name);
  }
}

void Service::RunCleanup() {
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  if (auto del = db_.Prepare("DELETE FROM tasks WHERE expire_at <= ?")) {
    del->Bind(now);
    (void)del->Run();
  }
  CollectGarbageLocked(now);
}

}  // namespace vt::server
