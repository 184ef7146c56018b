// One regular file of a download in two steps: fetched and checked under a temporary name next to
// its final one, then synced and given its name. The second step may run beside the next file's
// fetch; a file counts as done only once it has its name.
#pragma once

#include <memory>

#include "download/download_context.h"
#include "transfer/records.h"
#include "utils/result.h"

namespace vt {

struct FetchedFile;
struct FetchedFileDeleter {
  void operator()(FetchedFile* f) const;
};
// Until it is put in place, dropping it removes its temporary file (a partial one stays where it
// is kept for a later continuation). It refers to the entry and the context it was fetched with.
using FetchedFilePtr = std::unique_ptr<FetchedFile, FetchedFileDeleter>;

// Fetches and checks the file; null without an error when nothing is left to do (an identical
// file is there, or the conflict policy keeps what is there).
Result<FetchedFilePtr> FetchFile(const UploadTaskFile& entry, const DownloadContext& ctx);

// Syncs the fetched file, restores its mode, owner and time, and renames it into place.
Status PutInPlace(FetchedFilePtr fetched);

}  // namespace vt
