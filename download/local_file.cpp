/*
 * Names temporary files, recognises those names again, and removes the files unless they are kept.
 * IsTempName mirrors the format in TempName, so the two must change together.
 */
#include "download/local_file.h"

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "utils/owner.h"

namespace vt {

std::string OsError(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

std::string TempName(const std::string& prefix) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}.vtdl-{:016x}-{}.part", prefix, rng(), counter.fetch_add(1));
}

bool IsTempName(std::string_view name) {
  constexpr std::string_view kMark = ".vtdl-", kEnd = ".part";
  // The last mark counts, since the prefix may itself contain one.
  const size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || name.size() < kEnd.size() || name.substr(name.size() - kEnd.size()) != kEnd) {
    return false;
  }
  std::string_view rest = name.substr(mark + kMark.size(), name.size() - kEnd.size() - mark - kMark.size());
  // Shortest valid middle: 16 hex digits, the dash at index 16 and one counter digit, 18 in all.
  if (rest.size() < 18 || rest[16] != '-') return false;
  auto all = [](std::string_view s, auto ok) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); };
  return all(rest.substr(0, 16), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         all(rest.substr(17), [](char c) { return c >= '0' && c <= '9'; });
}

TempFile::TempFile(int dirFd, std::string name) : dir_(dirFd), name_(std::move(name)) {}

// Keep empties the name, which turns this into a no-op. The directory descriptor is borrowed,
// never closed here, and must still be open.
TempFile::~TempFile() {
  if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
}

}  // namespace vt
