// Re-creating a task's entries under the save directory: directories, then links, then regular
// files (each fetched and verified object by object), five workers per phase, with a start and
// a done report of every entry on "download-with-progress".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "download/download_context.h"
#include "download/entry_attrs.h"
#include "download/entry_place.h"
#include "transfer/records.h"
#include "utils/result.h"

namespace vt {

// One entry of a download's plan: as it is saved (its name made local and unique), and its place
// in the request's list.
struct PlannedEntry {
  UploadTaskFile entry;
  size_t index = 0;
};

// The outcome of the link and file phases: the first failure added, and how many entries failed.
// The directory phase reports only the count (its failures are logged).
// Entries left when the download was cancelled count neither as done nor as failed.
struct PhaseOutcome {
  std::optional<Error> first;
  int64_t failed = 0;
  int64_t done = 0;                 // entries handled without failure
  std::vector<size_t> failedIndex;  // positions in the phase's list of the failed entries
};

PhaseOutcome createAllDir(const std::vector<PlannedEntry>& dirs, const DownloadContext& ctx);
PhaseOutcome createAllLink(const std::vector<PlannedEntry>& links, const DownloadContext& ctx);
PhaseOutcome createAllFile(const std::vector<PlannedEntry>& files, const DownloadContext& ctx);

// After the three phases: syncs the directories that received entries, then gives every directory
// this download made its final owner and mode, deepest first (a recorded mode for a directory
// entry when modes are restored, else the usual mode of a new directory). Directories that were
// there before are left as they are.
// Directories in `leaveOpen` (those that hold, or lead to, an entry that failed) keep their
// owner-only mode so that a retry can still write there; they are returned, to be finished by it.
std::vector<std::string> finishAllDir(const std::vector<PlannedEntry>& dirs, const DownloadContext& ctx,
                                      const std::set<std::string>& leaveOpen = {});

// Re-creates one regular file at the save directory + its name (see download_file.cpp).
Status downloadFile(const UploadTaskFile& entry, const DownloadContext& ctx);

}  // namespace vt
