/*
 * Moves whole buffers through POSIX descriptors and lists directories, hiding short transfers and
 * interrupted calls from callers. UniqueFd holds a descriptor until a raw close or a directory
 * stream takes over the closing, and Release marks that handover. WriteFileAtomic combines these
 * in a fixed order: temporary file, mode, bytes, optional flush, close, rename. Both directory
 * functions open a stream their own way and pass it to ReadNames, which closes it.
 */
#include "utils/fd.h"

#include "utils/owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vt {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  // Being given the descriptor already held keeps it open; closing it here would leave fd_ naming
  // a dead descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(std::strerror(errno), errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Status::Ok();
}

bool WriteAllAt(int fd, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

ssize_t PreadFull(int fd, char* buf, size_t n, off_t offset) {
  size_t got = 0;
  while (got < n) {
    // With n = 10 and a first read of 6, the next asks for 4 at offset + 6; if that gives 0, the
    // result is 6.
    ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, Durability durability) {
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));  // O_EXCL: never an existing file or link
  if (!fd.valid()) return Error("open " + path + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    // The message is built first, since the close and unlink below may change errno.
    Error e(std::string(what) + " " + path + ": " + std::strerror(errno));
    fd.Reset();
    ::unlink(name.data());
    return e;
  };
  // mkostemp creates the file as 0600, and fchmod sets the exact mode regardless of the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (!WriteAll(fd.get(), bytes.data(), bytes.size())) return fail("write");
  if (durability == Durability::Synced && ::fsync(fd.get()) != 0) return fail("sync");
  // Released before closing, so neither fail nor the destructor closes the number again after
  // another thread may have reused it.
  if (::close(fd.Release()) != 0) return fail("close");
  if (::rename(name.data(), path.c_str()) != 0) return fail("rename");
  return Status::Ok();
}

namespace {

// Reads every name of `d` and closes it.
Result<std::vector<std::string>> ReadNames(DIR* d, const std::string& shown) {
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::FromErrno("readdirent " + shown + ": " + ErrnoText(err), err);
  return names;
}

}  // namespace

Result<std::vector<std::string>> DirectoryNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    const int err = errno;
    return Error::FromErrno("open " + path + ": " + ErrnoText(err), err);
  }
  return ReadNames(d, path);
}

Result<std::vector<std::string>> DirectoryNamesAt(int dirFd, const std::string& shown) {
  // Opened anew for reading: the caller's descriptor may be O_PATH, and keeps its own position.
  UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listFd.valid() ? ::fdopendir(listFd.get()) : nullptr;
  if (d == nullptr) {
    const int err = errno;
    return Error::FromErrno("open " + shown + ": " + ErrnoText(err), err);
  }
  // Without this, listFd would close the descriptor a second time after ReadNames closes the
  // stream.
  listFd.Release();  // the stream owns it now
  return ReadNames(d, shown);
}

}  // namespace vt
