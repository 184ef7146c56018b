// Streams an uploaded body into a temporary file through MD5, in large writes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/actions/running_digests.h"
#include "utils/md5.h"

namespace vt::server {

inline constexpr size_t kWriteBuffer = 1u << 20;

class ObjectWriter {
 public:
  // With a whole-file digest to feed, the received bytes go in 1 MiB pieces to a helper thread
  // that feeds it and writes them, so that the shard's own digest (on the receiving thread) and
  // the file's run side by side instead of one after the other.
  ObjectWriter(int fd, std::string path, bool sync, ShardDigest* file)
      : fd_(fd), path_(std::move(path)), sync_(sync), file_(file) {
    buf_.reserve(kWriteBuffer);
    if (file_ != nullptr) {
      try {
        spare_.reserve(kWriteBuffer);
        helper_ = std::thread([this] { HelperLoop(); });
      } catch (const std::exception&) {
        // Inline on the receiving thread.
      }
    }
  }
  ~ObjectWriter() {
    StopHelper();
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  bool Write(const char* data, size_t n) {
    md5_.Update(data, n);
    count_ += n;
    while (n > 0) {
      size_t take = std::min(n, kWriteBuffer - buf_.size());
      buf_.insert(buf_.end(), data, data + take);
      data += take;
      n -= take;
      if (buf_.size() == kWriteBuffer && !HandOff()) return false;
    }
    return true;
  }
  // Flushes and closes; true when everything reached the file (and the file digest).
  bool Finish() {
    bool ok = WaitHelperIdle();
    StopHelper();
    if (ok && file_ != nullptr) file_->Update(buf_.data(), buf_.size());
    ok = ok && WriteAll(buf_);
    buf_.clear();
    if (ok && sync_) {
      ok = ::fsync(fd_) == 0;
      if (!ok) errno_ = errno;
    }
    if (::close(fd_) != 0) {
      if (ok) errno_ = errno;
      ok = false;
    }
    fd_ = -1;
    return ok && !failed_;
  }
  void Keep() { kept_ = true; }
  // Whether a write failed for want of space (the disk or the quota is full).
  bool NoSpace() const { return errno_ == ENOSPC || errno_ == EDQUOT; }
  uint64_t count() const { return count_; }
  std::string Digest() { return md5_.HexDigest(); }
  const std::string& path() const { return path_; }

 private:
  // A full buffer: to the helper (once it is done with the previous one), else fed and written here.
  bool HandOff() {
    if (!helper_.joinable()) {
      if (file_ != nullptr) file_->Update(buf_.data(), buf_.size());
      bool ok = WriteAll(buf_);
      buf_.clear();
      return ok;
    }
    if (!WaitHelperIdle()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      spare_.swap(buf_);
      pending_ = true;
    }
    cv_.notify_all();
    buf_.clear();
    return true;
  }
  // False once a write failed.
  bool WaitHelperIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !pending_; });
    return !failed_;
  }
  void StopHelper() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    helper_.join();
  }
  void HelperLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return pending_ || stop_; });
      if (!pending_) return;  // stopped with nothing left
      lock.unlock();
      file_->Update(spare_.data(), spare_.size());
      bool ok = WriteAll(spare_);
      spare_.clear();
      lock.lock();
      if (!ok) failed_ = true;
      pending_ = false;
      cv_.notify_all();
    }
  }
  bool WriteAll(const std::vector<char>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t w = ::write(fd_, b.data() + off, b.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Read once the writing thread is done (joined or handed back under the lock).
        errno_ = w < 0 ? errno : ENOSPC;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  }

  int fd_;
  std::string path_;
  bool sync_;
  ShardDigest* file_;  // the whole file's running digest, when this shard continues one
  bool kept_ = false;
  int errno_ = 0;  // of the write that failed
  uint64_t count_ = 0;
  std::vector<char> buf_;
  Md5 md5_;
  // The helper's piece and state (under mu_ while it is handed over).
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> spare_;
  bool pending_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::thread helper_;
};

}  // namespace vt::server
