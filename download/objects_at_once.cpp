#include "download/objects_at_once.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "api/http_common.h"
#include "api/side_thread.h"
#include "download/local_file.h"
#include "download/object_fetch.h"
#include "transfer/progress.h"
#include "utils/md5.h"

namespace vt {

namespace {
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

  ObjectFetchers(const DownloadContext& ctx, int outFd, size_t objects, size_t threads, LinkJudge* link)
      : ctx_(ctx), outFd_(outFd), link_(link), done_(objects), progress_(new Progress[objects]) {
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
  enum class Room { Free, Full, Failed };
  // Waits up to `upTo` until fewer objects than threads are queued or in flight, or one failed.
  Room WaitForRoom(std::chrono::milliseconds upTo) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, upTo, [&] { return failed_ || queue_.size() + busy_ < threads_.size(); });
    if (failed_) return Room::Failed;
    return queue_.size() + busy_ < threads_.size() ? Room::Free : Room::Full;
  }
  // Waits up to `upTo` for object `index` to finish; false when it never will (a failure stopped
  // everything before it).
  bool WaitFor(size_t index, std::chrono::milliseconds upTo) {
    std::unique_lock<std::mutex> lock(mu_);
    auto hopeless = [&] { return !done_[index].finished && failed_ && queue_.empty() && busy_ == 0; };
    cv_.wait_for(lock, upTo, [&] { return done_[index].finished || hopeless(); });
    return !hopeless();
  }
  // The attempt under way for object `index` (0: none yet) and what it has written.
  int Attempt(size_t index) const { return progress_[index].attempt.load(); }
  int64_t Written(size_t index) const { return progress_[index].written.load(); }
  void Add(Job job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // Object `index` once finished (nullopt: not yet).
  std::optional<Done> Finished(size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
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
    target.link = link_;
    target.attempt = &progress_[job.index].attempt;
    target.written = &progress_[job.index].written;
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
  LinkJudge* link_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<Done> done_;
  struct Progress {
    std::atomic<int> attempt{0};
    std::atomic<int64_t> written{0};
  };
  std::unique_ptr<Progress[]> progress_;
  size_t busy_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// "download_file_object" for the objects of a file in order, up to kAsksAhead at once, each on a
// side thread with its own kept connection: on a link their round trips overlap each other and the
// GETs instead of coming one after another.
class ObjectAsks {
 public:
  ObjectAsks(const std::vector<std::string>& objects, size_t first, const UploadTaskFile& entry,
             const DownloadContext& ctx)
      : objects_(objects), entry_(entry), ctx_(ctx), next_(first) {
    for (size_t i = 0; i < kAsksAhead; ++i) Ask();
  }
  ObjectAsks(const ObjectAsks&) = delete;
  ObjectAsks& operator=(const ObjectAsks&) = delete;

  // The answer for the next object (in order); the ask of a later one starts in its place.
  Result<UploadTaskFileShard> Take() {
    Result<UploadTaskFileShard> answer = pending_.front().get();
    pending_.pop_front();
    Ask();
    return answer;
  }

 private:
  void Ask() {
    if (next_ >= objects_.size()) return;
    const std::string& sign = objects_[next_];
    SideThread& side = sides_[next_ % kAsksAhead];
    ++next_;
    // A sign that is no digest is refused by the caller before its answer would be used.
    if (!IsMd5Sign(sign)) {
      std::promise<Result<UploadTaskFileShard>> refused;
      refused.set_value(Error(ObjectCheckFailed(sign)));
      pending_.push_back(refused.get_future());
      return;
    }
    pending_.push_back(side.Start([&sign, this] { return AskForObject(sign, entry_.storageId, ctx_); }));
  }

  const std::vector<std::string>& objects_;
  const UploadTaskFile& entry_;
  const DownloadContext& ctx_;
  size_t next_;
  std::deque<std::future<Result<UploadTaskFileShard>>> pending_;
  // Last: every ask has finished before what it uses goes.
  std::array<SideThread, kAsksAhead> sides_;
};

// Feeds the whole-file digest with `size` bytes of the file at `offset`, read back (from the page
// cache, just written); false when they cannot be read.
bool FeedFromFile(int fd, int64_t offset, int64_t size, RunningFileDigest& whole, std::vector<char>& buf) {
  buf.resize(kCopyBuffer);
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

}  // namespace

Status LoadObjectsAtOnce(const std::vector<std::string>& objects, size_t first, const UploadTaskFile& entry,
                         const DownloadContext& ctx, int outFd, int64_t& offset, RunningFileDigest& whole,
                         std::vector<ObjectSpan>& spans, const std::function<void(size_t index)>& grown,
                         LinkJudge& link) {
  ObjectFetchers fetchers(ctx, outFd, objects.size(), kObjectsAtOnce, &link);
  if (!fetchers.running()) return Error("下载线程创建失败 " + entry.name);
  std::vector<char> buf;
  std::vector<int64_t> starts(objects.size(), 0);
  size_t handed = first;   // objects handed to the fetchers
  size_t inOrder = first;  // objects complete from the file's start, fed to the digest
  std::optional<Error> failure;
  // The digest follows the file in order, also into the object being written after those complete
  // from the start: what its current attempt has written is read back as it arrives. Bytes read
  // while that attempt was replaced by a repeat are given up (the digest rolls back to the
  // object's start), so the digest only ever holds the bytes of each object's last attempt.
  bool begun = false;  // the digest is at the start of object `inOrder`
  int fedAttempt = 0;  // the attempt whose bytes it holds
  int64_t fed = 0;     // how many of them
  // With `wait`, until every handed object is in (or one failed).
  auto follow = [&](bool wait) {
    while (!failure && inOrder < handed) {
      if (!begun) {
        whole.BeginObject(starts[inOrder]);
        begun = true;
        fedAttempt = 0;
        fed = 0;
      }
      std::optional<ObjectFetchers::Done> d = fetchers.Finished(inOrder);
      if (d && d->error) return;  // its failure is taken below
      const int attempt = fetchers.Attempt(inOrder);
      const int64_t written = d ? d->got : fetchers.Written(inOrder);
      if (attempt != fedAttempt) {
        whole.RestartObject();
        fedAttempt = attempt;
        fed = 0;
      }
      if (written > fed) {
        if (!FeedFromFile(outFd, starts[inOrder] + fed, written - fed, whole, buf)) {
          failure = Error("读取文件失败 " + entry.name);
          return;
        }
        if (fetchers.Attempt(inOrder) != attempt) {
          whole.RestartObject();
          fedAttempt = 0;
          fed = 0;
          continue;
        }
        fed = written;
      }
      if (d) {
        spans.push_back({objects[inOrder], starts[inOrder], d->got, false});
        offset = starts[inOrder] + d->got;
        grown(inOrder);
        ++inOrder;
        begun = false;
        continue;
      }
      if (!wait) return;
      if (!fetchers.WaitFor(inOrder, std::chrono::milliseconds(2))) return;
    }
  };
  ObjectAsks asks(objects, first, entry, ctx);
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
    Result<UploadTaskFileShard> asked = asks.Take();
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
    // While waiting for room the digest follows what arrives.
    ObjectFetchers::Room room = ObjectFetchers::Room::Full;
    while ((room = fetchers.WaitForRoom(std::chrono::milliseconds(2))) == ObjectFetchers::Room::Full) follow(false);
    if (room == ObjectFetchers::Room::Failed) break;  // one failed: its error is the file's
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

}  // namespace vt
