/*
 * Works out where a file's objects lie and turns a just-checked file into a digest cache entry
 * under its stamp. Keep refuses a file that moved since its check and hands the signs it can
 * gather to Add, which batches them under the mutex. Flush swaps the batch out and stores it; Add
 * calls it once the batch is big or old enough, the destructor at the end. Without a cache all of
 * this does nothing.
 */
#include "download/pending_signs.h"

#include "transfer/crc32c.h"
#include "transfer/digest_cache.h"
#include "utils/md5.h"

namespace vt {

namespace {
constexpr int64_t kMiB = 1 << 20;
// Gathered signs go to the store when there are this many, or when the first waited this long.
constexpr size_t kFlushFiles = 256;
constexpr std::chrono::seconds kFlushAfter{2};
}  // namespace

std::vector<ObjectRange> ObjectRanges(const UploadTaskFile& e) {
  std::vector<ObjectRange> out;
  if (!e.shard || e.shard->empty() || e.size <= 0) return out;
  const auto& signs = *e.shard;
  if (signs.size() == 1) return {{signs[0], 0, e.size}};
  if (e.shardSize <= 0 || e.shardSize > (int64_t{1} << 20)) return out;
  const int64_t each = e.shardSize * kMiB;
  const auto n = static_cast<int64_t>(signs.size());
  // Dividing first keeps the products after it from overflowing. The last object must hold at
  // least one byte and at most a full shard: 3 signs at 4 MiB fit a 10 MiB file as 4, 4 and 2,
  // while an 8 MiB file would leave the third empty and gives no ranges.
  if (each > e.size / (n - 1) || (n - 1) * each >= e.size || e.size - (n - 1) * each > each) return out;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t at = i * each;
    out.push_back({signs[static_cast<size_t>(i)], at, i + 1 < n ? each : e.size - at});
  }
  return out;
}

void PendingSigns::Keep(int fd, const struct stat& checked, const UploadTaskFile& entry,
                        const std::vector<uint32_t>& blockCrcs) {
  if (cache_ == nullptr || !IsMd5Sign(entry.sign)) return;
  struct stat now {};
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_nlink == 0) return;
  // Taking its name changes the file's change time, nothing else; a write would move the
  // modification time or the size.
  if (now.st_dev != checked.st_dev || now.st_ino != checked.st_ino || now.st_size != checked.st_size ||
      now.st_size != entry.size || now.st_mtim.tv_sec != checked.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != checked.st_mtim.tv_nsec)
    return;
  CachedSigns signs;
  signs.fileSign = entry.sign;
  const std::vector<ObjectRange> ranges = ObjectRanges(entry);
  bool objectsOk = !ranges.empty();
  for (const ObjectRange& r : ranges) objectsOk = objectsOk && IsMd5Sign(r.sign);
  // One sign of another form drops all object signs; the whole file's sign is still kept.
  if (objectsOk) {
    // A file of one object was cut at the entry's shard size too, when the task names one.
    signs.shardBytes = ranges.size() > 1                                             ? ranges[0].size
                       : entry.shardSize > 0 && entry.shardSize * kMiB >= entry.size ? entry.shardSize * kMiB
                                                                                     : entry.size;
    for (const ObjectRange& r : ranges) signs.shardSigns.push_back(r.sign);
  }
  // Taken only with one checksum per block, a shorter last block counted too.
  if (!blockCrcs.empty() && static_cast<int64_t>(blockCrcs.size()) == (entry.size + kCheckBlock - 1) / kCheckBlock) {
    signs.blockBytes = kCheckBlock;
    signs.blockCrcs = blockCrcs;
  }
  Add(FileStampOf(now), std::move(signs));
}

void PendingSigns::Add(const FileStamp& stamp, CachedSigns signs) {
  if (cache_ == nullptr) return;
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto t = std::chrono::steady_clock::now();
    if (pending_.empty()) firstPending_ = t;
    pending_.emplace_back(stamp, std::move(signs));
    // The age is looked at only when something is added; no timer runs.
    due = pending_.size() >= kFlushFiles || t - firstPending_ >= kFlushAfter;
  }
  if (due) Flush();
}

void PendingSigns::Flush() {
  if (cache_ == nullptr) return;
  std::vector<std::pair<FileStamp, CachedSigns>> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped out so that other workers can go on adding while the store is written.
    batch.swap(pending_);
  }
  cache_->StoreMany(batch);
}

}  // namespace vt
