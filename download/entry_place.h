// Where an entry of a download goes: its parent directory beneath the save directory, opened
// without following links, and its last name.
#pragma once

#include <string>

#include "download/download_context.h"
#include "download/safe_fs.h"

namespace vt {

struct EntryPlace {
  safefs::UniqueFd parent;
  std::string leaf;
  std::string localPath;
};
enum class PlaceFailure { None, Refused, ThroughLink, Io };
struct PlaceResult {
  EntryPlace place;
  PlaceFailure failure = PlaceFailure::None;
  std::string message;  // final text for Refused / ThroughLink, the system's reason for Io
};
// `createParents`: make missing directories on the way (mode 0777 before the umask).
PlaceResult PlaceEntry(const DownloadContext& ctx, const std::string& name, bool createParents);

// The save directory joined with an entry name, as texts show it.
std::string LocalPathText(const std::string& saveDir, const std::string& name);

}  // namespace vt
