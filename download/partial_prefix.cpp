/*
 * Gets the finished start of a file into the journal while the transfer goes on, and reads it back
 * in a later run. An offer lands in a single slot that one lazily started thread empties, syncing
 * the file before each journal record; closing the recorder joins that thread. The mutex guards
 * the slot, the flags and the count. On continuing, kept objects are hashed against their signs.
 */
#include "download/partial_prefix.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "base/log.h"
#include "download/local_file.h"
#include "download/object_fetch.h"
#include "utils/md5.h"

namespace vt {

void PrefixRecorder::Offer(PartialFile p) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // Recorded on the caller's thread then.
    }
  }
  if (!thread_.joinable()) {
    // Record takes the mutex itself, so it must be free here. A thread that failed to start is not
    // tried again, as started_ stays true.
    lock.unlock();
    Record(p);
    return;
  }
  offered_ = std::move(p);
  cv_.notify_all();
}

size_t PrefixRecorder::Finish(bool recordLast) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!recordLast) offered_.reset();
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

void PrefixRecorder::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return closing_ || offered_; });
    // Closing with an offer still in the slot records that first; the next pass finds the slot
    // empty and ends.
    if (!offered_) return;
    PartialFile p = std::move(*offered_);
    offered_.reset();
    lock.unlock();
    Record(p);
    lock.lock();
  }
}

void PrefixRecorder::Record(const PartialFile& p) {
  // The sync comes before the journal, or a record could name bytes that a crash lost.
  if (::fdatasync(fd_) != 0) {
    log::Warn("同步文件失败 " + localPath_ + ": " + std::strerror(errno));
    return;
  }
  journal_->RecordPartial(p);
  std::lock_guard<std::mutex> lock(mu_);
  recorded_ = std::max(recorded_, p.objects.size());
}

bool CheckKeptObjects(int fd, const PartialFile& p, const std::vector<std::string>& objects, RunningFileDigest& whole,
                      std::vector<ObjectSpan>& spans, int64_t& offset) {
  std::vector<char> buf(kCopyBuffer);
  for (size_t i = 0; i < p.objects.size(); ++i) {
    const int64_t start = offset;
    Md5 md5;
    whole.BeginObject(start);
    for (int64_t done = 0; done < p.objects[i];) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), p.objects[i] - done));
      ssize_t n = PreadFull(fd, buf.data(), want, static_cast<off_t>(start + done));
      if (n != static_cast<ssize_t>(want)) return false;
      md5.Update(buf.data(), want);
      whole.Update(buf.data(), want, start + done);
      done += static_cast<int64_t>(want);
    }
    // On a mismatch `whole` has already taken this object's bytes, while spans and offset still
    // end at the last good one.
    if (md5.HexDigest() != objects[i]) return false;
    spans.push_back({objects[i], start, p.objects[i], true});
    offset += p.objects[i];
  }
  return true;
}

bool KeepsPartial(const Status& s, const UploadTaskFile& entry, const std::vector<std::string>& objects,
                  const DownloadContext& ctx) {
  if (ctx.stop != nullptr && ctx.stop->cancelled()) return false;
  // Wrong content is recognised by the exact message text, so both sides must come from
  // ObjectCheckFailed.
  if (s.message() == ObjectCheckFailed(entry.sign)) return false;
  return std::none_of(objects.begin(), objects.end(),
                      [&](const std::string& sign) { return s.message() == ObjectCheckFailed(sign); });
}

}  // namespace vt
