// Small text helpers shared by the modules.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Joins path components with "/", dropping empty components (an empty home gives relative paths).
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Last element of a path split at `sep` (trailing separators ignored); the path itself if none.
std::string LastElement(std::string_view path, char sep = '/');

std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Go-style "%v" renderings used in the program's log lines and messages.
std::string GoBool(bool b);                                 // "true" / "false"
std::string GoList(const std::vector<std::string>& items);  // "[a b c]"
std::string GoSeconds(long long secs);                      // "3s"

// A size for people: "-" for 0, "1023B", "1.50KB", "500.00GB", "1.00TB".
std::string formatFileSize(int64_t n);

// A size in a sentence: "0 B", "512 B", "1.5 KB", "2.25 GB" (steps of 1024, at most two decimals).
std::string ShortFileSize(int64_t bytes);

}  // namespace vt
