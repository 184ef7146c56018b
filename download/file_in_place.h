// What stands at a downloaded file's final name, and taking that name once the file is complete.
#pragma once

#include <string>

#include "download/download_context.h"
#include "download/pending_signs.h"
#include "transfer/records.h"
#include "utils/result.h"

namespace vt {

enum class Existing { None, Identical, Different, Other };

// A file of the task's size is compared by its sign (from the digest cache when its stamp is known
// there; when read, its signs are kept for the next look).
Existing LookAtExisting(int parent, const char* leaf, const UploadTaskFile& entry, PendingSigns* signs);

// Renames the finished temporary into place as the conflict policy says.
Status PutInPlace(int parent, const std::string& tmpName, const std::string& leaf, const std::string& localPath,
                  const DownloadContext& ctx);

}  // namespace vt
