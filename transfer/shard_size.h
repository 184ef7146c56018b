// How large the shards of a file are, as the reference service names them and as a client that
// knows the service's two sizes can foresee: the base size while a file fits in
// kShardsPerFile shards of it, else the base doubled until the file does, never above the
// maximum (a file larger than kShardsPerFile maximum shards gets more shards of the maximum).
// Larger shards for large files keep the number of per-shard round trips small on a slow link.
#pragma once

#include <cstdint>

namespace vt {

inline constexpr int64_t kShardsPerFile = 16;

// In MiB; baseMiB >= 1, and a maximum below the base counts as the base.
constexpr int64_t ShardSizeMiBFor(int64_t fileSize, int64_t baseMiB, int64_t maxMiB) {
  if (baseMiB < 1) baseMiB = 1;
  if (maxMiB < baseMiB) maxMiB = baseMiB;
  int64_t mib = baseMiB;
  while (mib * 2 <= maxMiB && fileSize > kShardsPerFile * mib * 1048576) mib *= 2;
  return mib;
}

}  // namespace vt
