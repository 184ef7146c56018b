#include "download/file_digest.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <unistd.h>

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

std::string DigestOfRange(int fd, int64_t offset, int64_t size) {
  Md5 md5;
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(size, 1, static_cast<int64_t>(kCopyBuffer))));
  const int64_t end = offset + size;
  for (int64_t off = offset; off < end;) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(end - off, static_cast<int64_t>(buf.size()))), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    md5.Update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return md5.HexDigest();
}

void RunningFileDigest::BeginObject(int64_t offset) {
  if (broken_) return;
  if (offset != fed_ || !mark_.CopyFrom(md5_)) {
    broken_ = true;
    return;
  }
  markAt_ = offset;
}

void RunningFileDigest::Update(const void* data, size_t n, int64_t offset) {
  if (broken_) return;
  if (offset != fed_) {
    broken_ = true;
    return;
  }
  md5_.Update(data, n);
  fed_ += static_cast<int64_t>(n);
}

void RunningFileDigest::RestartObject() {
  if (broken_) return;
  if (!md5_.CopyFrom(mark_)) {
    broken_ = true;
    return;
  }
  fed_ = markAt_;
}

std::string RunningFileDigest::Finish(int fd, int64_t size) {
  chained_ = !broken_ && fed_ == size;
  if (chained_) return md5_.HexDigest();
  return DigestOf(fd, size);
}

}  // namespace vt
