/*
 * Writes timestamped lines to stderr and an optional append-mode file, with one mutex guarding the
 * file handle, its path and the output.
 */
#include "server/http/request_log.h"

#include <cerrno>
#include <cstring>

#include "utils/timefmt.h"

namespace vt::server {

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

Status RequestLog::OpenFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "ae");
  // Nothing has changed yet, so after a failed open the previous file stays in use.
  if (!f) return Error("open log file " + path + ": " + std::strerror(errno));
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = f;
  path_ = path;
  return {};
}

Status RequestLog::Reopen() {
  std::string path;
  {
    // Released before OpenFile, which locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    path = path_;
  }
  if (path.empty()) return {};
  return OpenFile(path);
}

void RequestLog::Line(const std::string& text) {
  std::string line = LogTimestamp(std::chrono::system_clock::now()) + " " + text + "\n";
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

}  // namespace vt::server
