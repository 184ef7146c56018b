/*
 * Computes MD5 and per-block CRCs of a downloaded file while its bytes are being written, so that
 * a finished file usually needs no second read. Begin, byte and restart calls reach one Chain,
 * either directly or through a queue drained in order by a single thread. The chain accepts bytes
 * only where the last ones ended; once broken it stays broken, and Finish reads the file back
 * instead. Finish or the destructor joins the thread.
 */
#include "download/file_digest.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vt {

std::string DigestOf(int fd, int64_t size, std::vector<uint32_t>* blockCrcs) {
  Md5 md5;
  BlockCrcs blocks;
  // At least one byte even for size 0: pread into an empty buffer returns 0, which would pass for
  // the end of the file.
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
    if (blockCrcs != nullptr) blocks.Update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  if (blockCrcs != nullptr) *blockCrcs = blocks.Finish();
  return md5.HexDigest();
}

std::string DigestOfRange(int fd, int64_t offset, int64_t size) {
  Md5 md5;
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(size, 1, static_cast<int64_t>(kCopyBuffer))));
  const int64_t end = offset + size;
  for (int64_t off = offset; off < end;) {
    ssize_t n = ::pread(fd, buf.data(),
                        static_cast<size_t>(std::min<int64_t>(end - off, static_cast<int64_t>(buf.size()))), off);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 here means the file ended inside the range, so a short file gives "" instead
    // of the digest of fewer bytes.
    if (n <= 0) return "";
    md5.Update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return md5.HexDigest();
}

// Saves the MD5 state and the block position, to which Restart can return. An object must begin
// exactly where the fed bytes end; a gap or overlap breaks the chain.
void RunningFileDigest::Chain::Begin(int64_t offset) {
  if (broken) return;
  if (offset != fed || !mark.CopyFrom(md5)) {
    broken = true;
    return;
  }
  markAt = offset;
  blocksMark = blocks.MarkNow();
}

void RunningFileDigest::Chain::Update(const void* data, size_t n, int64_t offset) {
  if (broken) return;
  if (offset != fed) {
    broken = true;
    return;
  }
  md5.Update(data, n);
  blocks.Update(static_cast<const char*>(data), n);
  fed += static_cast<int64_t>(n);
}

void RunningFileDigest::Chain::Restart() {
  if (broken) return;
  if (!md5.CopyFrom(mark)) {
    broken = true;
    return;
  }
  // With an object begun at 4 MiB and 5 MiB fed, fed returns to 4 MiB, so the next Update must
  // carry that offset. The mark stays, so an object can restart repeatedly.
  fed = markAt;
  blocks.RollBack(blocksMark);
}

// The chain's steps in the order they were made, carried out on the digest thread. Buffers of
// byte steps are reused; the transfer waits while too many bytes are queued.
struct RunningFileDigest::Beside {
  enum class Kind { Begin, Bytes, Restart };
  struct Step {
    Kind kind;
    int64_t offset = 0;
    std::vector<char> bytes;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Step> steps;
  std::vector<std::vector<char>> spare;
  size_t queued = 0;
  bool finishing = false;
  std::thread thread;

  void Push(Step step) {
    {
      std::lock_guard<std::mutex> lock(mu);
      queued += step.bytes.size();
      steps.push_back(std::move(step));
    }
    cv.notify_all();
  }
  std::vector<char> Buffer(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // Bytes still being digested count as queued until Run subtracts them. With 1 MiB steps, a
    // caller passes at 7 MiB queued and waits at 8. An empty queue lets it through whatever the
    // sum, so an oversized step cannot block it forever.
    cv.wait(lock, [&] { return queued + n <= kDigestQueueBytes || steps.empty(); });
    std::vector<char> b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    return b;
  }
  void Run(Chain& chain) {
    while (true) {
      Step step;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return finishing || !steps.empty(); });
        // Checked before finishing matters: after Stop the thread leaves only once the queue is
        // drained.
        if (steps.empty()) return;
        step = std::move(steps.front());
        steps.pop_front();
      }
      // Runs without the lock, so the caller can queue more during the hashing. Only this thread
      // touches the chain until it is joined.
      switch (step.kind) {
        case Kind::Begin:
          chain.Begin(step.offset);
          break;
        case Kind::Bytes:
          chain.Update(step.bytes.data(), step.bytes.size(), step.offset);
          break;
        case Kind::Restart:
          chain.Restart();
          break;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        // Must precede the move below, which takes the buffer whose size is counted here.
        queued -= step.bytes.size();
        if (step.kind == Kind::Bytes && spare.size() < 4) spare.push_back(std::move(step.bytes));
      }
      cv.notify_all();
    }
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      finishing = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

RunningFileDigest::RunningFileDigest(bool beside) {
  if (!beside) return;
  beside_ = std::make_unique<Beside>();
  try {
    Beside* b = beside_.get();
    b->thread = std::thread([this, b] { b->Run(chain_); });
  } catch (const std::system_error&) {
    beside_.reset();  // no thread to be had: the digest is kept on the caller's
  }
}

RunningFileDigest::~RunningFileDigest() {
  if (!beside_) return;
  {
    // Given up before Finish (a failed file): what is still queued is of no use.
    std::lock_guard<std::mutex> lock(beside_->mu);
    beside_->steps.clear();
    beside_->queued = 0;
  }
  beside_->Stop();
}

namespace {
constexpr size_t kDigestStep = 1 << 20;  // bytes handed to the digest thread at once
}  // namespace

// Hands over the gathered bytes as one step. Begin and Restart call it first, so that earlier
// bytes reach the chain before them.
void RunningFileDigest::Flush() {
  if (pending_.empty()) return;
  beside_->Push({Beside::Kind::Bytes, pendingAt_, std::move(pending_)});
  pending_ = {};
}

void RunningFileDigest::BeginObject(int64_t offset) {
  if (!beside_) return chain_.Begin(offset);
  Flush();
  beside_->Push({Beside::Kind::Begin, offset, {}});
}

void RunningFileDigest::Update(const void* data, size_t n, int64_t offset) {
  if (!beside_) return chain_.Update(data, n, offset);
  // One step has one offset, so bytes that don't continue the gathered ones start a new step; the
  // chain then judges the gap.
  if (!pending_.empty() && offset != pendingAt_ + static_cast<int64_t>(pending_.size())) Flush();
  if (pending_.empty()) {
    pending_ = beside_->Buffer(kDigestStep);
    pending_.clear();
    pending_.reserve(kDigestStep);
    pendingAt_ = offset;
  }
  pending_.insert(pending_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
  if (pending_.size() >= kDigestStep) Flush();
}

void RunningFileDigest::RestartObject() {
  if (!beside_) return chain_.Restart();
  Flush();
  beside_->Push({Beside::Kind::Restart, 0, {}});
}

std::string RunningFileDigest::Finish(int fd, int64_t size) {
  if (beside_) {
    Flush();
    beside_->Stop();  // every step is carried out first
    beside_.reset();
  }
  // Safe to read without the lock, as the thread has been joined. A chain that covers fewer or
  // more than size bytes is not used either.
  chained_ = !chain_.broken && chain_.fed == size;
  if (chained_) {
    blockCrcs_ = chain_.blocks.Finish();
    return chain_.md5.HexDigest();
  }
  return DigestOf(fd, size, &blockCrcs_);
}

}  // namespace vt
