// One regular file of a download: every object fetched from the storage address the service
// names (or taken from a cached copy), checked against its sign, streamed into a temporary file
// next to the final name; the whole file checked against its own sign before it is renamed
// into place with its mode and owner.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/http_common.h"
#include "api/json_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "download/download_events.h"
#include "download/download_journal.h"
#include "download/download_records.h"
#include "download/file_digest.h"
#include "download/local_file.h"
#include "download/materialize.h"
#include "download/object_cache.h"
#include "download/object_fetch.h"
#include "download/pending_signs.h"
#include "download/verify.h"
#include "transfer/progress.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

// Where one object of the file lies, and whether it passed its own check already (an object
// that did not is checked through the whole file's digest).
struct ObjectSpan {
  std::string sign;
  int64_t start = 0;
  int64_t size = 0;
  bool checked = false;
};

// One object of the file: appended at `offset`, which moves past it on success.
// `waitShare`: set to the share of its GET spent waiting for the first byte (0 for a cached copy).
Status LoadObject(const std::string& sign, const UploadTaskFile& entry, const DownloadContext& ctx, int outFd,
                  int64_t& offset, RunningFileDigest& whole, std::vector<ObjectSpan>& spans, double& waitShare) {
  waitShare = 0;
  // Pausing waits here, between objects: the object in flight is finished first.
  if (ctx.stop && !ctx.stop->WaitWhilePaused()) return Error(kStopped, ErrorKind::Cancelled);
  // A sign names a cached copy: it must be a digest, never a path. Anything else cannot match
  // the object's digest anyway.
  if (!IsMd5Sign(sign)) return Error(ObjectCheckFailed(sign));
  const std::string cachePath = JoinPath({ctx.cacheDir, sign});
  log::Debug(fmt::format("下载文件: {} {}", sign, cachePath));
  std::shared_ptr<ProgressTracker> tracker =
      CurrentProgressWriter()->AddTracker(sign, entry.size, ProgressUnits::Bytes);

  Result<UploadTaskFileShard> asked = AskForObject(sign, entry.storageId, ctx);
  if (!asked.ok()) return asked.error();
  const UploadTaskFileShard& rec = *asked;

  const bool shared = ctx.sharedShards.count(sign) > 0;
  const int64_t remaining = entry.size - offset;
  whole.BeginObject(offset);
  if (shared) {
    auto use = TakeCachedCopy(ctx, sign, cachePath, rec.size, remaining, outFd, offset, &whole);
    if (!use.ok()) return use.error();
    if (*use == CacheUse::Taken) {
      spans.push_back({sign, offset, rec.size, true});
      offset += rec.size;
      tracker->MarkDone();
      return {};
    }
  }

  auto plan = PlanFetch(rec, sign);
  if (!plan.ok()) return plan.error();

  // A shared object is also kept as a cached copy, written under a temporary name and renamed
  // into place only once its digest is right.
  UniqueFd cacheDir;
  UniqueFd cacheOut;
  std::optional<TempFile> cacheTemp;
  if (shared) {
    Mkdir(ctx.cacheDir);
    cacheDir = UniqueFd(::open(ctx.cacheDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string tmp = TempName(sign);
    if (cacheDir.valid())
      cacheOut =
          UniqueFd(::openat(cacheDir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!cacheOut.valid()) return Error::FromErrno("创建文件失败 " + cachePath, errno);
    cacheTemp.emplace(cacheDir.get(), tmp);
  }

  ObjectTarget target;
  target.outFd = outFd;
  target.offset = offset;
  target.cap = remaining;
  target.cacheFd = cacheOut.valid() ? cacheOut.get() : -1;
  target.cachePath = cachePath;
  target.tracker = tracker.get();
  target.whole = &whole;
  // A shared object becomes a cached copy that other files take on trust of its name: it is
  // checked on its own. Any other object is covered by the whole file's digest.
  target.checkObject = shared;
  target.waitShare = &waitShare;
  Result<int64_t> got = FetchObject(*plan, sign, rec.size, target, ctx);
  if (!got.ok()) return got.error();
  bool checked = shared;
  if (!checked && *got != rec.size) {
    // Not the size the service gave (an error page, a cut body): looked at now rather than
    // after the rest of the file.
    if (DigestOfRange(outFd, offset, *got) != sign) return Error(ObjectCheckFailed(sign));
    checked = true;
  }
  if (shared) {
    cacheOut.Reset();
    if (::renameat(cacheDir.get(), cacheTemp->name().c_str(), cacheDir.get(), sign.c_str()) != 0)
      return Error::FromErrno("写入文件失败 " + cachePath, errno);
    cacheTemp->Keep();
  }
  spans.push_back({sign, offset, *got, checked});
  offset += *got;
  tracker->MarkDone();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Several objects of one file at once

// A file of several objects, none of them shared, takes up to this many at once: each is written
// at its place in the file as it arrives, while the service is already asked about the next ones.
constexpr size_t kObjectsAtOnce = 4;
// Several at once pay when an object's GET spends at least this share of its time waiting for its
// first byte (a round trip); on a loopback one stream digested as it arrives is faster.
constexpr double kAtOnceFromWaitShare = 1.0 / 16;

// The objects in flight and their fetching threads (each keeps its connection across objects).
// Results are kept by object number; the first failure stops taking new objects.
class ObjectFetchers {
 public:
  struct Job {
    size_t index = 0;
    std::string sign;
    int64_t offset = 0;
    int64_t size = 0;
    FetchPlan plan;
    std::shared_ptr<ProgressTracker> tracker;
  };
  struct Done {
    bool finished = false;
    std::optional<Error> error;
    int64_t got = 0;
  };

  ObjectFetchers(const DownloadContext& ctx, int outFd, size_t objects, size_t threads)
      : ctx_(ctx), outFd_(outFd), done_(objects) {
    for (size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { Loop(); });
      } catch (const std::system_error&) {
        break;  // fewer at once
      }
    }
  }
  ~ObjectFetchers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ObjectFetchers(const ObjectFetchers&) = delete;
  ObjectFetchers& operator=(const ObjectFetchers&) = delete;

  bool running() const { return !threads_.empty(); }
  // Waits until fewer objects than threads are queued or in flight (or one failed); false once
  // one failed.
  bool WaitForRoom() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return failed_ || queue_.size() + busy_ < threads_.size(); });
    return !failed_;
  }
  void Add(Job job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // Object `index` once finished; with `wait`, waits for it until nothing runs any more after a
  // failure (nullopt: it is not finished, or never will be).
  std::optional<Done> Finished(size_t index, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (wait) cv_.wait(lock, [&] { return done_[index].finished || (failed_ && queue_.empty() && busy_ == 0); });
    if (!done_[index].finished) return std::nullopt;
    return done_[index];
  }
  // Nothing queued is started any more (those in flight finish).
  void Abandon() {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
    cv_.notify_all();
  }
  // Waits until nothing is queued or in flight; then the failure of the first object that failed,
  // by its place in the file.
  std::optional<Error> Settle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    for (const Done& d : done_)
      if (d.error) return d.error;
    return std::nullopt;
  }

 private:
  void Loop() {
    http::ReuseScope connections;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      if (failed_) {
        cv_.notify_all();
        continue;  // dropped: the file fails anyway
      }
      ++busy_;
      lock.unlock();
      Done d = Fetch(job);
      lock.lock();
      --busy_;
      if (d.error) failed_ = true;
      done_[job.index] = std::move(d);
      cv_.notify_all();
    }
  }
  Done Fetch(const Job& job) {
    Done d;
    d.finished = true;
    // Pausing waits before an object starts: those in flight are finished first.
    if (ctx_.stop && !ctx_.stop->WaitWhilePaused()) {
      d.error = Error(kStopped);
      return d;
    }
    ObjectTarget target;
    target.outFd = outFd_;
    target.offset = job.offset;
    target.cap = job.size;
    target.tracker = job.tracker.get();
    target.checkObject = false;  // covered by the whole file's digest
    target.othersFollow = true;
    Result<int64_t> got = FetchObject(job.plan, job.sign, job.size, target, ctx_);
    if (!got.ok()) {
      d.error = got.error();
    } else if (*got != job.size) {
      // A short body cannot be the object; the later objects' places depend on its size.
      d.error = Error(ObjectCheckFailed(job.sign));
    } else {
      d.got = *got;
      job.tracker->MarkDone();
    }
    return d;
  }

  const DownloadContext& ctx_;
  int outFd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<Done> done_;
  size_t busy_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Feeds the whole-file digest with `size` bytes of the file at `offset`, read back (from the page
// cache, just written); false when they cannot be read.
bool FeedFromFile(int fd, int64_t offset, int64_t size, RunningFileDigest& whole, std::vector<char>& buf) {
  buf.resize(kCopyBuffer);
  whole.BeginObject(offset);
  while (size > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(buf.size())));
    ssize_t n = PreadFull(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(want)) return false;
    whole.Update(buf.data(), want, offset);
    offset += static_cast<int64_t>(want);
    size -= static_cast<int64_t>(want);
  }
  return true;
}

// Objects `first`.. of the file from `offset` on, up to kObjectsAtOnce at once. The whole-file
// digest follows the file in order as its objects complete; `grown(i)` is told each time object i
// joins the part of the file that is complete from its start. `offset` ends past what that part
// holds.
Status LoadObjectsAtOnce(const std::vector<std::string>& objects, size_t first, const UploadTaskFile& entry,
                         const DownloadContext& ctx, int outFd, int64_t& offset, RunningFileDigest& whole,
                         std::vector<ObjectSpan>& spans, const std::function<void(size_t index)>& grown) {
  ObjectFetchers fetchers(ctx, outFd, objects.size(), kObjectsAtOnce);
  if (!fetchers.running()) return Error("下载线程创建失败 " + entry.name);
  std::vector<char> buf;
  std::vector<int64_t> starts(objects.size(), 0);
  size_t handed = first;   // objects handed to the fetchers
  size_t inOrder = first;  // objects complete from the file's start, fed to the digest
  std::optional<Error> failure;
  // Takes the objects finished in order; with `wait`, waits for each handed one.
  auto follow = [&](bool wait) {
    while (!failure && inOrder < handed) {
      std::optional<ObjectFetchers::Done> d = fetchers.Finished(inOrder, wait);
      if (!d || d->error) return;  // not yet, or its failure is taken below
      if (!FeedFromFile(outFd, starts[inOrder], d->got, whole, buf)) {
        failure = Error("读取文件失败 " + entry.name);
        return;
      }
      spans.push_back({objects[inOrder], starts[inOrder], d->got, false});
      offset = starts[inOrder] + d->got;
      grown(inOrder);
      ++inOrder;
    }
  };
  int64_t next = offset;  // where the next object handed out starts
  for (size_t i = first; i < objects.size() && !failure; ++i) {
    const std::string& sign = objects[i];
    if (ctx.stop && !ctx.stop->WaitWhilePaused()) {
      failure = Error(kStopped);
      break;
    }
    if (!IsMd5Sign(sign)) {
      failure = Error(ObjectCheckFailed(sign));
      break;
    }
    std::shared_ptr<ProgressTracker> tracker =
        CurrentProgressWriter()->AddTracker(sign, entry.size, ProgressUnits::Bytes);
    // Asked while the objects before it are in flight.
    Result<UploadTaskFileShard> asked = AskForObject(sign, entry.storageId, ctx);
    if (!asked.ok()) {
      failure = asked.error();
      break;
    }
    Result<FetchPlan> plan = PlanFetch(*asked, sign);
    if (!plan.ok()) {
      failure = plan.error();
      break;
    }
    const int64_t size = asked->size;
    // An object of no size, or past the file's end, cannot be placed.
    if (size <= 0 || size > entry.size - next) {
      failure = Error(ObjectCheckFailed(sign));
      break;
    }
    if (!fetchers.WaitForRoom()) break;  // one failed: its error is the file's
    starts[i] = next;
    fetchers.Add({i, sign, next, size, std::move(*plan), tracker});
    handed = i + 1;
    next += size;
    follow(false);
  }
  if (failure) fetchers.Abandon();
  follow(true);
  std::optional<Error> fetchFailure = fetchers.Settle();
  if (!failure) failure = fetchFailure;
  if (failure) return *failure;
  if (inOrder != objects.size() || offset != entry.size) return Error(ObjectCheckFailed(entry.sign));
  return {};
}

// Records the part of a file complete from its start, for a download that continues after a kill,
// each record only after the file was synced. The sync waits for the disk (about 0.1 s for 64 MiB),
// which the next objects need not do: it runs on a thread beside the transfer, and what is offered
// while one runs is recorded by the next (the latest offer wins).
class PrefixRecorder {
 public:
  PrefixRecorder(DownloadJournal* journal, int fd, std::string localPath)
      : journal_(journal), fd_(fd), localPath_(std::move(localPath)) {}
  ~PrefixRecorder() { Finish(false); }
  PrefixRecorder(const PrefixRecorder&) = delete;
  PrefixRecorder& operator=(const PrefixRecorder&) = delete;

  // The first `p.objects.size()` objects are written.
  void Offer(PartialFile p) {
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
      lock.unlock();
      Record(p);
      return;
    }
    offered_ = std::move(p);
    cv_.notify_all();
  }
  // Waits for the record under way, and with `recordLast` for the last one offered too; then the
  // number of objects recorded.
  size_t Finish(bool recordLast) {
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

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closing_ || offered_; });
      if (!offered_) return;
      PartialFile p = std::move(*offered_);
      offered_.reset();
      lock.unlock();
      Record(p);
      lock.lock();
    }
  }
  void Record(const PartialFile& p) {
    if (::fdatasync(fd_) != 0) {
      log::Warn("同步文件失败 " + localPath_ + ": " + std::strerror(errno));
      return;
    }
    journal_->RecordPartial(p);
    std::lock_guard<std::mutex> lock(mu_);
    recorded_ = std::max(recorded_, p.objects.size());
  }

  DownloadJournal* journal_;
  int fd_;
  std::string localPath_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<PartialFile> offered_;
  size_t recorded_ = 0;
  bool started_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// The failure of a file whose digest is wrong: the first object that does not match its own sign
// when there is one (read back from the file), else the file's.
Error WholeFileFailure(int fd, const std::vector<ObjectSpan>& spans, const std::string& localPath,
                       const UploadTaskFile& entry) {
  for (const ObjectSpan& o : spans) {
    if (!o.checked && DigestOfRange(fd, o.start, o.size) != o.sign) return Error(ObjectCheckFailed(o.sign));
  }
  return Error(fmt::format("下载文件校验失败 {} sign {} size {}", localPath, entry.sign, entry.size));
}

// The kept start of a partial file, read back object by object: each object must match the sign
// the service gives for it (the record's sizes only say where objects end). The bytes feed the
// whole file's digest too. False at the first object that does not match or cannot be read.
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
    if (md5.HexDigest() != objects[i]) return false;
    spans.push_back({objects[i], start, p.objects[i], true});
    offset += p.objects[i];
  }
  return true;
}

// A partial file is kept for a later continuation unless the user cancelled or its content was
// found wrong (any of its objects, or the file).
bool KeepsPartial(const Status& s, const UploadTaskFile& entry, const std::vector<std::string>& objects,
                  const DownloadContext& ctx) {
  if (ctx.stop != nullptr && ctx.stop->cancelled()) return false;
  if (s.message() == ObjectCheckFailed(entry.sign)) return false;
  return std::none_of(objects.begin(), objects.end(),
                      [&](const std::string& sign) { return s.message() == ObjectCheckFailed(sign); });
}

enum class Existing { None, Identical, Different, Other };

// A file of the task's size is compared by its sign (from the digest cache when its stamp is known
// there; when read, its signs are kept for the next look).
Existing LookAtExisting(int parent, const char* leaf, const UploadTaskFile& entry, PendingSigns* signs) {
  struct stat st {};
  if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return Existing::None;
  if (!S_ISREG(st.st_mode)) return Existing::Other;
  if (st.st_size != entry.size) return Existing::Different;
  UniqueFd existing(::openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!existing.valid() || ::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.size)
    return Existing::Different;
  return LocalFileSign(existing.get(), st, signs) == entry.sign ? Existing::Identical : Existing::Different;
}

// renameat2(RENAME_NOREPLACE): false with EEXIST when the name is taken. Where the file system
// cannot do it, a look first and a plain rename (a narrow race, only on such file systems).
bool RenameNoReplace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st {};
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(dir, from, dir, to) == 0;
}

// Renames the finished temporary into place as the conflict policy says.
Status PutInPlace(int parent, const std::string& tmpName, const std::string& leaf, const std::string& localPath,
                  const DownloadContext& ctx) {
  auto fail = [&](int err) {
    log::Error("创建文件失败 " + localPath + ": " + std::strerror(err));
    return Error::FromErrno("创建文件失败 " + localPath, err);
  };
  switch (ctx.policy) {
    case ConflictPolicy::Default:
    case ConflictPolicy::Overwrite: {
      struct stat st {};
      // A directory in the way is removed only when empty (as before); anything else is replaced.
      if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0)
        return Error("删除文件失败 " + localPath);
      if (::renameat(parent, tmpName.c_str(), parent, leaf.c_str()) != 0) return fail(errno);
      return {};
    }
    case ConflictPolicy::Skip:
      if (RenameNoReplace(parent, tmpName.c_str(), leaf.c_str())) return {};
      if (errno != EEXIST) return fail(errno);
      // Something took the name meanwhile: it stays, and the new file goes.
      ::unlinkat(parent, tmpName.c_str(), 0);
      log::Info("跳过已有文件 " + localPath);
      if (ctx.tally) ++ctx.tally->skippedExisting;
      return {};
    case ConflictPolicy::KeepBoth:
      if (RenameNoReplace(parent, tmpName.c_str(), leaf.c_str())) return {};
      if (errno != EEXIST) return fail(errno);
      // Another download may take the same free name at once: try the next one then.
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::string other = FreeNumberedName(parent, leaf);
        if (other.empty()) break;
        if (RenameNoReplace(parent, tmpName.c_str(), other.c_str())) {
          log::Info("保留已有文件，新文件保存为 " + LocalPathText(ctx.saveDir, other));
          if (ctx.tally) ++ctx.tally->keptBoth;
          return {};
        }
        if (errno != EEXIST) return fail(errno);
      }
      return Error("创建文件失败 " + localPath + ": 找不到可用的新文件名");
  }
  return fail(EINVAL);
}

// What one file adds to its download's bytes done: the objects as they are on the disk, its
// whole size once it is in place (or found there already), nothing when it fails.
class FileBytes {
 public:
  FileBytes(StopSignal* signal, int64_t size) : signal_(signal), size_(size) {}
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() {
    if (!done_) Reached(0);
  }
  void Reached(int64_t offset) {
    if (signal_ != nullptr) signal_->AddBytes(offset - counted_);
    counted_ = offset;
  }
  void Done() {
    Reached(size_);
    done_ = true;
  }

 private:
  StopSignal* signal_;
  int64_t size_;
  int64_t counted_ = 0;
  bool done_ = false;
};

// Bytes of a file with more objects to come, so that the page moves while one large file comes
// in; at most one report per file in `kBytesReportEvery`.
constexpr std::chrono::milliseconds kBytesReportEvery{250};

void ReportBytes(const DownloadContext& ctx, const UploadTaskFile& entry, int64_t received) {
  if (ctx.events == nullptr) return;
  DownloadEntryEvent r;
  r.taskUuid = ctx.taskUuid;
  r.fileName = entry.name;
  r.currentFile = entry.name;
  r.fileSize = entry.size;
  r.status = "downloading";
  r.progress = entry.size > 0 ? received * 100 / entry.size : 0;
  r.receivedBytes = received;
  ctx.events->Emit("download-with-progress", ojson::array({EventRecord(r)}));
}

}  // namespace

Status downloadFile(const UploadTaskFile& entry, const DownloadContext& ctx) {
  Result<EntryPlace> placing = PlaceEntry(ctx, entry.name, true);
  if (!placing.ok()) {
    if (placing.error().kind == ErrorKind::UnsafeName) return placing.error();
    const std::string shown = LocalPathText(ctx.saveDir, entry.name);
    log::Error("创建文件失败 " + shown + ": " + placing.message());
    return Error::FromErrno("创建文件失败 " + shown, placing.error().errnum);
  }
  const EntryPlace& place = *placing;
  const std::string& localPath = place.localPath;
  const int parent = place.parent.get();
  const char* leaf = place.leaf.c_str();

  // A partial file an earlier run of this download left for this entry: continued when its kept
  // objects still match, else removed.
  const size_t slash = entry.name.rfind('/');
  const std::string dirPrefix = slash == std::string::npos ? "" : entry.name.substr(0, slash + 1);
  std::optional<PartialFile> partial = ctx.resume != nullptr ? ctx.resume->Take(entry.name) : std::nullopt;
  auto dropPartial = [&] {
    if (!partial) return;
    const std::string tempLeaf = partial->temp.substr(dirPrefix.size());
    struct stat st {};
    if (::fstatat(parent, tempLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(parent, tempLeaf.c_str(), 0);
    if (ctx.journal) {
      ctx.journal->DropPartial(partial->temp);
      ctx.journal->RemoveTemp(partial->temp);
    }
    partial.reset();
  };

  // What stands at the path is looked at without following links: a link there is replaced, not
  // written through. An identical file is kept; anything else is a conflict for the policy.
  FileBytes bytes(ctx.stop, entry.size);
  switch (LookAtExisting(parent, leaf, entry, ctx.pendingSigns)) {
    case Existing::None:
      break;
    case Existing::Identical:
      log::Debug("downloadFile 文件已存在 " + localPath);
      dropPartial();
      bytes.Done();
      return {};
    case Existing::Different:
    case Existing::Other:
      if (ctx.policy == ConflictPolicy::Skip) {
        log::Info("跳过已有文件 " + localPath);
        if (ctx.tally) ++ctx.tally->skippedExisting;
        dropPartial();
        bytes.Done();
        return {};
      }
      if (ctx.policy != ConflictPolicy::KeepBoth) {
        // Not a regular file: removed first, so that nothing is fetched for a place that cannot
        // be taken (a directory only when empty).
        struct stat st {};
        if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
            ::unlinkat(parent, leaf, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
          return Error("删除文件失败 " + localPath);
      }
      break;
  }

  std::vector<std::string> objects;
  if (entry.size != 0 && entry.shard) objects = *entry.shard;

  // The whole-file digest grows with the objects as they are written; the file is read back only
  // where that chain was lost.
  int64_t offset = 0;
  auto whole = std::make_unique<RunningFileDigest>(entry.size >= kDigestBesideFrom);
  std::vector<ObjectSpan> spans;
  spans.reserve(objects.size());

  // The file appears under its name only once complete and verified.
  std::string tmpName;
  std::optional<JournalTemp> journaled;
  UniqueFd out;
  size_t kept = 0;  // objects at the start that are on the disk and recorded
  if (partial) {
    bool resumed = false;
    if (partial->sign == entry.sign && partial->size == entry.size && partial->objects.size() < objects.size()) {
      const std::string tempLeaf = partial->temp.substr(dirPrefix.size());
      UniqueFd fd(::openat(parent, tempLeaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= partial->Bytes() &&
          CheckKeptObjects(fd.get(), *partial, objects, *whole, spans, offset) &&
          ::ftruncate(fd.get(), static_cast<off_t>(offset)) == 0) {
        // Named twice for a moment, so that the journal never loses it.
        journaled.emplace(ctx.journal, partial->temp);
        if (ctx.journal) ctx.journal->RemoveTemp(partial->temp);
        tmpName = tempLeaf;
        out = std::move(fd);
        kept = partial->objects.size();
        resumed = true;
        log::Info(
            fmt::format("继续下载 {}: 已有 {} 个分片 ({} 字节)，共 {} 个", localPath, kept, offset, objects.size()));
      }
    }
    if (!resumed) {
      log::Warn("未完成的文件与任务不符或已被修改，从头下载: " + localPath);
      offset = 0;
      spans.clear();
      whole = std::make_unique<RunningFileDigest>(entry.size >= kDigestBesideFrom);
      dropPartial();
    }
  }
  if (!out.valid()) {
    tmpName = TempName("");
    // In the journal before it exists: a kill at any point leaves nothing that is not named there.
    journaled.emplace(ctx.journal, dirPrefix + tmpName);
    out = UniqueFd(::openat(parent, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) {
      const int err = errno;
      log::Error("创建文件失败 " + localPath + ": " + std::strerror(err));
      return Error::FromErrno("创建文件失败 " + localPath, err);
    }
  }
  TempFile temp(parent, tmpName);
  const std::string tempRel = dirPrefix + tmpName;

  std::optional<std::chrono::steady_clock::time_point> lastReport;
  std::optional<PrefixRecorder> recorder;
  if (ctx.journal) recorder.emplace(ctx.journal, out.get(), localPath);
  // Object i is on the disk with all before it. For a file of several objects that part is
  // recorded for a download that continues after a kill (the last object needs no record), and
  // the page hears of the bytes at most every kBytesReportEvery.
  auto grown = [&](size_t i) {
    if (i + 1 >= objects.size()) return;
    if (recorder) {
      PartialFile p;
      p.temp = tempRel;
      p.name = entry.name;
      p.sign = entry.sign;
      p.size = entry.size;
      for (size_t k = 0; k <= i && k < spans.size(); ++k) p.objects.push_back(spans[k].size);
      recorder->Offer(std::move(p));
    }
    bytes.Reached(offset);
    const auto now = std::chrono::steady_clock::now();
    if (!lastReport || now - *lastReport >= kBytesReportEvery) {
      ReportBytes(ctx, entry, offset);
      lastReport = now;
    }
  };
  // Keeps what is recorded of a file that failed, for a later continuation.
  auto keepPartial = [&](const Status& s) {
    if (recorder) kept = std::max(kept, recorder->Finish(true));
    if (kept > 0 && ctx.journal && KeepsPartial(s, entry, objects, ctx)) {
      temp.Keep();
      journaled->Keep();
      log::Info(fmt::format("保留未完成的文件以便继续下载: {} ({} 字节)", localPath,
                            spans.empty() ? 0 : spans[kept - 1].start + spans[kept - 1].size));
    }
  };
  // Objects come one after another, each digested as it arrives, until one shows that waiting for
  // a round trip costs a noticeable share of an object's time (a link, not a loopback): then the
  // rest, when two or more and none of them shared, come several at once. A shared one is taken
  // from its cached copy or becomes one, which the one-after-another path does.
  double lastWaitShare = 0;
  for (size_t i = kept; i < objects.size(); ++i) {
    const bool anyShared = std::any_of(objects.begin() + static_cast<std::ptrdiff_t>(i), objects.end(),
                                       [&](const std::string& sign) { return ctx.sharedShards.count(sign) > 0; });
    if (i > kept && lastWaitShare >= kAtOnceFromWaitShare && objects.size() - i >= 2 && !anyShared) {
      Status s = LoadObjectsAtOnce(objects, i, entry, ctx, out.get(), offset, *whole, spans, grown);
      if (!s.ok()) {
        keepPartial(s);
        return s;
      }
      break;
    }
    Status s = LoadObject(objects[i], entry, ctx, out.get(), offset, *whole, spans, lastWaitShare);
    if (!s.ok()) {
      keepPartial(s);
      return s;
    }
    grown(i);
  }
  if (recorder) kept = std::max(kept, recorder->Finish(false));
  if (ctx.journal && kept > 0) ctx.journal->DropPartial(tempRel);
  if (whole->Finish(out.get(), offset) != entry.sign) return WholeFileFailure(out.get(), spans, localPath, entry);

  RestoreEntryAttrs(out.get(), localPath, entry, false, ctx);
  (void)RestoreModTime(out.get(), localPath, entry);
  // On disk before it takes the name: after a power loss the name holds the old file or the
  // whole new one, never a short one.
  if (::fsync(out.get()) != 0) {
    const int err = errno;
    log::Error("写入文件失败 " + localPath + ": " + std::strerror(err));
    return Error::FromErrno("写入文件失败 " + localPath, err);
  }
  struct stat synced {};
  const bool stamped = ::fstat(out.get(), &synced) == 0;
  Status placed = PutInPlace(parent, tmpName, place.leaf, localPath, ctx);
  if (!placed.ok()) return placed;
  temp.Keep();
  // Taken only now: taking the name changes the file's stamp.
  if (stamped && ctx.pendingSigns) ctx.pendingSigns->Keep(out.get(), synced, entry, whole->BlockChecks());
  if (ctx.dirs) ctx.dirs->Touch(place.parentRel);
  bytes.Done();
  return {};
}

}  // namespace vt
