// The SQLite connection keeps its prepared statements between uses: a statement taken again must
// behave as a fresh one (no rows or bindings of its last use, no old snapshot), two users of
// one text must not share a statement, and a statement may outlive the connection. Its log is
// copied back on a thread of its own: a process killed amid a stream of commits keeps every
// commit, and the log does not grow without bound.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/db/db.h"

namespace vt::server {
namespace {

namespace fs = std::filesystem;

class SqliteStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vt-sqlite-stmts-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(db_.Open((dir_ / "t.db").string()).ok());
    ASSERT_TRUE(db_.Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1), (2);").ok());
  }
  void TearDown() override {
    db_.Close();
    fs::remove_all(dir_);
  }
  std::vector<int64_t> All() {
    std::vector<int64_t> out;
    auto st = db_.Prepare("SELECT v FROM t ORDER BY v");
    EXPECT_TRUE(st.ok());
    if (!st) return out;
    while (st->Step()) out.push_back(st->Int(0));
    EXPECT_EQ(st->error(), "");
    return out;
  }

  fs::path dir_;
  Db db_;
};

TEST_F(SqliteStatements, AStatementTakenAgainStartsAfresh) {
  {
    // Given back after its first row, and with a binding.
    auto st = db_.Prepare("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->Step());
    auto count = db_.Prepare("SELECT COUNT(*) FROM t WHERE v = ?");
    ASSERT_TRUE(count.ok());
    count->Bind(int64_t{2});
    ASSERT_TRUE(count->Step());
    EXPECT_EQ(count->Int(0), 1);
  }
  // A write after the partial read is seen: the given-back statement holds no old snapshot.
  ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES(3)").ok());
  EXPECT_EQ(All(), (std::vector<int64_t>{1, 2, 3}));
  // The binding is gone with its use: unbound, the parameter is NULL and matches nothing.
  auto count = db_.Prepare("SELECT COUNT(*) FROM t WHERE v = ?");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->Step());
  EXPECT_EQ(count->Int(0), 0);
}

TEST_F(SqliteStatements, TwoUsersOfOneTextDoNotShareAStatement) {
  auto outer = db_.Prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(outer.ok());
  std::vector<std::pair<int64_t, std::vector<int64_t>>> seen;
  while (outer->Step()) seen.emplace_back(outer->Int(0), All());
  EXPECT_EQ(outer->error(), "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 1);
  EXPECT_EQ(seen[1].first, 2);
  EXPECT_EQ(seen[1].second, (std::vector<int64_t>{1, 2}));
}

TEST_F(SqliteStatements, TransactionsAndTextsOfSeveralStatementsStillRun) {
  for (int round = 0; round < 3; ++round) {
    {
      Txn dropped(db_);
      ASSERT_TRUE(dropped.Begin().ok());
      ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES(10)").ok());
    }  // rolled back
    Txn kept(db_);
    ASSERT_TRUE(kept.Begin().ok());
    ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES(20)").ok());
    ASSERT_TRUE(kept.Commit().ok());
  }
  EXPECT_EQ(All(), (std::vector<int64_t>{1, 2, 20, 20, 20}));
  // Every statement of a text runs, not only its first; a failing one is reported.
  ASSERT_TRUE(db_.Exec("CREATE TABLE a(x); CREATE TABLE b(x); INSERT INTO b VALUES(7);").ok());
  auto b = db_.Prepare("SELECT x FROM b");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->Step());
  EXPECT_EQ(b->Int(0), 7);
  EXPECT_FALSE(db_.Exec("INSERT INTO nowhere VALUES(1)").ok());
  EXPECT_FALSE(db_.Exec("COMMIT").ok());  // no transaction is open
}

TEST_F(SqliteStatements, AStatementMayOutliveItsConnection) {
  std::optional<Stmt> late;
  {
    auto st = db_.Prepare("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(st.ok());
    late.emplace(std::move(*st));
  }
  db_.Close();
  late.reset();  // finalized after the close, not put back into a closed connection's cache
  ASSERT_TRUE(db_.Open((dir_ / "t.db").string()).ok());
  EXPECT_EQ(All(), (std::vector<int64_t>{1, 2}));
}

// A child process commits one row per transaction (with index pages all over, as the service's
// tables of signs have) and says after each commit how many it has made; it is killed at some
// point in the stream. Every commit it reported is there after the database is opened again.
TEST(SqliteLog, AKilledProcessKeepsEveryCommitAndItsLogStaysBounded) {
  const fs::path dir = fs::temp_directory_path() / ("vt-sqlite-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "t.db").string();
  constexpr int kRows = 4000, kKillAfter = 3000;
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFd[0]);
    Db db;
    bool ok = db.Open(path).ok() && db.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;").ok() &&
              db.Exec("CREATE TABLE r(n INTEGER PRIMARY KEY, sign TEXT NOT NULL UNIQUE, pad BLOB NOT NULL)").ok();
    for (int n = 1; ok && n <= kRows; ++n) {
      Txn txn(db);
      auto ins = db.Prepare("INSERT INTO r(n, sign, pad) VALUES(?, hex(randomblob(16)), zeroblob(600))");
      ok = txn.Begin().ok() && ins.ok() && ins->Bind(int64_t{n}).Run().ok() && txn.Commit().ok();
      if (ok) ok = ::write(pipeFd[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
    }
    // Never reached when killed; a failure shows as a short count.
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipeFd[1]);
  int reported = 0, n = 0;
  uintmax_t largestLog = 0;
  std::error_code ec;
  while (::read(pipeFd[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    reported = n;
    largestLog = std::max(largestLog, fs::file_size(path + "-wal", ec));
    if (reported == kKillAfter) ::kill(child, SIGKILL);
  }
  ::close(pipeFd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself after " << reported << " rows";
  ASSERT_GE(reported, kKillAfter);
  // SQLite copies back every 1000 pages; a log behind a steady stream of commits that never
  // starts again would hold every page written (several per commit here).
  EXPECT_LT(largestLog, uintmax_t{6000} * 4120) << "the log grew to " << largestLog << " bytes";

  Db db;
  ASSERT_TRUE(db.Open(path).ok());
  auto count = db.Prepare("SELECT COUNT(*), MAX(n) FROM r");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->Step());
  EXPECT_GE(count->Int(0), reported);
  EXPECT_EQ(count->Int(0), count->Int(1));
  count->Reset();
  db.Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vt::server
