/*
 * Keeps the token buckets and miss counts in the table lookup_limits, so that CodeGuardRules does
 * its arithmetic on rows instead of on memory. Admit and Miss both go through Update, which loads
 * the address's and the account's row in one transaction, lets a lambda change the two states,
 * writes both back and commits. Prune is a single DELETE outside that path.
 */
#include "server/guards/shared_code_guard.h"

#include <cmath>

namespace vt::server {

namespace {

// Times in milliseconds of the database's clock, tokens in millionths: whole numbers only.
constexpr const char* kNowMs = "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";

int64_t Ms(double seconds) { return std::llround(seconds * 1000); }
int64_t Micro(double tokens) { return std::llround(tokens * 1e6); }

}  // namespace

template <class Step>
Status SharedCodeGuard::Update(int64_t userId, const std::string& address, Step step) {
  Txn txn(db_);
  if (auto s = txn.Begin(); !s) return s;
  // The assignment on conflict changes nothing but is needed: DO NOTHING would neither lock an
  // existing row nor return it. A new row starts at -1000000 millionths, which is -1 token, the
  // mark of a bucket not yet filled.
  const std::string upsert =
      std::string(
          "INSERT INTO lookup_limits(subject, tokens, refilled_ms, misses, miss_ms, blocked_ms) "
          "VALUES(?, -1000000, 0, 0, 0, 0) ON CONFLICT(subject) DO UPDATE SET subject = excluded.subject "
          "RETURNING tokens, refilled_ms, misses, miss_ms, blocked_ms, ") +
      kNowMs;
  auto up = db_.Prepare(upsert.c_str());
  if (!up) return up.error();
  const std::string& subject = rules_.limits().subject;
  const std::string keys[2] = {subject + CodeGuardRules::AddressKey(address),
                               subject + CodeGuardRules::AccountKey(userId)};
  CodeGuardState states[2];
  double now = 0;
  for (int i = 0; i < 2; ++i) {
    up->Reset();
    up->Bind(keys[i]);
    if (!up->Step()) return Error(up->error().empty() ? "lookup limits: no row" : up->error());
    states[i] = {.tokens = up->Int(0) / 1e6,
                 .refilledAt = up->Int(1) / 1000.0,
                 .misses = static_cast<int>(up->Int(2)),
                 .missAt = up->Int(3) / 1000.0,
                 .blockedUntil = up->Int(4) / 1000.0};
    // The last pass decides: the time comes from the account's row, read when both rows are
    // locked, since clock_timestamp() moves on within a transaction.
    now = up->Int(5) / 1000.0;
    while (up->Step()) {
    }
  }
  // The array has the address first for the lock order, while `step` takes the account first.
  step(states[1], states[0], now);
  auto put = db_.Prepare(
      "UPDATE lookup_limits SET tokens = ?, refilled_ms = ?, misses = ?, miss_ms = ?, blocked_ms = ? WHERE subject = "
      "?");
  if (!put) return put.error();
  for (int i = 0; i < 2; ++i) {
    const CodeGuardState& e = states[i];
    put->Reset();
    put->Bind(Micro(e.tokens), Ms(e.refilledAt), e.misses, Ms(e.missAt), Ms(e.blockedUntil), keys[i]);
    if (auto s = put->Run(); !s) return s;
  }
  return txn.Commit();
}

Result<int64_t> SharedCodeGuard::Admit(int64_t userId, const std::string& address) {
  int64_t wait = 0;
  auto s = Update(userId, address, [&](CodeGuardState& account, CodeGuardState& addr, double now) {
    wait = rules_.Admit(account, addr, now);
  });
  if (!s) return s.error();
  return wait;
}

Status SharedCodeGuard::Miss(int64_t userId, const std::string& address) {
  return Update(userId, address,
                [&](CodeGuardState& account, CodeGuardState& addr, double now) { rules_.Miss(account, addr, now); });
}

// With forgiveSeconds at 600, a row with 3 misses goes once 3 * 600,000 ms (30 minutes) have
// passed since miss_ms, if its last refill is also over an hour old and no block is running.
Result<int64_t> SharedCodeGuard::Prune() {
  // The same test as CodeGuardRules::Idle, on the rows where they lie (a row just taken by a
  // lookup is never idle: its refill time is now).
  const std::string sql = std::string("DELETE FROM lookup_limits WHERE blocked_ms <= ") + kNowMs +
                          " AND refilled_ms < " + kNowMs + " - 3600000 AND (misses = 0 OR miss_ms + misses * ? < " +
                          kNowMs + ")";
  auto del = db_.Prepare(sql.c_str());
  if (!del) return del.error();
  del->Bind(Ms(rules_.limits().forgiveSeconds));
  if (auto s = del->Run(); !s) return s.error();
  return db_.Changes();
}

}  // namespace vt::server
