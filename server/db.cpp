/*
 * Holds one back-end connection at a time, SQLite or PostgreSQL, and prepares statements through
 * it.
 */
#include "server/db.h"

namespace vt::server {

Db::~Db() { Close(); }

void Db::Close() {
  impl_.reset();
  kind_ = DbKind::None;
}

Status Db::Open(const std::string& path) {
  // The old connection is dropped first, so a failed open leaves kind_ at None and Prepare
  // returning an error.
  Close();
  auto impl = OpenSqlite(path);
  if (!impl) return impl.error();
  impl_ = std::move(*impl);
  kind_ = DbKind::Sqlite;
  return {};
}

Status Db::OpenPostgres(const std::string& url) {
  Close();
  auto impl = OpenPostgresDb(url);
  if (!impl) return impl.error();
  impl_ = std::move(*impl);
  kind_ = DbKind::Postgres;
  return {};
}

Result<Stmt> Db::Prepare(const char* sql) {
  if (!impl_) return Error("database: not open");
  auto st = impl_->Prepare(sql);
  if (!st) return st.error();
  return Stmt(std::move(*st));
}

}  // namespace vt::server
