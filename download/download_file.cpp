// One regular file of a download: every object fetched from the storage address the service
// names (or taken from a cached copy), checked against its sign, streamed into a temporary file
// next to the final name; the whole file checked against its own sign before it is renamed
// into place with its mode and owner.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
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
#include "download/download_file.h"
#include "download/download_journal.h"
#include "download/download_records.h"
#include "download/file_digest.h"
#include "download/file_in_place.h"
#include "download/local_file.h"
#include "download/materialize.h"
#include "download/object_cache.h"
#include "download/object_fetch.h"
#include "download/objects_at_once.h"
#include "download/partial_prefix.h"
#include "download/pending_signs.h"
#include "download/verify.h"
#include "transfer/progress.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

// One object of the file: appended at `offset`, which moves past it on success.
// `link` hears how long its GET waited.
Status LoadObject(const std::string& sign, const UploadTaskFile& entry, const DownloadContext& ctx, int outFd,
                  int64_t& offset, RunningFileDigest& whole, std::vector<ObjectSpan>& spans, LinkJudge& link) {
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
  target.link = &link;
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

// The failure of a file whose digest is wrong: the first object that does not match its own sign
// when there is one (read back from the file), else the file's.
Error WholeFileFailure(int fd, const std::vector<ObjectSpan>& spans, const std::string& localPath,
                       const UploadTaskFile& entry) {
  for (const ObjectSpan& o : spans) {
    if (!o.checked && DigestOfRange(fd, o.start, o.size) != o.sign) return Error(ObjectCheckFailed(o.sign));
  }
  return Error(fmt::format("下载文件校验失败 {} sign {} size {}", localPath, entry.sign, entry.size));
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

// A file while it is fetched, and once fetched and checked under its temporary name. Members in
// the order of their removal on failure: the temporary file goes before its journal record.
struct FetchedFile {
  FetchedFile(const UploadTaskFile& e, const DownloadContext& c, EntryPlace p)
      : entry(e), ctx(c), place(std::move(p)), bytes(c.stop, e.size) {}

  const UploadTaskFile& entry;
  const DownloadContext& ctx;
  EntryPlace place;
  FileBytes bytes;
  std::unique_ptr<RunningFileDigest> whole;
  std::string tmpName;
  std::optional<JournalTemp> journaled;
  UniqueFd out;
  std::optional<TempFile> temp;
};

void FetchedFileDeleter::operator()(FetchedFile* f) const { delete f; }

Result<FetchedFilePtr> FetchFile(const UploadTaskFile& entry, const DownloadContext& ctx) {
  Result<EntryPlace> placing = PlaceEntry(ctx, entry.name, true);
  if (!placing.ok()) {
    if (placing.error().kind == ErrorKind::UnsafeName) return placing.error();
    const std::string shown = LocalPathText(ctx.saveDir, entry.name);
    log::Error("创建文件失败 " + shown + ": " + placing.message());
    return Error::FromErrno("创建文件失败 " + shown, placing.error().errnum);
  }
  FetchedFilePtr fetched(new FetchedFile(entry, ctx, std::move(*placing)));
  const EntryPlace& place = fetched->place;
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
  FileBytes& bytes = fetched->bytes;
  switch (LookAtExisting(parent, leaf, entry, ctx.pendingSigns)) {
    case Existing::None:
      break;
    case Existing::Identical:
      log::Debug("downloadFile 文件已存在 " + localPath);
      dropPartial();
      bytes.Done();
      return FetchedFilePtr();
    case Existing::Different:
    case Existing::Other:
      if (ctx.policy == ConflictPolicy::Skip) {
        log::Info("跳过已有文件 " + localPath);
        if (ctx.tally) ++ctx.tally->skippedExisting;
        dropPartial();
        bytes.Done();
        return FetchedFilePtr();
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
  std::unique_ptr<RunningFileDigest>& whole = fetched->whole;
  whole = std::make_unique<RunningFileDigest>(entry.size >= kDigestBesideFrom);
  std::vector<ObjectSpan> spans;
  spans.reserve(objects.size());

  // The file appears under its name only once complete and verified.
  std::string& tmpName = fetched->tmpName;
  std::optional<JournalTemp>& journaled = fetched->journaled;
  UniqueFd& out = fetched->out;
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
  fetched->temp.emplace(parent, tmpName);
  TempFile& temp = *fetched->temp;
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
  // Objects come one after another, each digested as it arrives, while the download's link looks
  // near (a loopback); once it looks far (a round trip costs a noticeable share of an object's
  // time) the rest, when two or more and none of them shared, come several at once. A shared one
  // is taken from its cached copy or becomes one, which the one-after-another path does.
  LinkJudge ownJudge;
  LinkJudge& link = ctx.link != nullptr ? *ctx.link : ownJudge;
  // Nothing heard of the link yet: the first object's service call judges it before that object
  // is fetched, so that on a link it need not come alone.
  if (!link.Judged() && ctx.askedAhead != nullptr && objects.size() - kept >= 2 && IsMd5Sign(objects[kept]))
    ctx.askedAhead->AskUnlessKept(objects[kept], entry.storageId, ctx);
  for (size_t i = kept; i < objects.size(); ++i) {
    const bool anyShared = std::any_of(objects.begin() + static_cast<std::ptrdiff_t>(i), objects.end(),
                                       [&](const std::string& sign) { return ctx.sharedShards.count(sign) > 0; });
    if (objects.size() - i >= 2 && !anyShared && link.Far()) {
      Status s = LoadObjectsAtOnce(objects, i, entry, ctx, out.get(), offset, *whole, spans, grown, link);
      if (!s.ok()) {
        keepPartial(s);
        return s.error();
      }
      break;
    }
    Status s = LoadObject(objects[i], entry, ctx, out.get(), offset, *whole, spans, link);
    if (!s.ok()) {
      keepPartial(s);
      return s.error();
    }
    grown(i);
  }
  if (recorder) kept = std::max(kept, recorder->Finish(false));
  if (ctx.journal && kept > 0) ctx.journal->DropPartial(tempRel);
  if (whole->Finish(out.get(), offset) != entry.sign) return WholeFileFailure(out.get(), spans, localPath, entry);

  return fetched;
}

Status PutInPlace(FetchedFilePtr fetched) {
  FetchedFile& f = *fetched;
  const UploadTaskFile& entry = f.entry;
  const DownloadContext& ctx = f.ctx;
  const std::string& localPath = f.place.localPath;
  const int out = f.out.get();
  RestoreEntryAttrs(out, localPath, entry, false, ctx);
  (void)RestoreModTime(out, localPath, entry);
  // On disk before it takes the name: after a power loss the name holds the old file or the
  // whole new one, never a short one.
  if (::fsync(out) != 0) {
    const int err = errno;
    log::Error("写入文件失败 " + localPath + ": " + std::strerror(err));
    return Error::FromErrno("写入文件失败 " + localPath, err);
  }
  struct stat synced {};
  const bool stamped = ::fstat(out, &synced) == 0;
  Status placed = PutInPlace(f.place.parent.get(), f.tmpName, f.place.leaf, localPath, ctx);
  if (!placed.ok()) return placed;
  f.temp->Keep();
  // Taken only now: taking the name changes the file's stamp.
  if (stamped && ctx.pendingSigns) ctx.pendingSigns->Keep(out, synced, entry, f.whole->BlockChecks());
  if (ctx.dirs) ctx.dirs->Touch(f.place.parentRel);
  f.bytes.Done();
  return {};
}

Status downloadFile(const UploadTaskFile& entry, const DownloadContext& ctx) {
  Result<FetchedFilePtr> fetched = FetchFile(entry, ctx);
  if (!fetched.ok()) return fetched.error();
  if (!*fetched) return {};
  return PutInPlace(std::move(*fetched));
}

}  // namespace vt
