/*
 * Builds and takes apart short texts: paths, separated lists, trimmed strings and byte counts. The
 * functions share no state and return new strings, so results don't depend on the lifetime of the
 * views passed in. The two size formatters both step by 1024 but differ in rounding, spacing and
 * how they treat zero and negatives.
 */
#include "utils/strings.h"
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace vt {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    // Drops one leading slash only, and never from the first non-empty part, so an absolute path
    // stays absolute: "/a/" and "/b" give "/a/b".
    if (!out.empty() && p.front() == '/') p.remove_prefix(1);
    out.append(p);
  }
  return out;
}

std::string LastElement(std::string_view path, char sep) {
  while (path.size() > 1 && path.back() == sep) path.remove_suffix(1);
  auto pos = path.rfind(sep);
  // The size test keeps a path made only of separators: "///" is trimmed to "/" and returned as
  // that, not as an empty name.
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

static bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Empty fields are kept: "a,,b" gives three items, "a," gives "a" and "", and an empty input gives
// one empty item.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at `start` without moving it, and the loop below would never
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string GoBool(bool b) { return b ? "true" : "false"; }

std::string GoList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string GoSeconds(long long secs) { return std::to_string(secs) + "s"; }

std::string formatFileSize(int64_t n) {
  if (n == 0) return "-";
  double x = static_cast<double>(n);
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  if (x >= kTB) return fmt::format("{:.2f}TB", x / kTB);
  if (x >= kGB) return fmt::format("{:.2f}GB", x / kGB);
  if (x >= kMB) return fmt::format("{:.2f}MB", x / kMB);
  if (x >= kKB) return fmt::format("{:.2f}KB", x / kKB);
  // Values under 1024 print as whole bytes; negatives land here too, so -2048 gives "-2048B".
  return fmt::format("{}B", n);
}

std::string ShortFileSize(int64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(std::max<int64_t>(bytes, 0));
  size_t unit = 0;
  // Stops at the last unit, so larger sizes grow the number instead: 2048 TB stays "2048 TB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Two decimals are always printed, so the dot stops the zero trimming before it reaches whole
  // digits: 1536 goes "1.50" to "1.5", and 102400 goes "100.00" to "100.", then "100".
  std::string text = fmt::format("{:.2f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + " " + kUnits[unit];
}

}  // namespace vt
