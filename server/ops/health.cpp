// Readiness for balancers and operators: the database answers a statement, the store answers
// (a write, for a remote store) and has room.
#include "server/actions/service.h"
#include "server/actions/service_util.h"

namespace vt::server {

namespace {

constexpr auto kReadinessKept = std::chrono::seconds(1);

}  // namespace

Service::Readiness Service::CheckReadiness() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(healthMu_);
    if (checkedAt_.time_since_epoch().count() != 0 && now - checkedAt_ < kReadinessKept) return lastReadiness_;
  }
  Readiness r;
  {
    std::lock_guard lock(mu_);
    auto st = db_.Prepare("SELECT 1");
    if (!st) {
      r = {false, "database: " + st.message()};
    } else if (!st->Step()) {
      r = {false, "database: " + (st->error().empty() ? std::string("no answer") : st->error())};
    }
  }
  const StoreState store = store_->State();
  if (store.kind != StoreState::Kind::Ready) storeErrors_.fetch_add(1);
  if (r.ready && store.kind == StoreState::Kind::Full) r = {false, "store full: " + store.detail};
  if (r.ready && store.kind == StoreState::Kind::Unreachable) r = {false, "store unavailable: " + store.detail};
  std::lock_guard lock(healthMu_);
  checkedAt_ = now;
  lastReadiness_ = r;
  lastStore_ = store;
  storeCheckedAt_ = now;
  return r;
}

bool Service::StoreFull() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(healthMu_);
    // A remote store is asked only by readiness checks (a write each); its last answer holds.
    if (store_->Remote() || (storeCheckedAt_.time_since_epoch().count() != 0 && now - storeCheckedAt_ < kReadinessKept))
      return lastStore_.kind == StoreState::Kind::Full;
  }
  const StoreState store = store_->State();
  std::lock_guard lock(healthMu_);
  lastStore_ = store;
  storeCheckedAt_ = now;
  return store.kind == StoreState::Kind::Full;
}

void Service::NoteStoreFull(const std::string& detail) {
  storeErrors_.fetch_add(1);
  std::lock_guard lock(healthMu_);
  lastStore_ = {StoreState::Kind::Full, detail};
  storeCheckedAt_ = std::chrono::steady_clock::now();
}

}  // namespace vt::server
