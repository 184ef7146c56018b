// Where an entry of a download goes: its parent directory beneath the save directory, opened
// without following links, and its last name.
#pragma once

#include <string>

#include "download/download_context.h"
#include "download/safe_fs.h"
#include "transfer/task_layout.h"

namespace vt {

struct EntryPlace {
  safefs::UniqueFd parent;
  std::string parentRel;  // the parent beneath the save directory ("" for the save directory)
  std::string leaf;
  std::string localPath;
};
// Fails with kind UnsafeName and the final text when the name is refused or a link stands on the
// way; any other failure is the system's (errno, and its reason as the text).
// `createParents`: make missing directories on the way, owner-only (kNewDirMode) and recorded in
// ctx.dirs: they get their final modes once the download has written into them.
Result<EntryPlace> PlaceEntry(const DownloadContext& ctx, const std::string& name, bool createParents);

inline constexpr mode_t kNewDirMode = 0700;

// The first "name (n).ext" (n from 1) that names nothing in `dirFd`, or "" when none is found.
std::string FreeNumberedName(int dirFd, const std::string& leaf);

// The save directory joined with an entry name, as texts show it.
std::string LocalPathText(const std::string& saveDir, const std::string& name);

}  // namespace vt
