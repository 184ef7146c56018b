// Cached copies of objects that several entries of one download share, kept in the object cache
// directory under their signs.
#pragma once

#include <cstdint>
#include <string>

#include "download/download_context.h"
#include "download/file_digest.h"
#include "utils/result.h"

namespace vt {

enum class CacheUse { Taken, NotThere };

// Appends a cached copy of a shared object when one of the right size is there. The copy is
// checked against the sign as it is read; one that does not match is ignored (and fetched anew).
// The bytes also go into the file's running digest `whole` (rolled back when the copy is ignored).
Result<CacheUse> TakeCachedCopy(const DownloadContext& ctx, const std::string& sign, const std::string& cachePath,
                                int64_t objectSize, int64_t remaining, int outFd, int64_t offset,
                                RunningFileDigest* whole);

// Removes temporaries ("<sign>.vtdl-*.part") that a download which ended without cleaning up
// left in the object cache directory. Only ones untouched for a day: another process may be
// writing its own right now. Nothing outside the cache directory is looked at.
void RemoveStaleCacheTemporaries(const std::string& cacheDir);

}  // namespace vt
