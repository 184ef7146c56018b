// The statements as the PostgreSQL back end sends them (no database needed).
#include <gtest/gtest.h>

#include "server/db/db.h"

namespace vt::server {
namespace {

TEST(PostgresDialect, RewritesOnlyTheFormsThatDiffer) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"SELECT id FROM tasks WHERE id = ? AND user_id = ?", "SELECT id FROM tasks WHERE id = $1 AND user_id = $2"},
           {"BEGIN IMMEDIATE", "BEGIN"},
           {"SELECT 1 WHERE instr(t.path, ?) > 0 AND (? = '' OR s = ?)",
            "SELECT 1 WHERE strpos(t.path, $1) > 0 AND ($2 = '' OR s = $3)"},
           // Quoted text keeps its question marks and words; other names ending in "instr" stay.
           {"SELECT '?', 'BEGIN IMMEDIATE', 'instr(' FROM t WHERE a = ?",
            "SELECT '?', 'BEGIN IMMEDIATE', 'instr(' FROM t WHERE a = $1"},
           {"SELECT myinstr(a) FROM t", "SELECT myinstr(a) FROM t"},
           {"INSERT OR IGNORE INTO grants(user_id, task_id) VALUES(?, ?)",
            "INSERT INTO grants(user_id, task_id) VALUES($1, $2) ON CONFLICT DO NOTHING"},
           {"UPDATE pending_refs SET uses = uses - 1 WHERE user_id = ?",
            "UPDATE pending_refs SET uses = uses - 1 WHERE user_id = $1"},
       }) {
    EXPECT_EQ(TranslateForPostgres(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace vt::server
