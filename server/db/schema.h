// The schema's versions: ordered steps, each applied once to a database and recorded in its
// schema_migrations table, so that a database made by any earlier build is brought up to date
// and several builds can tell whether they may share one database.
#pragma once

#include <string>
#include <vector>

#include "server/db/db.h"
#include "utils/result.h"

namespace vt::server {

struct Migration {
  int version = 0;
  std::string name;
  // The oldest schema version whose service still runs correctly over a database that has
  // taken this step (the version before it for additive steps).
  int oldestReader = 0;
  Status (*apply)(Db& db) = nullptr;
};

// The service's steps, oldest first.
const std::vector<Migration>& SchemaMigrations();
int LatestSchemaVersion();
// The database's version (0: made before versions were recorded, or empty).
Result<int> SchemaVersion(Db& db);
// Applies the steps the database lacks, in order, in one transaction (under a lock across
// processes on PostgreSQL). A database of a newer schema is left as it is when all its newer
// steps allow this service to read it, and refused otherwise.
Status MigrateSchema(Db& db, const std::vector<Migration>& steps);

}  // namespace vt::server
