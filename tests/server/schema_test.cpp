// The schema's steps over a database made before versions were recorded, a second start, and a
// database that a newer service has moved on: on SQLite always, and on PostgreSQL when
// VT_TEST_PG_URL names one (a fresh database per case).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "server/db/db.h"
#include "server/db/schema.h"
#include "tests/server/server_fixture.h"

namespace vt::server {
namespace {

namespace fs = std::filesystem;

// Each case runs once per DbKind on an open database with no tables, so a case that wants a schema
// has to call MigrateSchema itself. When SetUp skips or fails, GoogleTest leaves out the case's
// body but still calls TearDown.
class SchemaSteps : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    // A parameterized test's name holds a slash, as in "PoolLeases.../Sqlite", so this is a path
    // two levels deep and needs create_directories. The process id keeps parallel runs apart, and
    // on PostgreSQL the whole path also decides the database name.
    dir_ = fs::temp_directory_path() / ("vt-schema-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (GetParam() == DbKind::Postgres) {
      const char* pg = std::getenv("VT_TEST_PG_URL");
      if (!pg || !*pg) GTEST_SKIP() << "VT_TEST_PG_URL is not set";
      auto b = vt::test::BackendsFromEnvironment(dir_.string());
      ASSERT_TRUE(b.ok()) << b.message();
      ASSERT_TRUE(db_.OpenPostgres(b->db).ok());
      // A database of the same name may remain from an earlier run of this case.
      ASSERT_TRUE(db_.Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public").ok());
    } else {
      ASSERT_TRUE(db_.Open((dir_ / "vantor.db").string()).ok());
    }
  }
  void TearDown() override {
    // Closed first, because on SQLite the open file lies inside the directory removed next.
    db_.Close();
    fs::remove_all(dir_);
  }
  // Returns the first column of the first row, so it serves a plain column as well as COUNT(*). A
  // query that can't be prepared or has no row gives -1, which no real count equals.
  int64_t Count(const char* sql) {
    auto st = db_.Prepare(sql);
    EXPECT_TRUE(st.ok());
    if (!st || !st->Step()) return -1;
    return st->Int(0);
  }

  fs::path dir_;
  Db db_;
};

// User 7 owns one completed task whose single file, shard and object share a sign, and also has a
// pending reference to that sign. Starting from these rows shows that the steps fill in data as
// well as add tables.
TEST_P(SchemaSteps, OldDatabaseIsBroughtUpOnceAndKeepsItsUploaders) {
  // The tables as an early build made them: no hold counts, no store names, no uploaders.
  ASSERT_TRUE(
      db_.Exec("CREATE TABLE tasks(id BIGINT PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, user_id BIGINT NOT NULL, "
               "path TEXT NOT NULL, dir BIGINT NOT NULL, status TEXT NOT NULL, other TEXT NOT NULL, "
               "file_count BIGINT NOT NULL, file_size BIGINT NOT NULL, storage_id BIGINT NOT NULL, "
               "expire_at BIGINT NOT NULL, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);"
               "CREATE TABLE task_files(id BIGINT PRIMARY KEY, task_id BIGINT NOT NULL, full_path TEXT NOT "
               "NULL, dir BIGINT NOT NULL, file BIGINT NOT NULL, link BIGINT NOT NULL, gid BIGINT NOT NULL, "
               "uid BIGINT NOT NULL, mode BIGINT NOT NULL, name TEXT NOT NULL, other TEXT, shard TEXT, sign "
               "TEXT NOT NULL, size BIGINT NOT NULL, status TEXT NOT NULL, storage_id BIGINT NOT NULL, "
               "created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);"
               "CREATE TABLE shard_refs(task_file_id BIGINT NOT NULL, seq BIGINT NOT NULL, sign TEXT NOT "
               "NULL, PRIMARY KEY(task_file_id, seq));"
               "CREATE TABLE objects(id BIGINT PRIMARY KEY, sign TEXT NOT NULL UNIQUE, size BIGINT NOT NULL, "
               "storage_id BIGINT NOT NULL, stored BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL, "
               "updated_at BIGINT NOT NULL);"
               "CREATE TABLE pending_refs(user_id BIGINT NOT NULL, sign TEXT NOT NULL, touched_at BIGINT NOT "
               "NULL, PRIMARY KEY(user_id, sign));"
               "INSERT INTO tasks VALUES(1, '123456', 7, '/d', 1, 'completed', '{}', 1, 3, 1, 9999999999, 0, 0);"
               "INSERT INTO task_files VALUES(1, 1, 'a', 0, 1, 0, 0, 0, 420, 'a', NULL, NULL, "
               "'0cc175b9c0f1b6a831c399e269772661', 3, 'completed', 1, 0, 0);"
               "INSERT INTO shard_refs VALUES(1, 0, '0cc175b9c0f1b6a831c399e269772661');"
               "INSERT INTO objects VALUES(1, '0cc175b9c0f1b6a831c399e269772661', 3, 1, 1, 0, 0);"
               "INSERT INTO pending_refs VALUES(7, '0cc175b9c0f1b6a831c399e269772661', 0)")
          .ok());
  // There is no schema_migrations table yet, and that has to read as version 0 rather than as an
  // error.
  auto v = SchemaVersion(db_);
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(*v, 0);
  // The second pass stands for a restart: it must succeed and apply nothing again. A step recorded
  // twice would break the row count checked below.
  for (int start = 0; start < 2; ++start) {
    auto st = MigrateSchema(db_, SchemaMigrations());
    ASSERT_TRUE(st.ok()) << st.message();
  }
  v = SchemaVersion(db_);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, LatestSchemaVersion());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM schema_migrations"), static_cast<int64_t>(SchemaMigrations().size()));
  // The old tables had no object_uploaders, so this row can only come from the steps.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_uploaders WHERE user_id = 7"), 1);
  // Count returns the column itself here: the reference that was there before must come out with
  // one use.
  EXPECT_EQ(Count("SELECT uses FROM pending_refs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM objects WHERE store_key = ''"), 1);
  // Tells an empty table from a missing one: without a users table the query would fail and give
  // -1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
}

// A step that alters nothing, so only its recorded version and oldest reader matter, and deleting
// its row undoes it fully.
Status NoChange(Db&) { return {}; }

// With latest = L, each round records steps L+1 and L+2 and then starts the service that knows
// only L. If L+2 names L as its oldest reader, that start succeeds; if it names L+2, the start is
// refused.
TEST_P(SchemaSteps, NewerDatabaseIsSharedOnlyWhenItsStepsAllowOlderServices) {
  ASSERT_TRUE(MigrateSchema(db_, SchemaMigrations()).ok());
  const int latest = LatestSchemaVersion();
  struct Case {
    const char* what;
    int oldestReader;
    bool olderMayRun;
  };
  for (const Case& c : {Case{"additive", latest, true}, Case{"incompatible", latest + 2, false}}) {
    SCOPED_TRACE(c.what);
    // A copy, so the added steps don't reach the list used for the older service below.
    auto newer = SchemaMigrations();
    // This step admits the older service in both rounds, so the outcome depends on the second step
    // alone.
    newer.push_back({newer.back().version + 1, "newer a", latest, NoChange});
    newer.push_back({newer.back().version + 1, c.what, c.oldestReader, NoChange});
    ASSERT_TRUE(MigrateSchema(db_, newer).ok());
    // The same call with the shorter list plays the older service starting on the newer database.
    auto st = MigrateSchema(db_, SchemaMigrations());
    EXPECT_EQ(st.ok(), c.olderMayRun) << (st.ok() ? "" : st.message());
    // A refusal has to name the version the database is at, L+2, not the one the service knows.
    if (!st.ok()) EXPECT_NE(st.message().find("schema version " + std::to_string(latest + 2)), std::string::npos);
    // Puts the record back to L for the next round, which would otherwise find L+1 and L+2 already
    // there.
    auto undo = db_.Prepare("DELETE FROM schema_migrations WHERE version > ?");
    ASSERT_TRUE(undo.ok());
    undo->Bind(static_cast<int64_t>(latest));
    ASSERT_TRUE(undo->Run().ok());
  }
}

// The pool of PostgreSQL connections: a thread's calls go to its own connection (the session
// lock one holds is another's refusal), a lease past the limit waits for a connection to come
// back, and the lock goes with its release.
TEST_P(SchemaSteps, PoolLeasesOneConnectionPerThreadUpToItsLimit) {
  if (GetParam() != DbKind::Postgres) GTEST_SKIP() << "SQLite has one connection";
  Db pool;
  // A pool of at most two connections, separate from db_ and on the URL's own database. The
  // variable is known to be set, since SetUp skips the case otherwise.
  ASSERT_TRUE(pool.OpenPostgres(std::getenv("VT_TEST_PG_URL"), 2).ok());
  constexpr int64_t kKey = 424242;
  pool.Acquire();
  auto mine = pool.TryLockSession(kKey);
  ASSERT_TRUE(mine.ok() && *mine);
  // Starts empty, and an empty optional equals neither true nor false, so a thread that never got
  // its answer fails the check. It is read only after the writing thread is joined, so it needs no
  // lock.
  std::optional<bool> other;
  std::thread second([&] {
    pool.Acquire();
    auto r = pool.TryLockSession(kKey);
    other = r.ok() && *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both connections leased meanwhile
    pool.Release();
  });
  while (pool.PoolStats().inUse < 2) std::this_thread::yield();
  EXPECT_EQ(pool.PoolStats().open, 2);
  // Both connections are leased at this point, one of them by this thread until the end, so only
  // the second thread's release can let this one go on.
  std::thread third([&] {
    pool.Acquire();  // waits for the second thread's connection
    pool.Release();
  });
  second.join();
  third.join();
  EXPECT_EQ(other, false);
  // Still two: the third thread was given the returned connection, not a new one.
  EXPECT_EQ(pool.PoolStats().open, 2);
  EXPECT_GE(pool.PoolStats().waits, 1u);
  // Must come before Release, while this thread still leases the connection that took the lock.
  ASSERT_TRUE(pool.UnlockSession(kKey).ok());
  pool.Release();
  std::thread after([&] {
    pool.Acquire();
    auto r = pool.TryLockSession(kKey);
    other = r.ok() && *r;
    // Gives the lock back so that the connection doesn't return to the pool still holding it.
    if (*other) (void)pool.UnlockSession(kKey);
    pool.Release();
  });
  after.join();
  EXPECT_EQ(other, true);
}

// The names returned here end up in the test names, and through them in each case's directory.
INSTANTIATE_TEST_SUITE_P(Backends, SchemaSteps, ::testing::Values(DbKind::Sqlite, DbKind::Postgres),
                         [](const auto& info) { return info.param == DbKind::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace vt::server
