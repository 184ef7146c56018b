// Signs of files this program wrote or read whole, kept in the digest cache under the stamp the
// file has in its place, so that verifying the folder later, or uploading it again, does not read
// the file once more.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/records.h"

namespace vt {

class DigestCache;

// Where one object of a file lies.
struct ObjectRange {
  std::string sign;
  int64_t offset = 0;
  int64_t size = 0;
};

// The objects of a file by where they lie, when the task says: every object but the last is the
// entry's shard size. Empty when that does not add up.
std::vector<ObjectRange> ObjectRanges(const UploadTaskFile& e);

// Keeps the signs of a file just checked against `entry` (its whole sign, its objects' signs when
// they lie at the entry's shard size, and `blockCrcs` of the same bytes). `fd` is the file, now
// under its final name; `checked` is what fstat said of it once its bytes were final (after its
// last sync). Nothing is kept when the file moved since (a write in between), when it is no longer
// linked anywhere, or without a cache.
void KeepWrittenSigns(DigestCache* digests, int fd, const struct stat& checked, const UploadTaskFile& entry,
                      const std::vector<uint32_t>& blockCrcs);

}  // namespace vt
