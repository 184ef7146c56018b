#include "download/file_digest.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <unistd.h>

#include "utils/md5.h"

namespace vt {

std::string DigestOf(int fd, int64_t size) {
  Md5 md5;
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(size, 1, static_cast<int64_t>(kCopyBuffer))));
  int64_t off = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    md5.Update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return md5.HexDigest();
}

void WholeFileDigest::Run() {
  std::vector<char> buf(kCopyBuffer);
  Md5 md5;
  int64_t pos = 0;
  while (true) {
    int64_t upTo = 0;
    bool finished = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || finished_ || verified_ > pos; });
      if (stop_ && !finished_) return;
      upTo = verified_;
      finished = finished_;
    }
    while (pos < upTo) {
      size_t want = static_cast<size_t>(std::min<int64_t>(upTo - pos, static_cast<int64_t>(buf.size())));
      ssize_t n = ::pread(fd_, buf.data(), want, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return;
      }
      md5.Update(buf.data(), static_cast<size_t>(n));
      pos += n;
    }
    if (finished) {
      // Whatever follows the last verified byte belongs to the file too: read to its end.
      while (true) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed_ = true;
          return;
        }
        if (n == 0) break;
        md5.Update(buf.data(), static_cast<size_t>(n));
        pos += n;
      }
      digest_ = md5.HexDigest();
      return;
    }
  }
}

}  // namespace vt
