// Signs of files this program wrote or read whole, kept in the digest cache under the stamp the
// file has in its place, so that verifying the folder later, or uploading it again, does not read
// the file once more.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transfer/digest_cache.h"
#include "transfer/records.h"

namespace vt {

// Where one object of a file lies.
struct ObjectRange {
  std::string sign;
  int64_t offset = 0;
  int64_t size = 0;
};

// The objects of a file by where they lie, when the task says: every object but the last is the
// entry's shard size. Empty when that does not add up.
std::vector<ObjectRange> ObjectRanges(const UploadTaskFile& e);

// The signs of the files one download, repair or verify writes or reads, gathered and kept in
// the digest cache a few hundred at a time: a write of the store per file would cost more than
// many small files take to download. What is gathered goes to the cache at Flush, at the latest
// when this goes. Workers may call Keep and Add at once.
class PendingSigns {
 public:
  explicit PendingSigns(DigestCache* cache) : cache_(cache) {}
  ~PendingSigns() { Flush(); }
  PendingSigns(const PendingSigns&) = delete;
  PendingSigns& operator=(const PendingSigns&) = delete;

  // Where the signs go (for lookups); null when nowhere.
  DigestCache* cache() const { return cache_; }
  // The signs of a file just checked against `entry`: its whole sign, its objects' signs when
  // they lie at the entry's shard size, and `blockCrcs` of the same bytes. `fd` is the file, now
  // under its final name; `checked` is what fstat said of it once its bytes were final (after its
  // last sync). Nothing is kept when the file moved since (a write in between) or when it is no
  // longer linked anywhere.
  void Keep(int fd, const struct stat& checked, const UploadTaskFile& entry, const std::vector<uint32_t>& blockCrcs);
  // The signs of a file of that stamp, from a read of it.
  void Add(const FileStamp& stamp, CachedSigns signs);
  void Flush();

 private:
  DigestCache* cache_;
  std::mutex mu_;
  std::vector<std::pair<FileStamp, CachedSigns>> pending_;
  std::chrono::steady_clock::time_point firstPending_;
};

}  // namespace vt
