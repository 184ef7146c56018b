// Faults of the service itself reach the caller as a plain "internal error": the database's own
// text stays in the request log, and a failed token lookup is not mistaken for a bad token.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/server/test_util.h"

namespace vt::test {
namespace {

// Runs SQL on the service's database from outside, as a fault the service did not cause:
// its SQLite file, or its PostgreSQL database when the run uses one.
void Sql(const ReferenceServer& server, const std::string& sql) {
  auto backends = BackendsFromEnvironment(server.dataDir());
  ASSERT_TRUE(backends.ok()) << backends.message();
  if (!backends->db.empty()) {
    const std::string cmd = "psql -q -X -v ON_ERROR_STOP=1 '" + backends->db + "' -c '" + sql + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << sql;
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((server.dataDir() + "/vantor.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(InternalFaults, DatabaseTextStaysInTheLog) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start().ok());
  User u = User::SignIn(server, "ivy");
  const bool pg = !BackendsFromEnvironment(server.dataDir())->db.empty();
  struct Case {
    const char* table;  // renamed away for the call
    const char* action;
    json data;
  };
  const std::vector<Case> cases = {
      {"tokens", "list_task", TaskFilter()},  // during authentication: 500, not 401
      {"tasks", "list_task", TaskFilter()},
      {"objects", "prepare_upload_file_objects", ShardPayload(std::string(32, 'a'), 10)},
      {"task_files", "prepare_upload", TaskPayload({FileEntry("f", 1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Sql(server, std::string("ALTER TABLE ") + c.table + " RENAME TO gone");
    json r = u.Call(c.action, c.data);
    Sql(server, std::string("ALTER TABLE gone RENAME TO ") + c.table);
    EXPECT_EQ(r.value("code", -1), 500) << r.dump();
    EXPECT_EQ(r.value("message", std::string()), "服务内部错误") << r.dump();
    // The detail is logged (once the answer is out).
    const std::string detail =
        pg ? "relation \\\"" + std::string(c.table) + "\\\" does not exist" : "no such table: " + std::string(c.table);
    const std::string log = server.LogOnceItHolds({detail});
    EXPECT_NE(log.find(detail), std::string::npos) << log;
  }
  EXPECT_EQ(u.Code("list_task", TaskFilter()), 0);
}

}  // namespace
}  // namespace vt::test
