// Scanning the chosen paths into a file tree: one row per regular file for the page, and one
// entry per regular file, directory and symbolic link for the upload task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/records.h"
#include "utils/result.h"
#include "utils/strings.h"

namespace vt::upload {

inline constexpr int64_t kMaxFileCount = 5000;
inline constexpr int64_t kMaxTotalSize = 536870912000;  // 500 GiB

// True when the path is to be left out: a hidden last element (when skipHidden), or an exclusion
// pattern that matches the relative path or the last element, or occurs in the relative path.
bool shouldSkipFile(const std::string& fullPath, const std::string& relPath, bool skipHidden,
                    const std::vector<std::string>& patterns);

// Scans the request's paths. Fails only with the two limit messages.
//
// Names that are not valid UTF-8 cannot travel in the JSON texts that carry entries to the page
// and the service, and a replaced name would point at a different file. Such an entry (with
// everything beneath a directory of that name), and a link whose target is not valid UTF-8, is
// left out with a warning in the log; the scan goes on with the rest.
Result<FileTree> GetFileTree(const GetFileTreeRequest& request);

// What the hidden-name rule left out of a scan (entries an exclusion pattern also matches are the
// user's own choice and not counted): a hidden folder counts once, with nothing beneath it.
struct HiddenLeftOut {
  static constexpr size_t kNamesKept = 5;
  int64_t dirs = 0;
  int64_t files = 0;               // every other kind of entry
  std::vector<std::string> names;  // the first kNamesKept, as named in the task (a chosen path: its path)
  int64_t count() const { return dirs + files; }
};

// The same scan, telling what the hidden-name rule left out.
Result<FileTree> GetFileTree(const GetFileTreeRequest& request, HiddenLeftOut& hidden);

// The walk of one chosen directory (white space already removed); adds to the tree.
void scanDirectory(const std::string& dir, bool skipHidden, const std::vector<std::string>& patterns, FileTree& tree);

// Lexical clean-up of a path: repeated separators, "." and ".." elements, trailing separators.
std::string CleanPath(const std::string& path);

// The last element of a path ("." for an empty path, "/" for the root).
std::string BaseName(const std::string& path);

}  // namespace vt::upload
