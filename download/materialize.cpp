#include "download/materialize.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/http_common.h"
#include "api/side_thread.h"
#include "base/log.h"
#include "download/download_events.h"
#include "download/download_file.h"
#include "download/download_journal.h"
#include "download/download_records.h"
#include "download/object_fetch.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

using safefs::SplitEntryName;

enum class Kind { Dir, Link, File };

ojson Report(const DownloadContext& ctx, Kind kind, const UploadTaskFile& e, bool done, int64_t completed,
             int64_t total, const Error* failure) {
  DownloadEntryEvent r;
  r.taskUuid = ctx.taskUuid;
  r.fileName = e.name;
  r.currentFile = e.name;
  r.fileSize = kind == Kind::File ? e.size : 0;
  if (!done) {
    r.status = kind == Kind::Dir ? "creating_dir" : kind == Kind::Link ? "creating_link" : "downloading";
    r.progress = 0;
  } else {
    // A failed entry is not reported as done: the page shows it as an error.
    r.status = failure ? "error" : "completed";
    r.progress = 100;
  }
  r.completed = completed;
  r.total = total;
  if (done) r.percent = static_cast<double>(completed) / static_cast<double>(total) * 100.0;
  if (kind == Kind::Dir) r.fileType = "directory";
  if (kind == Kind::Link) r.fileType = "link";
  if (done && failure) {
    r.error = failure->message;
    if (failure->kind != ErrorKind::Other) r.errorKind = ErrorKindName(failure->kind);
  }
  return EventRecord(r);
}

void Send(const DownloadContext& ctx, const ojson& report) {
  if (ctx.events) ctx.events->Emit("download-with-progress", ojson::array({report}));
}

// The last steps of a worker's files (their sync and rename) run in order on a thread beside it,
// so that the worker fetches its next file meanwhile; at most this many wait for their turn.
constexpr size_t kFinishingWaiting = 8;

// The service call about an entry made ahead of it: `expect` on the worker when the entry is taken,
// `ask` beside it.
struct AskAhead {
  std::function<void(const UploadTaskFile&)> expect;
  std::function<void(const UploadTaskFile&)> ask;
};
// How many entries a worker takes ahead of the one it handles: each one's call then has the time
// of two entries to come back in, so that it is not a second round trip to wait for beside the
// current entry's own.
constexpr size_t kAskedAhead = 2;

// What is left of an entry once its handler returns: run later, beside the next entry, and
// reported when it has run.
using LaterStep = std::function<std::vector<Error>()>;

// One phase: a queue of every entry, `ctx.workers` workers, an atomic counter, the failures in
// the order workers add them. `handle(entry, start, later)` returns the entry's failures (empty:
// success), or sets `later` to the entry's last step, which then runs on the worker's finishing
// line and is reported once it has run.
// With `askAhead`, each worker takes its next kAskedAhead entries early and has `askAhead.ask` run
// for each, in turn, beside it while it handles the current one (`askAhead.expect` first, on the
// worker, so that the entry's handler waits for that answer instead of asking again).
template <class Handle>
PhaseOutcome RunPhase(const std::vector<PlannedEntry>& entries, const DownloadContext& ctx, Kind kind, Handle handle,
                      const AskAhead& askAhead = {}) {
  PhaseOutcome out;
  if (entries.empty()) return out;
  const auto total = static_cast<int64_t>(entries.size());
  std::atomic<size_t> next{0};
  std::atomic<int64_t> counter{0};
  std::mutex failMu;
  std::vector<Error> failures;
  int64_t failedEntries = 0;
  std::atomic<int64_t> doneEntries{0};

  // The end of entry i; false when it was cut short by a cancel (not a failure of the entry, and
  // not reported as one).
  auto finished = [&](size_t i, std::vector<Error> errs) {
    if (!errs.empty() && ctx.stop && ctx.stop->stopped()) return false;
    const UploadTaskFile& e = entries[i].entry;
    if (errs.empty()) doneEntries.fetch_add(1);
    int64_t done = counter.fetch_add(1) + 1;
    Send(ctx, Report(ctx, kind, e, true, done, total, errs.empty() ? nullptr : &errs.front()));
    if (!errs.empty()) {
      std::lock_guard<std::mutex> lock(failMu);
      ++failedEntries;
      out.failedIndex.push_back(i);
      for (auto& err : errs) failures.push_back(std::move(err));
    }
    return true;
  };

  auto worker = [&] {
    http::ReuseScope connections;  // one handle per worker, kept across its entries
    std::optional<SideThread> beside;
    if (askAhead.ask) beside.emplace();
    SideThread finishing(kFinishingWaiting + 1);  // those waiting and the one running
    // Entries this worker has taken and not yet handled, in order; the asks about them run beside.
    std::deque<size_t> taken;
    auto takeOne = [&] {
      const size_t k = next.fetch_add(1);
      if (k >= entries.size()) return false;
      taken.push_back(k);
      if (beside) {
        const UploadTaskFile& ahead = entries[k].entry;
        if (askAhead.expect) askAhead.expect(ahead);
        beside->Hand([&askAhead, &ahead] { askAhead.ask(ahead); });
      }
      return true;
    };
    while (true) {
      // Between entries: a paused download waits here, a cancelled one takes nothing more.
      if (ctx.stop && !ctx.stop->WaitWhilePaused()) return;
      if (taken.empty() && !takeOne()) return;
      const size_t i = taken.front();
      taken.pop_front();
      while (beside && taken.size() < kAskedAhead && takeOne()) {
      }
      const UploadTaskFile& e = entries[i].entry;
      std::vector<Error> errs;
      LaterStep later;
      try {
        errs = handle(
            e, [&] { Send(ctx, Report(ctx, kind, e, false, counter.load(), total, nullptr)); }, later);
      } catch (const std::exception& ex) {
        errs.emplace_back(std::string("处理条目失败 ") + e.name + ": " + ex.what());
        later = nullptr;
      }
      if (later) {
        finishing.Hand([&finished, &e, i, later = std::move(later)] {
          std::vector<Error> lateErrs;
          try {
            lateErrs = later();
          } catch (const std::exception& ex) {
            lateErrs.emplace_back(std::string("处理条目失败 ") + e.name + ": " + ex.what());
          }
          (void)finished(i, std::move(lateErrs));
        });
        continue;
      }
      if (!finished(i, std::move(errs))) return;
    }
  };

  size_t n = std::min<size_t>(static_cast<size_t>(std::max(ctx.workers, 1)), entries.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  out.failed = failedEntries;
  out.done = doneEntries.load();
  std::sort(out.failedIndex.begin(), out.failedIndex.end());
  if (!failures.empty()) out.first = failures.front();
  return out;
}

std::vector<Error> HandleDir(const UploadTaskFile& e, const DownloadContext& ctx, const std::function<void()>& start) {
  std::string shown = LocalPathText(ctx.saveDir, e.name);
  log::Info("创建目录: " + shown);
  start();
  auto parts = SplitEntryName(e.name);
  if (!parts.ok()) {
    std::string msg = safefs::RefusedNameText(e.name, parts.message());
    log::Error(msg);
    return {Error(msg)};
  }
  // Made owner-only; owner and mode come once the contents are written (finishAllDir). A caller
  // without a registry gets the mode at once, on the directories this entry made.
  std::vector<std::string> made;
  auto dir = safefs::OpenDirBeneath(ctx.rootFd, *parts, true, ctx.dirs ? kNewDirMode : 0777, &made);
  if (ctx.dirs && !made.empty()) ctx.dirs->AddCreated(made);
  if (ctx.dirs && ctx.journal) ctx.journal->AddDirs(made);
  if (!dir.ok()) {
    Error failure = safefs::ThroughLink(dir.error()) ? Error("拒绝经由软链接写入 " + shown, ErrorKind::UnsafeName)
                                                     : dir.error().WithLead("创建目录失败: " + shown + ": ");
    log::Error(failure.message);
    return {failure};
  }
  if (!ctx.dirs && !made.empty() && made.back() == Join(*parts, "/"))
    RestoreEntryAttrs(dir->get(), shown, e, true, ctx);
  return {};
}

std::string LinkTarget(const UploadTaskFile& e) {
  // A missing or malformed target becomes an empty text, which HandleLink treats as a failure.
  if (!e.other || !e.other->is_object()) return {};
  auto it = e.other->find("target");
  if (it == e.other->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool SameLink(int parent, const char* leaf, const std::string& target) {
  // readlinkat cuts long targets silently and adds no NUL. The spare byte shows a longer link: for
  // "abc" the buffer holds 4, so a link to "abcd" returns 4 and not 3.
  std::string buf(target.size() + 1, '\0');
  ssize_t n = ::readlinkat(parent, leaf, buf.data(), buf.size());
  return n >= 0 && static_cast<size_t>(n) == target.size() && buf.compare(0, target.size(), target) == 0;
}

std::vector<Error> HandleLink(const UploadTaskFile& e, const DownloadContext& ctx, const std::function<void()>& start) {
  std::string shown = LocalPathText(ctx.saveDir, e.name);
  log::Info("创建软链接: " + shown);
  start();
  Result<EntryPlace> placed = PlaceEntry(ctx, e.name, true);
  if (!placed.ok() && placed.error().kind == ErrorKind::UnsafeName) {
    log::Error(placed.message());
    return {placed.error()};
  }
  std::vector<Error> errs;
  if (!placed.ok()) {
    log::Error("createAllLink 创建软链接失败 " + shown + ": " + placed.message());
    errs.push_back(Error::FromErrno("createAllLink 创建软链接失败 " + shown, placed.error().errnum));
    return errs;
  }
  const EntryPlace& p = *placed;
  int parent = p.parent.get();
  std::string leafName = p.leaf;
  const std::string target = LinkTarget(e);
  bool keptBoth = false;

  struct stat st {};
  if (::fstatat(parent, leafName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) && !target.empty() && SameLink(parent, leafName.c_str(), target)) {
      log::Debug("createAllLink 软链接已存在 " + p.localPath);
      return errs;
    }
    if (ctx.policy == ConflictPolicy::Skip) {
      log::Info("跳过已有文件 " + p.localPath);
      if (ctx.tally) ++ctx.tally->skippedExisting;
      return errs;
    }
    if (ctx.policy == ConflictPolicy::KeepBoth) {
      leafName = FreeNumberedName(parent, leafName);
      if (leafName.empty()) {
        errs.emplace_back("createAllLink 创建软链接失败 " + p.localPath + ": 找不到可用的新文件名");
        return errs;
      }
      keptBoth = true;
    } else if (S_ISREG(st.st_mode)) {
      // A link never takes the name of a file that holds data.
      std::string msg = "createAllLink 拒绝以软链接替换已有文件 " + p.localPath;
      log::Error(msg);
      errs.emplace_back(msg);
      return errs;
    } else if (::unlinkat(parent, leafName.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      int err = errno;
      std::string msg = S_ISDIR(st.st_mode) && (err == ENOTEMPTY || err == EEXIST)
                            ? "createAllLink 拒绝以软链接替换非空目录 " + p.localPath
                            : "createAllLink 删除软链接失败 " + p.localPath;
      log::Error(msg + ": " + std::strerror(err));
      errs.emplace_back(msg);
      return errs;
    }
  }
  const char* leaf = leafName.c_str();

  bool created = false;
  if (target.empty()) {
    log::Error("createAllLink 创建软链接失败 " + p.localPath + ": no target");
  } else if (target.find('\0') != std::string::npos) {
    log::Error("createAllLink 创建软链接失败 " + p.localPath + ": target holds a NUL character");
  } else if (::symlinkat(target.c_str(), parent, leaf) != 0) {
    log::Error("createAllLink 创建软链接失败 " + p.localPath + ": " + std::strerror(errno));
  } else {
    created = true;
  }
  if (!created) {
    errs.emplace_back("createAllLink 创建软链接失败 " + p.localPath);
    return errs;
  }
  if (ctx.dirs) ctx.dirs->Touch(p.parentRel);
  if (keptBoth && ctx.tally) ++ctx.tally->keptBoth;
  // The link's own owner; a link has no permission bits of its own here, so its mode is left.
  if (ctx.needChangeOwner) {
    if (::fchownat(parent, leaf, e.uid, e.gid, AT_SYMLINK_NOFOLLOW) != 0)
      log::Error("ChangeOwner 修改所有者失败 " + p.localPath);
    else if (ctx.tally)
      ++ctx.tally->ownersRestored;
  }
  return errs;
}

// A file is fetched and checked on the worker; its sync and rename come later, beside the
// worker's next file.
std::vector<Error> HandleFile(const UploadTaskFile& e, const DownloadContext& ctx, const std::function<void()>& start,
                              LaterStep& later) {
  log::Info("下载文件: " + LocalPathText(ctx.saveDir, e.name));
  start();
  Result<FetchedFilePtr> fetched = FetchFile(e, ctx);
  if (!fetched.ok()) {
    log::Error(fetched.message());
    return {fetched.error()};
  }
  if (!*fetched) return {};
  auto held = std::make_shared<FetchedFilePtr>(std::move(*fetched));
  later = [held]() -> std::vector<Error> {
    Status st = PutInPlace(std::move(*held));
    if (!st.ok()) {
      log::Error(st.message());
      return {st.error()};
    }
    return {};
  };
  return {};
}

}  // namespace

PhaseOutcome createAllDir(const std::vector<PlannedEntry>& dirs, const DownloadContext& ctx) {
  PhaseOutcome out =
      RunPhase(dirs, ctx, Kind::Dir, [&](const UploadTaskFile& e, const std::function<void()>& start, LaterStep&) {
        return HandleDir(e, ctx, start);
      });
  // Directory failures are logged and counted, not reported as the phase's failure.
  out.first.reset();
  return out;
}

PhaseOutcome createAllLink(const std::vector<PlannedEntry>& links, const DownloadContext& ctx) {
  return RunPhase(links, ctx, Kind::Link, [&](const UploadTaskFile& e, const std::function<void()>& start, LaterStep&) {
    return HandleLink(e, ctx, start);
  });
}

PhaseOutcome createAllFile(const std::vector<PlannedEntry>& files, const DownloadContext& ctx) {
  // A worker asks about its next files' first objects while it fetches the current file: on a link
  // those calls' round trips then overlap the transfers.
  AskAhead askAhead;
  if (ctx.askedAhead != nullptr) {
    auto first = [](const UploadTaskFile& e) -> const std::string* {
      if (e.size > 0 && e.shard && !e.shard->empty() && IsMd5Sign(e.shard->front())) return &e.shard->front();
      return nullptr;
    };
    askAhead.expect = [&ctx, first](const UploadTaskFile& e) {
      if (const std::string* sign = first(e)) ctx.askedAhead->Expect(*sign, e.storageId);
    };
    askAhead.ask = [&ctx, first](const UploadTaskFile& e) {
      if (const std::string* sign = first(e)) ctx.askedAhead->Ask(*sign, e.storageId, ctx);
    };
  }
  return RunPhase(
      files, ctx, Kind::File,
      [&](const UploadTaskFile& e, const std::function<void()>& start, LaterStep& later) {
        return HandleFile(e, ctx, start, later);
      },
      askAhead);
}

namespace {

// The process's umask, read without changing it (umask(2) cannot be read alone safely while
// other threads create files).
mode_t ProcessUmask() {
  // Worked out once, on the first call; initialising a local static is thread-safe, and later
  // calls reuse the value.
  static const mode_t value = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      // The value is octal text after a tab, which stoul skips: "0022" becomes 022, that is 18.
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    }
    // Used when the file cannot be read or has no such line.
    return static_cast<mode_t>(022);
  }();
  return value;
}

std::vector<std::string> RelParts(const std::string& rel) {
  // An empty path stands for the save directory itself, which has no parts to walk.
  if (rel.empty()) return {};
  auto parts = SplitEntryName(rel);
  return parts.ok() ? *parts : std::vector<std::string>{};
}

void SyncDir(const DownloadContext& ctx, const std::string& rel) {
  auto dir = safefs::OpenDirBeneath(ctx.rootFd, RelParts(rel), false);
  if (!dir.ok()) return;
  safefs::UniqueFd rd(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rd.valid() || ::fsync(rd.get()) != 0)
    log::Warn("同步目录失败 " + LocalPathText(ctx.saveDir, rel) + ": " + std::strerror(errno));
}

// Counts separators: "a" gives 0 and "a/b/c" gives 2.
size_t Depth(const std::string& rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

}  // namespace

std::vector<std::string> finishAllDir(const std::vector<PlannedEntry>& dirs, const DownloadContext& ctx,
                                      const std::set<std::string>& leaveOpen) {
  std::vector<std::string> left;
  if (ctx.dirs == nullptr || ctx.rootFd < 0) return left;
  for (const std::string& rel : ctx.dirs->Touched()) SyncDir(ctx, rel);

  std::map<std::string, const UploadTaskFile*> byPath;
  for (const auto& planned : dirs) {
    auto parts = SplitEntryName(planned.entry.name);
    if (parts.ok()) byPath[Join(*parts, "/")] = &planned.entry;
  }
  const std::set<std::string> created = ctx.dirs->Created();
  std::vector<std::string> order(created.begin(), created.end());
  // Deepest first: a parent's final mode may forbid reaching what lies below it.
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  for (const std::string& rel : order) {
    const std::string shown = LocalPathText(ctx.saveDir, rel);
    if (leaveOpen.count(rel) != 0) {
      log::Info("目录中有未完成的条目，暂不设置其权限 " + shown);
      left.push_back(rel);
      continue;
    }
    auto it = byPath.find(rel);
    const UploadTaskFile* entry = it == byPath.end() ? nullptr : it->second;
    auto dir = safefs::OpenDirBeneath(ctx.rootFd, RelParts(rel), false);
    if (!dir.ok()) {
      log::Error("设置目录权限失败 " + shown + ": " + dir.message());
      if (entry && ctx.needChangeMode && ctx.tally) ++ctx.tally->modesLeftOut;
      continue;
    }
    // Its contents are all in place: the recorded modification time stays.
    if (entry) (void)RestoreModTime(dir->get(), shown, *entry);
    if (entry && ctx.needChangeMode) {
      RestoreEntryAttrs(dir->get(), shown, *entry, true, ctx);
      continue;
    }
    // Not restored: what the directory would have had when made, keeping an inherited
    // set-group-id.
    struct stat st {};
    unsigned inherited = ::fstat(dir->get(), &st) == 0 ? (st.st_mode & S_ISGID) : 0;
    ChangeModeBitsFd(dir->get(), shown, (0777 & ~ProcessUmask()) | inherited);
  }
  // Directories that were there before keep their modes and owners.
  for (const auto& [rel, entry] : byPath) {
    (void)entry;
    if (created.count(rel) || !ctx.needChangeMode) continue;
    log::Info("目录已存在，保留其权限 " + LocalPathText(ctx.saveDir, rel));
    if (ctx.tally) ++ctx.tally->existingDirsKept;
  }
  return left;
}

}  // namespace vt
