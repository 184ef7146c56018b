/*
 * Builds temporary names and error texts for a download's writes, and removes a temporary file
 * when its TempFile goes out of scope without Keep.
 */
#include "download/local_file.h"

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

TempFile::TempFile(int dirFd, std::string name) : dir_(dirFd), name_(std::move(name)) {}

TempFile::~TempFile() {
  // An empty name means Keep was called. The directory descriptor is borrowed and must still be
  // open here.
  if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
}

}  // namespace vt
