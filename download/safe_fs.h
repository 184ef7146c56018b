// File-system access beneath a download's save directory. Names, link targets and URLs come
// from the service and are treated as hostile: every path below the save directory is resolved
// one directory at a time without following symbolic links, so that nothing is ever created,
// written, removed or changed through a link, not even one made earlier by the same download.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "utils/fd.h"
#include "utils/result.h"

namespace vt::safefs {

// Descriptors are owned as everywhere else in the program.
using UniqueFd = vt::UniqueFd;

// Entry names a download takes: at most PATH_MAX bytes, components of at most NAME_MAX bytes,
// and a few hundred levels (each made and opened one at a time).
inline constexpr size_t kMaxEntryNameBytes = 4096;
inline constexpr size_t kMaxComponentBytes = 255;
inline constexpr size_t kMaxEntryDepth = 256;

// Splits an entry name (already in local separators) into its components. Refuses a name that
// is empty, absolute, holds a NUL or a ".." component, has nothing left once "." and empty
// components are dropped, or is longer or deeper than the limits above. The error text says why.
Result<std::vector<std::string>> SplitEntryName(std::string_view name);

// The refusal of an entry name for logs and the page: "拒绝不安全的名称 NAME: WHY", the name
// quoted as JSON and cut after its first 200 bytes (a hostile name may be megabytes long).
std::string RefusedNameText(std::string_view name, const std::string& why);

// A single file-name component that names something inside its directory: not empty, not "."
// or "..", no "/" and no NUL.
bool IsPlainName(std::string_view s);

// A failed resolution is an Error with the failing step's errno; one where a symbolic link (or a
// non-directory reached through one) stood where a directory was needed has kind UnsafeName.
inline bool ThroughLink(const Error& e) { return e.kind == ErrorKind::UnsafeName; }

// Opens the directory reached by `parts` below `root` (an O_PATH descriptor: good for *at calls,
// fchown and traversal, not for reading). With `create`, missing directories are made with
// `mode` (before the umask). A symbolic link on the way is never followed: the call fails with
// kind UnsafeName. Uses openat2(RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS) where the kernel has it,
// else a component-by-component walk with O_NOFOLLOW. `created`, when given, receives the path
// (components joined by "/") of every directory this call made.
Result<UniqueFd> OpenDirBeneath(int root, const std::vector<std::string>& parts, bool create, mode_t mode = 0777,
                                std::vector<std::string>* created = nullptr);

// Opens `path` (the user's own choice: links in it are followed) as a directory root.
Result<UniqueFd> OpenRoot(const std::string& path);

// Tests force the component walk to cover kernels without openat2.
void SetUseOpenat2(bool enabled);
bool Openat2Available();

}  // namespace vt::safefs
