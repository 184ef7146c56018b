// Signs computed from files' content, kept across runs so that a file that has not changed is not
// read again for them. An entry is found only by the file's stamp (device, inode, size, and the
// modification and change times in nanoseconds); the change time cannot be set back by a program,
// so a file written to since always misses. The store is a small SQLite file (owner-only), bounded
// in size: the entries used longest ago go first. An entry that does not read back whole and
// consistent is dropped with a log line, never used.
//
// A hit is a claim about the content, not a proof: whoever sends bytes on the strength of a kept
// shard sign checks those bytes against it first (the service checks every shard it receives too).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.h"

struct sqlite3;

namespace vt {

struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp FileStampOf(const struct stat& st);

// The signs of one read pass over a file: its whole sign, its shards' signs at `shardBytes` and a
// CRC-32C of every block of `blockBytes` (either list may be empty, its size then 0).
struct CachedSigns {
  std::string fileSign;
  int64_t shardBytes = 0;
  std::vector<std::string> shardSigns;
  int64_t blockBytes = 0;
  std::vector<uint32_t> blockCrcs;
};

// ~/.vt/digest_cache.db
std::string DefaultDigestCachePath();

class DigestCache {
 public:
  static constexpr int64_t kDefaultLimitBytes = 64LL << 20;

  // Opens the store at `path` (made 0600 when new; the data directory is made when missing). A
  // store that cannot be opened, or is not a database, is started afresh; when even that fails
  // the cache keeps nothing (logged) and every lookup misses.
  explicit DigestCache(std::string path, int64_t limitBytes = kDefaultLimitBytes);
  ~DigestCache();
  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // The signs kept for a file of exactly this stamp. An entry of the same file (device and inode)
  // with another stamp is stale and removed.
  std::optional<CachedSigns> Find(const FileStamp& stamp);
  // Keeps the signs of a file (replacing what was kept for that device and inode), then drops the
  // entries used longest ago while the store holds more than its limit.
  void Store(const FileStamp& stamp, const CachedSigns& signs);
  // The same for several files at once (one write to the store).
  void StoreMany(const std::vector<std::pair<FileStamp, CachedSigns>>& files);
  // Forgets one file (its content was found not to match what was kept).
  void Forget(const FileStamp& stamp);
  // Empties the store.
  Status Clear();

  struct Usage {
    int64_t entries = 0;
    int64_t bytes = 0;  // what the entries hold (signs and checks), not the file's size
  };
  Usage Measure();
  const std::string& path() const { return path_; }

 private:
  bool OpenLocked();
  void CloseLocked();
  void TrimLocked();

  std::mutex mu_;
  std::string path_;
  int64_t limitBytes_;
  sqlite3* db_ = nullptr;
};

// The process's cache at DefaultDigestCachePath(), opened at first use.
DigestCache& ProcessDigestCache();

}  // namespace vt
