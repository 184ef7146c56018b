#include "upload/source_file.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/log.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/owner.h"

namespace vt::upload {

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  id.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return id;
}

std::string DescribeChange(const FileIdentity& was, const FileIdentity& now) {
  std::vector<std::string> parts;
  if (was.dev != now.dev || was.ino != now.ino)
    parts.push_back(fmt::format("inode {}:{} -> {}:{}", was.dev, was.ino, now.dev, now.ino));
  if (was.size != now.size) parts.push_back(fmt::format("size {} -> {}", was.size, now.size));
  // Nanoseconds are padded to nine digits, so 5 s and 7 ns reads 5.000000007 and not 5.7.
  if (was.mtimeSec != now.mtimeSec || was.mtimeNsec != now.mtimeNsec) {
    parts.push_back(
        fmt::format("mtime {}.{:09d} -> {}.{:09d}", was.mtimeSec, was.mtimeNsec, now.mtimeSec, now.mtimeNsec));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string ChangedMessage(const std::string& path, const std::string& detail) {
  return "文件已被修改，未上传: " + path + " (" + detail + ")";
}

// ---------------------------------------------------------------------------------------------
// What the scans listed

namespace {

// mu guards scans. Each inner vector must be sorted by path, since FindScanned searches it by
// halves.
struct ScanMemory {
  std::mutex mu;
  // Oldest first; each scan's files by path.
  std::deque<std::vector<std::pair<std::string, ScannedFile>>> scans;
};

ScanMemory& Memory() {
  static ScanMemory m;
  return m;
}

}  // namespace

void RememberScan(std::vector<std::pair<std::string, ScannedFile>> files) {
  // Sorting comes before the lock, so lookups are not held up by it.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ScanMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  m.scans.push_back(std::move(files));
  while (m.scans.size() > kRememberedScans) m.scans.pop_front();
}

// Returns a copy, which stays valid after the lock is gone and the scan has been dropped.
std::optional<ScannedFile> FindScanned(const std::string& path) {
  ScanMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  for (auto scan = m.scans.rbegin(); scan != m.scans.rend(); ++scan) {
    auto it = std::lower_bound(scan->begin(), scan->end(), path,
                               [](const auto& e, const std::string& p) { return e.first < p; });
    // A path listed twice in one scan (chosen twice) keeps its last sighting.
    std::optional<ScannedFile> found;
    for (; it != scan->end() && it->first == path; ++it) found = it->second;
    if (found) return found;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Kept signs

const std::vector<std::string>* KeptSigns::For(const FileIdentity& now, int64_t bytes) const {
  // The pointer returned leads into this object and lives no longer than it. The last test turns
  // away a KeptSigns that was never filled.
  if (!(now == id) || bytes != shardBytes || shardBytes <= 0) return nullptr;
  return &shardSigns;
}

// ReadAndDigest fills blockCrcs only for files larger than one shard. For a smaller one, whose
// bytes stay in the buffer, any non-empty range gives false here.
bool KeptSigns::Matches(int64_t offset, const char* data, size_t n) const {
  if (offset < 0 || offset % kCheckBlock != 0) return false;
  size_t block = static_cast<size_t>(offset / kCheckBlock);
  for (size_t o = 0; o < n; o += static_cast<size_t>(kCheckBlock), ++block) {
    size_t len = std::min(static_cast<size_t>(kCheckBlock), n - o);
    // A short block is only the file's last one.
    if (len < static_cast<size_t>(kCheckBlock) && offset + static_cast<int64_t>(o + len) != id.size) return false;
    if (block >= blockCrcs.size() || blockCrcs[block] != Crc32c(data + o, len)) return false;
  }
  return true;
}

char* ShardBuffer::Get(size_t n) {
  // Testing buf_ too makes Get(0) on a fresh object allocate, so nullptr means failure even for an
  // empty file.
  if (n <= cap_ && buf_) return buf_.get();
  // The old buffer goes first, so that both are never held at once; its content is lost. With cap_
  // at zero, a failed allocation leaves a consistent empty object.
  buf_.reset();
  cap_ = 0;
  // Default-initialised: no page is touched before a read fills it.
  char* p = new (std::nothrow) char[std::max<size_t>(n, 1)];
  if (p == nullptr) return nullptr;
  buf_.reset(p);
  cap_ = n;
  return p;
}

char* ShardBuffer::Chunk(int i) {
  // Both chunks share one 4 MiB allocation, so they are had or missing together.
  if (!chunks_) chunks_.reset(new (std::nothrow) char[2 * kChunkSize]);
  return chunks_ ? chunks_.get() + static_cast<size_t>(i & 1) * kChunkSize : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The read pass

namespace {

// Runs jobs one after another, in the order given, on a thread of its own (or on the caller's
// when no thread can be had). Jobs not yet started when it is destroyed are dropped; the running
// one is finished first.
class Sequencer {
 public:
  Sequencer() {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // Inline from here on.
    }
  }
  ~Sequencer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // A std::thread destroyed while joinable ends the program. The join also lets the running job
    // finish with the data it refers to.
    if (thread_.joinable()) thread_.join();
  }
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  void Submit(std::function<void()> job) {
    // Without a thread the caller alone touches done_, so no lock is needed, and a later WaitDone
    // finds its count already reached.
    if (!thread_.joinable()) {
      job();
      ++done_;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // Waits until `count` jobs in all have finished.
  void WaitDone(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_ >= count; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // Checked before the queue is looked at, which is what drops jobs not yet started.
      if (stop_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, so the caller can submit the next one meanwhile.
      lock.unlock();
      job();
      lock.lock();
      // Counted under the lock after the job, so whoever returns from WaitDone also sees what the
      // job wrote.
      ++done_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// err is a copy of errno taken by the caller, since building the text and logging may change
// errno.
Error ReadError(const std::string& path, int err) {
  std::string text = "读取文件失败: " + path + " err: read " + path + ": " + ErrnoText(err);
  log::Error(text);
  return vt::Error(text);
}

}  // namespace

Result<KeptSigns> ReadAndDigest(int fd, const std::string& path, const FileIdentity& id, int64_t shardBytes,
                                ShardBuffer& buffer,
                                const std::function<void(const std::string&, int64_t)>& onShardSigned) {
  KeptSigns k;
  k.id = id;
  k.shardBytes = shardBytes;
  const int64_t size = id.size;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  if (size <= shardBytes && size <= ShardBuffer::kWholeInBuffer) {
    // One shard at most: its sign is the file's, and the bytes stay for the send.
    char* buf = buffer.Get(static_cast<size_t>(size));
    if (buf == nullptr) return vt::Error(fmt::format("分片缓冲区分配失败: {} 字节: {}", size, path));
    ssize_t n = PreadFull(fd, buf, static_cast<size_t>(size), 0);
    if (n < 0) return ReadError(path, errno);
    if (n != size) return vt::Error(ChangedMessage(path, fmt::format("读取时文件变短: {} -> {}", size, n)));
    k.fileSign = Md5Hex(buf, static_cast<size_t>(n));
    if (size > 0) k.shardSigns.push_back(k.fileSign);
    k.bytesInBuffer = true;
  } else {
    char* chunks[2] = {buffer.Chunk(0), buffer.Chunk(1)};
    if (chunks[0] == nullptr) return vt::Error(fmt::format("读取缓冲区分配失败: {}", path));
    // The shard digests and block checks, fed in file order on the helper thread.
    Md5 shardMd5;
    int64_t inShard = 0;
    auto digestShards = [&](const char* p, size_t n) {
      for (size_t o = 0; o < n; o += static_cast<size_t>(kCheckBlock)) {
        k.blockCrcs.push_back(Crc32c(p + o, std::min(static_cast<size_t>(kCheckBlock), n - o)));
      }
      size_t o = 0;
      while (o < n) {
        size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n - o), shardBytes - inShard));
        shardMd5.Update(p + o, take);
        inShard += static_cast<int64_t>(take);
        o += take;
        if (inShard == shardBytes) {
          k.shardSigns.push_back(shardMd5.HexDigest());
          if (onShardSigned) onShardSigned(k.shardSigns.back(), shardBytes);
          inShard = 0;
        }
      }
    };
    Md5 whole;
    size_t submitted = 0;
    {
      Sequencer helper;  // declared after what its jobs use: finished before those go
      for (int64_t off = 0; off < size; off += static_cast<int64_t>(ShardBuffer::kChunkSize)) {
        char* buf = chunks[submitted & 1];
        if (submitted >= 2) helper.WaitDone(submitted - 1);  // the job that used this buffer
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(ShardBuffer::kChunkSize), size - off));
        ssize_t n = PreadFull(fd, buf, want, static_cast<off_t>(off));
        if (n < 0) return ReadError(path, errno);
        if (static_cast<size_t>(n) != want) {
          return vt::Error(ChangedMessage(path, fmt::format("读取时文件变短: {} -> {}", size, off + n)));
        }
        helper.Submit([&digestShards, buf, want] { digestShards(buf, want); });
        ++submitted;
        whole.Update(buf, want);
      }
      helper.WaitDone(submitted);
    }
    if (inShard > 0) {
      k.shardSigns.push_back(shardMd5.HexDigest());
      if (onShardSigned) onShardSigned(k.shardSigns.back(), inShard);
    }
    k.fileSign = whole.HexDigest();
  }

  // Written to while it was read: the signs may mix old and new bytes.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadError(path, errno);
  if (FileIdentity now = IdentityOf(st); !(now == id))
    return vt::Error(ChangedMessage(path, "读取期间: " + DescribeChange(id, now)));
  return k;
}

// ---------------------------------------------------------------------------------------------
// Sending a shard from the file

ShardReader::ShardReader(int fd, std::string path, const KeptSigns& kept, size_t index, int64_t offset, size_t size,
                         char* block)
    : fd_(fd), path_(std::move(path)), kept_(kept), index_(index), offset_(offset), size_(size), block_(block) {}

bool ShardReader::Load(int64_t blockOffset) {
  const size_t want = static_cast<size_t>(std::min<int64_t>(kCheckBlock, kept_.id.size - blockOffset));
  ssize_t got = PreadFull(fd_, block_, want, static_cast<off_t>(blockOffset));
  if (got < 0) {
    failure_ = ReadError(path_, errno);
    return false;
  }
  if (static_cast<size_t>(got) != want || !kept_.Matches(blockOffset, block_, want)) {
    std::string text = ChangedMessage(path_, fmt::format("上传期间: 第 {} 个分片的内容已变化", index_ + 1));
    log::Error(text);
    failure_ = vt::Error(text);
    return false;
  }
  loaded_ = blockOffset;
  loadedSize_ = want;
  return true;
}

bool ShardReader::Read(size_t pos, char* dst, size_t n) {
  if (failure_ || pos + n > size_) return false;
  while (n > 0) {
    const int64_t at = offset_ + static_cast<int64_t>(pos);
    const int64_t blockOffset = at - at % kCheckBlock;
    if (blockOffset != loaded_ && !Load(blockOffset)) return false;
    const size_t in = static_cast<size_t>(at - blockOffset);
    const size_t take = std::min(n, loadedSize_ - in);
    std::memcpy(dst, block_ + in, take);
    dst += take;
    pos += take;
    n -= take;
  }
  return true;
}

}  // namespace vt::upload
