// How the chosen paths of a task become the first element of its entries' names, shared by the
// scan (which names the entries) and the download (which lays them out again).
//
// One chosen path: names are relative to it, as they always were. Several: every entry's name
// starts with its chosen path's own last element ("a/docs/README", "b/docs/README", "big.bin"),
// two chosen paths with the same last element get "docs" and "docs (1)", and the download puts
// those names directly under the save folder.
#pragma once

#include <string>
#include <vector>

namespace vt {

// "name (n).ext" ("name (n)" without an extension; a leading dot does not start one).
std::string NumberedName(const std::string& leaf, int n);

// The chosen paths of a task's "path" text (joined with ";"), each trimmed; empty ones dropped.
std::vector<std::string> ChosenPaths(const std::string& taskPath);

// The top name of each chosen path, in order ("" for a path that is empty once trimmed): its last
// element split at `sep`, made distinct from the earlier ones by a number. A last element that
// cannot be one name ("/", ".", "..") is "未命名".
std::vector<std::string> TopNames(const std::vector<std::string>& chosenPaths, char sep);

// True when the chosen paths (the raw list) hold two or more that are not empty once trimmed.
bool SeveralChosenPaths(const std::vector<std::string>& chosenPaths);

// `name` below `top` ("top/name"); `top` itself for "." or "".
std::string UnderTop(const std::string& top, const std::string& name);

}  // namespace vt
