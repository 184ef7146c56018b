// The limits of lookups by code kept in a PostgreSQL database, so that several service
// processes behind one address count every caller against one set of limits (a guesser gains
// nothing by reaching different processes). The rules are those of CodeGuard; the clock is the
// database's, the same for every process.
#pragma once

#include <cstdint>
#include <string>

#include "server/db/db.h"
#include "server/guards/code_guard.h"
#include "utils/result.h"

namespace vt::server {

class SharedCodeGuard {
 public:
  SharedCodeGuard(Db& db, CodeGuardLimits limits) : db_(db), rules_(limits) {}
  // As CodeGuard::Admit / Miss. The caller holds the connection (the service's lock).
  Result<int64_t> Admit(int64_t userId, const std::string& address);
  Status Miss(int64_t userId, const std::string& address);
  // Forgets the rows with nothing left to remember; the number removed.
  Result<int64_t> Prune();

 private:
  // One transaction: the caller's two rows made or locked by an upsert (address first, then
  // account: one order in every process, so two never wait on each other), changed by `step`
  // at the database's time and written back.
  template <class Step>
  Status Update(int64_t userId, const std::string& address, Step step);

  Db& db_;
  CodeGuardRules rules_;
};

}  // namespace vt::server
