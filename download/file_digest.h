// Whole-file digests of a download's output, read back from the disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vt {

inline constexpr size_t kCopyBuffer = 1 << 20;

// Files from this size on get their whole-file check beside the transfer.
inline constexpr int64_t kOverlappedCheckFrom = 16 << 20;

// MD5 of the first `size` bytes of an open file, read back from it; "" when reading fails.
std::string DigestOf(int fd, int64_t size);

// The whole-file check of a large file, run beside the download: a second thread reads the
// output back from the disk as far as objects have passed their own check, so that the second
// digest pass overlaps the transfer instead of following it. What it reads is exactly what the
// finished file holds (nothing beyond the verified mark is ever rewritten).
class WholeFileDigest {
 public:
  explicit WholeFileDigest(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~WholeFileDigest() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  WholeFileDigest(const WholeFileDigest&) = delete;
  WholeFileDigest& operator=(const WholeFileDigest&) = delete;

  // Bytes [0, n) of the output are final.
  void Verified(int64_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      verified_ = n;
    }
    cv_.notify_all();
  }
  // The digest of the first `size` bytes once everything is verified; "" when reading failed.
  std::string Finish(int64_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      verified_ = size;
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return failed_ ? "" : digest_;
  }

 private:
  void Run();

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t verified_ = 0;
  bool finished_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::string digest_;
  std::thread thread_;
};


}  // namespace vt
