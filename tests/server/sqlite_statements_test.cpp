// The SQLite connection keeps its prepared statements between uses: a statement taken again must
// behave as a fresh one (no rows or bindings of its last use, no old snapshot), two users of
// one text must not share a statement, and a statement may outlive the connection.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vt::server
