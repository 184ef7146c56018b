// Tokens this process checked against the database a moment ago: every call of a client carries
// its token, and most come in bursts, so a token is looked up again only after a few seconds.
// A token that a newer sign-in pruned stays accepted here for at most that long.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vt::server {

class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TokenCache(std::chrono::milliseconds lifetime = std::chrono::seconds(5), size_t maxEntries = 8192)
      : lifetime_(lifetime), maxEntries_(maxEntries) {}

  // The account of a token checked within the lifetime.
  std::optional<int64_t> Find(const std::string& user, const std::string& digest, Clock::time_point now);
  void Remember(const std::string& user, const std::string& digest, int64_t userId, Clock::time_point now);
  // A sign-in changed the user's tokens.
  void Forget(const std::string& user);

 private:
  struct Entry {
    int64_t userId;
    Clock::time_point checked;
  };
  static std::string Key(const std::string& user, const std::string& digest) { return user + '\0' + digest; }

  std::chrono::milliseconds lifetime_;
  size_t maxEntries_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vt::server
