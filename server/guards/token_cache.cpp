/*
 * Maps a user and token digest to an account id for a short lifetime under one mutex; callers pass
 * in the time, Remember bounds the size and Forget drops a user's entries.
 */
#include "server/guards/token_cache.h"

namespace vt::server {

std::optional<int64_t> TokenCache::Find(const std::string& user, const std::string& digest, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(user, digest));
  if (it == entries_.end()) return std::nullopt;
  // With a lifetime of 5 s, an entry checked at 10 s is found at 14.9 s and erased at 15 s; a
  // `now` before the check also counts as expired.
  if (now - it->second.checked >= lifetime_ || now < it->second.checked) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.userId;
}

void TokenCache::Remember(const std::string& user, const std::string& digest, int64_t userId, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= maxEntries_) {
    // Stale entries go first; when all are fresh the table starts over (one lookup each).
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.checked >= lifetime_ ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= maxEntries_) entries_.clear();
  }
  entries_[Key(user, digest)] = Entry{userId, now};
}

void TokenCache::Forget(const std::string& user) {
  std::lock_guard lock(mu_);
  // The zero byte ends the name, so forgetting "ann" leaves the entries of "anna".
  const std::string prefix = user + '\0';
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->first.compare(0, prefix.size(), prefix) == 0 ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace vt::server
