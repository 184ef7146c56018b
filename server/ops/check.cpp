// The check command: the database and the store compared object by object. Differences:
// an object the database records as stored that the store lacks (or holds with another size or
// ETag), and a store object that no record keeps and no upload in progress holds (an orphan,
// such as a duplicate copy whose removal failed).
#include <cinttypes>
#include <map>
#include <set>

#include "server/actions/service.h"
#include "server/actions/service_util.h"

namespace vt::server {

namespace {

// Orphans younger than this may be the bytes of an upload being registered right now.
constexpr int64_t kOrphanMinAgeSeconds = 3600;

}  // namespace

Result<int64_t> Service::CheckStore(bool repair, std::FILE* out) {
  struct Record {
    std::string sign;
    int64_t size = 0;
    bool stored = false;
    bool used = false;
  };
  std::map<std::string, Record> byName;  // the kept copies' names in the store
  std::set<std::string> known;           // every recorded sign
  std::set<std::pair<int64_t, std::string>> holds;
  {
    std::lock_guard lock(mu_);
    auto st = db_.Prepare(
        "SELECT o.sign, o.size, o.stored, o.store_key, EXISTS (SELECT 1 FROM shard_refs r WHERE r.sign = o.sign) "
        "FROM objects o");
    if (!st) return st.error();
    while (st->Step()) {
      Record r{st->Text(0), st->Int(1), st->Int(2) != 0, st->Int(4) != 0};
      known.insert(r.sign);
      if (!r.stored) continue;
      const std::string name = st->Text(3).empty() ? r.sign : st->Text(3);
      byName.emplace(name, r);
    }
    if (!st->error().empty()) return Error(st->error());
    auto h = db_.Prepare("SELECT user_id, sign FROM pending_refs");
    if (!h) return h.error();
    while (h->Step()) holds.emplace(h->Int(0), h->Text(1));
    if (!h->error().empty()) return Error(h->error());
  }
  auto listed = store_->List();
  if (!listed) return listed.error();

  int64_t differences = 0;
  std::set<std::string> seen;
  std::vector<std::string> orphans;
  for (const auto& o : *listed) {
    seen.insert(o.name);
    auto rec = byName.find(o.name);
    if (rec != byName.end()) {
      if (o.size != rec->second.size) {
        ++differences;
        std::fprintf(out, "size differs: %s (database %" PRId64 ", store %" PRId64 ")\n", o.name.c_str(),
                     rec->second.size, o.size);
      } else if (!o.etag.empty() && o.etag != rec->second.sign) {
        ++differences;
        std::fprintf(out, "etag differs: %s (store %s)\n", o.name.c_str(), o.etag.c_str());
      }
      continue;
    }
    // A copy in flight: a remote copy's name is SIGN/ACCOUNT, held while its upload is open; a
    // local object's name is its sign, held by any account's hold or a record not yet stored.
    const std::string sign = o.name.substr(0, o.name.find('/'));
    bool held = false;
    if (store_->Remote()) {
      const std::string account = o.name.find('/') == std::string::npos ? "" : o.name.substr(o.name.find('/') + 1);
      char* end = nullptr;
      const long long id = std::strtoll(account.c_str(), &end, 10);
      held = !account.empty() && end && *end == '\0' && holds.count({id, sign}) > 0;
    } else {
      held = known.count(sign) > 0;
      for (auto it = holds.begin(); !held && it != holds.end(); ++it) held = it->second == sign;
    }
    if (held) continue;
    ++differences;
    std::fprintf(out, "orphan: %s (%" PRId64 " bytes)\n", o.name.c_str(), o.size);
    if (o.ageSeconds < 0 || o.ageSeconds >= kOrphanMinAgeSeconds || store_->Remote()) orphans.push_back(o.name);
  }
  std::vector<std::string> missingUnused;
  for (const auto& [name, rec] : byName) {
    if (seen.count(name)) continue;
    ++differences;
    std::fprintf(out, "missing: %s (%" PRId64 " bytes%s)\n", name.c_str(), rec.size,
                 rec.used ? ", used by task files: their content is lost" : ", no task uses it");
    if (!rec.used) missingUnused.push_back(rec.sign);
  }
  if (repair) {
    for (const auto& name : orphans) {
      if (auto st = store_->Remove(name); !st) {
        std::fprintf(out, "could not remove orphan: %s: %s\n", name.c_str(), st.message().c_str());
        continue;
      }
      std::fprintf(out, "removed orphan: %s\n", name.c_str());
    }
    std::lock_guard lock(mu_);
    for (const auto& sign : missingUnused) {
      // Forgotten only while still unused and without a hold, in one transaction each.
      Txn txn(db_);
      if (auto s = txn.Begin(); !s) return s.error();
      auto del = db_.Prepare(
          "DELETE FROM objects WHERE sign = ? AND NOT EXISTS (SELECT 1 FROM shard_refs r WHERE r.sign = objects.sign) "
          "AND NOT EXISTS (SELECT 1 FROM pending_refs p WHERE p.sign = objects.sign)");
      auto senders = db_.Prepare("DELETE FROM object_uploaders WHERE sign = ?");
      if (!del || !senders) return Error("database: prepare failed");
      del->Bind(sign);
      if (auto s = del->Run(); !s) return s.error();
      const bool gone = db_.Changes() == 1;
      if (gone) {
        senders->Bind(sign);
        if (auto s = senders->Run(); !s) return s.error();
      }
      if (auto s = txn.Commit(); !s) return s.error();
      if (gone) std::fprintf(out, "forgot missing object: %s\n", sign.c_str());
    }
  } else if (differences > 0) {
    std::fprintf(out, "dry run: nothing changed (--repair acts on orphans and unused missing objects)\n");
  }
  std::fprintf(out, "checked %zu records and %zu store objects: %" PRId64 " differences\n", byName.size(),
               listed->size(), differences);
  return differences;
}

}  // namespace vt::server
