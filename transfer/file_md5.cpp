#include "transfer/file_md5.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "utils/md5.h"
#include "utils/owner.h"

namespace vt {

namespace {
// Large enough that the digest, not the system calls, sets the pace; small next to a shard buffer.
constexpr size_t kChunk = 1 << 20;
}  // namespace

Result<std::string> FileMd5(const std::string& path, FileMd5Failure* failure) {
  if (failure) *failure = FileMd5Failure::None;
  // Non-blocking, so that a named pipe cannot hold the caller; only regular files are read (a
  // device such as /dev/zero would never end).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string openError;
  if (fd < 0) {
    openError = "open " + path + ": " + ErrnoText(errno);
  } else if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    openError = "open " + path + ": not a regular file";
    ::close(fd);
  }
  if (!openError.empty()) {
    log::Error("打开文件失败: " + openError);
    if (failure) *failure = FileMd5Failure::Open;
    return vt::Error(openError);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One read buffer per thread, kept between calls: workers digest file after file.
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  Md5 md5;
  std::string readError;
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = "read " + path + ": " + ErrnoText(errno);
      break;
    }
    if (n == 0) break;
    md5.Update(buf.get(), static_cast<size_t>(n));
  }
  if (!readError.empty()) log::Error("计算文件md5失败: " + readError);
  if (::close(fd) != 0) log::Error("关闭文件失败: close " + path + ": " + ErrnoText(errno));
  if (!readError.empty()) {
    if (failure) *failure = FileMd5Failure::Read;
    return vt::Error(readError);
  }
  return md5.HexDigest();
}

}  // namespace vt
