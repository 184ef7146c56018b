// Comparing a folder with a task. Every path below the folder is reached one directory at a time
// without following links (safe_fs.h); nothing is changed.
#include "download/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/constants.h"
#include "download/downloader.h"
#include "download/entry_attrs.h"
#include "download/file_digest.h"
#include "download/pending_signs.h"
#include "download/safe_fs.h"
#include "download/task_queries.h"
#include "download/verify_internal.h"
#include "transfer/digest_cache.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

// Without a cache behind `signs` the file is simply digested. With one, a kept digest for the same
// stamp saves the read; a miss reads the file once and gathers the block CRCs in the same pass.
std::string LocalFileSign(int fd, const struct stat& st, PendingSigns* signs) {
  DigestCache* digests = signs != nullptr ? signs->cache() : nullptr;
  if (digests == nullptr) return DigestOf(fd, st.st_size);
  const FileStamp stamp = FileStampOf(st);
  // A kept record whose sign is not MD5-shaped counts as a miss, so the file is read again.
  if (auto kept = digests->Find(stamp); kept && IsMd5Sign(kept->fileSign)) return kept->fileSign;
  std::vector<uint32_t> blockCrcs;
  std::string sign = DigestOf(fd, st.st_size, &blockCrcs);
  // Kept only when nothing about the file moved while it was read.
  struct stat after {};
  // `stamp` dates from before the read, so an equal stamp now ties the digest to it. A sign that
  // fails either test is still returned, just not kept.
  if (IsMd5Sign(sign) && ::fstat(fd, &after) == 0 && FileStampOf(after) == stamp)
    signs->Add(stamp, CachedSigns{sign, 0, {}, blockCrcs.empty() ? 0 : kCheckBlock, blockCrcs});
  return sign;
}

namespace {

const char* TypeName(mode_t m) {
  if (S_ISDIR(m)) return "directory";
  if (S_ISREG(m)) return "file";
  if (S_ISLNK(m)) return "link";
  return "other";
}

const char* TaskTypeName(const UploadTaskFile& e) { return e.dir ? "directory" : e.link ? "link" : "file"; }

// Empty when the entry records no target; the type checks come first because `get` throws on a
// value that is not a string.
std::string TaskLinkTarget(const UploadTaskFile& e) {
  if (!e.other || !e.other->is_object()) return {};
  auto it = e.other->find("target");
  if (it == e.other->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// readlinkat cuts a long target silently, so a completely filled buffer may hold only part of it.
// A target of exactly 4096 bytes is read again with 8192 and then returned whole. A failed read
// gives an empty string.
std::string ReadLinkAt(int dir, const char* leaf) {
  std::string buf(4096, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dir, leaf, buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// The entry compared with what stands at its place; nullopt when it matches. A wrong kind is
// reported alone, a file's size before its content, its mode only when its content is right.
std::optional<FolderDifference> CompareEntry(const PlacedEntry& p, int rootFd, bool modes, PendingSigns* signs) {
  const UploadTaskFile& e = *p.entry;
  FolderDifference d;
  d.path = p.rel;
  d.entryIndex = static_cast<int64_t>(p.index);
  d.taskSize = e.dir || e.link ? 0 : e.size;
  // Everything but the last component: "a/b/c.txt" gives {a, b}, and a top-level entry gives an
  // empty list, for which OpenDirBeneath returns a duplicate of the root. `parts` must not be
  // empty here.
  std::vector<std::string> dirs(p.parts.begin(), p.parts.end() - 1);
  auto parent = safefs::OpenDirBeneath(rootFd, dirs, false);
  if (!parent.ok()) {
    // Not there, or a link or file stands on the way (that one is reported on its own).
    d.kind = kFolderDiffMissing;
    return d;
  }
  const char* leaf = p.parts.back().c_str();
  struct stat st {};
  // The entry itself is examined, not what a link points to, so a link standing in for a file
  // shows up as a wrong kind.
  if (::fstatat(parent->get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    d.kind = kFolderDiffMissing;
    return d;
  }
  // `dir` is tested before `link`, in the same order as TaskTypeName, so the check and the
  // reported type agree.
  const bool kindOk = e.dir ? S_ISDIR(st.st_mode) : e.link ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode);
  if (!kindOk) {
    d.kind = kFolderDiffType;
    d.localType = TypeName(st.st_mode);
    d.taskType = TaskTypeName(e);
    if (S_ISREG(st.st_mode)) d.localSize = st.st_size;
    return d;
  }
  // Targets are compared as text and the link is never followed. Links return here, so their modes
  // are not compared.
  if (e.link) {
    std::string want = TaskLinkTarget(e);
    std::string have = ReadLinkAt(parent->get(), leaf);
    if (have == want) return std::nullopt;
    d.kind = kFolderDiffLinkTarget;
    d.localTarget = have;
    d.taskTarget = want;
    return d;
  }
  d.localSize = e.dir ? 0 : st.st_size;
  if (!e.dir) {
    // Comparing sizes first spares reading a file that cannot match.
    if (st.st_size != e.size) {
      d.kind = kFolderDiffSize;
      return d;
    }
    // The name may have been replaced since the fstatat above, hence O_NOFOLLOW and the second
    // look. A file that cannot be opened, or whose kind or size has changed by now, is reported as
    // different content too.
    UniqueFd fd(::openat(parent->get(), leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    // Looked at once more through the descriptor: what was opened is what was measured.
    if (!fd.valid() || ::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size != e.size ||
        LocalFileSign(fd.get(), now, signs) != e.sign) {
      d.kind = kFolderDiffContent;
      return d;
    }
  }
  if (modes) {
    const unsigned want = TaskModeBits(e.mode, e.dir);
    const unsigned have = st.st_mode & 07777;
    // A directory's set-group-id may be inherited from its parent: not a difference.
    const unsigned mask = e.dir ? (07777 & ~static_cast<unsigned>(S_ISGID)) : 07777u;
    // For a directory the mask is 05777: 0755 in the task and 02755 here match, while the same
    // pair on a file differs. The report carries the unmasked bits.
    if ((want & mask) != (have & mask)) {
      d.kind = kFolderDiffMode;
      d.localMode = have;
      d.taskMode = want;
      return d;
    }
  }
  return std::nullopt;
}

// What the folder holds beyond the task, depth first in name order; a directory that is not the
// task's (nor holds any of its entries) is reported once, not what is inside it. `dirs` are the
// paths that are directories in the task: only those are looked into (a directory where the task
// has a file is reported as that entry's difference).
void FindExtras(int dirFd, const std::string& rel, const std::set<std::string>& wanted,
                const std::set<std::string>& dirs, std::vector<FolderDifference>& out) {
  // A directory that cannot be listed adds no extras and does not fail the verification.
  auto listed = DirectoryNamesAt(dirFd);
  if (!listed.ok()) return;
  std::vector<std::string> names = std::move(listed).value();
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!wanted.count(path)) {
      FolderDifference x;
      x.kind = kFolderDiffExtra;
      x.path = path;
      x.localType = TypeName(st.st_mode);
      if (S_ISREG(st.st_mode)) x.localSize = st.st_size;
      out.push_back(std::move(x));
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !dirs.count(path)) continue;
    // Opened without following links, in case the directory was swapped for one after the fstatat.
    // Each level keeps its descriptor open during the recursion, whose depth is bounded by the
    // task's own paths because only those in `dirs` are entered.
    auto sub = safefs::OpenDirBeneath(dirFd, {n}, false);
    if (sub.ok()) FindExtras(sub->get(), path, wanted, dirs, out);
  }
}

}  // namespace

// The names, modes and folder come from PlanDownload rather than from the raw entries, so the
// comparison uses what a download into `dir` by this user would plan.
Result<PlacedTask> PlaceTask(const PrepareUploadResponse& task, const std::vector<UploadTaskFile>& entries,
                             const std::string& dir, const UploadSystemUserInfo& local) {
  DownloadTaskFileRequest request;
  request.task = task;
  request.files = entries;
  request.savePath = dir;
  DownloadPlan plan = PlanDownload(request, local);

  PlacedTask out;
  out.modes = plan.needChangeMode;
  out.owners = plan.needChangeOwner;
  out.sharedShards = plan.sharedShards;
  out.folderName = plan.folder;
  out.folder = plan.saveDir;
  if (!plan.folder.empty()) {
    // `dir` may name the task's folder itself.
    struct stat st {};
    const std::string inside = JoinPath({dir, plan.folder});
    // With `dir` "/data/run1" and plan folder "run1", a missing "/data/run1/run1" means that `dir`
    // is itself the folder to compare. If the inner one exists, the planned path stands.
    if (::stat(inside.c_str(), &st) != 0 && LastElement(dir, kPathSeparator) == plan.folder) out.folder = dir;
  }
  // The plan splits the entries into three lists; `index` puts each back at its place in the task.
  // CompareEntry dereferences `entry` and needs a non-empty `parts`, so every slot has to be
  // filled. One refused name fails the whole task.
  out.entries.resize(entries.size());
  auto place = [&](const std::vector<PlannedEntry>& list) -> Status {
    for (const PlannedEntry& planned : list) {
      auto parts = safefs::SplitEntryName(planned.entry.name);
      if (!parts.ok())
        return Error(safefs::RefusedNameText(planned.entry.name, parts.message()), ErrorKind::UnsafeName);
      PlacedEntry& p = out.entries[planned.index];
      // A copy, since `plan` ends with this function while the placed entries live on.
      p.entry = std::make_shared<UploadTaskFile>(planned.entry);
      p.index = planned.index;
      p.parts = *parts;
      p.rel = Join(*parts, "/");
    }
    return {};
  };
  if (Status s = place(plan.dirs); !s) return s.error();
  if (Status s = place(plan.links); !s) return s.error();
  if (Status s = place(plan.files); !s) return s.error();
  return out;
}

// Only a folder that cannot be opened is an error here; trouble with a single entry becomes a
// difference in the report.
Result<FolderVerification> VerifyPlaced(const PlacedTask& placed, const std::string& taskUuid,
                                        const VerifyOptions& opts) {
  auto root = safefs::OpenRoot(placed.folder);
  if (!root.ok()) return root.error().WithLead(fmt::format("文件夹不存在或无法打开: {}: ", placed.folder));

  FolderVerification v;
  v.taskUuid = taskUuid;
  v.folder = placed.folder;
  v.modesCompared = placed.modes;
  v.entries = static_cast<int64_t>(placed.entries.size());

  // Files are digested by several workers at once; the report keeps the task's order.
  std::vector<std::optional<FolderDifference>> found(placed.entries.size());
  // The atomic counter hands each index to exactly one worker, and each worker writes only
  // `found[i]` in a vector that is no longer resized, so the results need no lock.
  std::atomic<size_t> next{0};
  PendingSigns signs(opts.digests);
  auto worker = [&] {
    for (size_t i = next++; i < placed.entries.size(); i = next++)
      found[i] = CompareEntry(placed.entries[i], root->get(), placed.modes, &signs);
  };
  // The calling thread is one of the workers: 8 workers and 3 entries give n = 3, so two threads
  // are started. A worker count of 0 or less still means one, and an empty task starts none.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(opts.workers, 1)), placed.entries.size());
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; ++i) threads.emplace_back(worker);
  worker();
  // `found` may be read only after every worker has ended.
  for (auto& t : threads) t.join();

  for (auto& d : found) {
    if (d)
      v.differences.push_back(std::move(*d));
    else
      ++v.matching;
  }
  // Only a task with a folder of its own says what else may lie there.
  if (!placed.folderName.empty()) {
    v.extrasLooked = true;
    // An entry "a/b.txt" puts "a" and "a/b.txt" into `wanted` but only "a" into `dirs`. A local
    // "a/c/d.txt" is then reported as the single extra "a/c".
    std::set<std::string> wanted, dirs;
    for (const PlacedEntry& p : placed.entries) {
      std::string acc;
      for (size_t k = 0; k < p.parts.size(); ++k) {
        acc = acc.empty() ? p.parts[k] : acc + "/" + p.parts[k];
        wanted.insert(acc);
        // Every proper prefix must be a directory; the full path is one only if the entry says so.
        if (k + 1 < p.parts.size() || p.entry->dir) dirs.insert(acc);
      }
    }
    FindExtras(root->get(), "", wanted, dirs, v.differences);
  }
  // This list fixes the order of the counts, and kinds that did not occur are left out. A new kind
  // has to be added here and in DifferenceText.
  for (const char* kind : {kFolderDiffMissing, kFolderDiffContent, kFolderDiffSize, kFolderDiffType,
                           kFolderDiffLinkTarget, kFolderDiffMode, kFolderDiffExtra}) {
    auto c = std::count_if(v.differences.begin(), v.differences.end(),
                           [&](const FolderDifference& d) { return d.kind == kind; });
    if (c > 0) v.counts.push_back({kind, static_cast<int64_t>(c)});
  }
  return v;
}

Result<FolderVerification> VerifyFolder(const PrepareUploadResponse& task, const std::vector<UploadTaskFile>& entries,
                                        const std::string& dir, const UploadSystemUserInfo& local,
                                        const VerifyOptions& opts) {
  auto placed = PlaceTask(task, entries, dir, local);
  if (!placed) return placed.error();
  return VerifyPlaced(*placed, task.uuid, opts);
}

Result<TaskWithEntries> LoadTaskWithEntries(api::Requester& requester, const std::string& uuid) {
  TaskFilter tf;
  tf.uuid = uuid;
  tf.exactUuid = true;
  tf.pagination = {1, 1};
  auto tasks = GetTaskList(requester, tf);
  if (!tasks) return tasks.error().WithLead("获取任务信息失败: ");
  // The first record's identifier is compared again, so a reply that ignores the exact filter
  // cannot pass off another task as this one.
  if (!tasks->records || tasks->records->empty() || tasks->records->front().uuid != uuid)
    return Error("未找到指定的任务");
  auto files = FetchAllTaskFiles(requester, uuid);
  if (!files) return files.error().WithLead("获取任务文件失败: ");
  return TaskWithEntries{tasks->records->front(), std::move(*files)};
}

std::string DifferenceText(const FolderDifference& d) {
  const std::string& k = d.kind;
  if (k == kFolderDiffMissing) return "missing: " + d.path;
  if (k == kFolderDiffContent) return "different content: " + d.path;
  if (k == kFolderDiffSize)
    return fmt::format("different size: {} ({} bytes here, {} in the task)", d.path, d.localSize, d.taskSize);
  if (k == kFolderDiffType) return fmt::format("not a {}: {} (a {} here)", d.taskType, d.path, d.localType);
  if (k == kFolderDiffLinkTarget)
    return fmt::format("wrong link target: {} (-> {} here, -> {} in the task)", d.path, d.localTarget, d.taskTarget);
  if (k == kFolderDiffMode)
    return fmt::format("mode differs: {} ({:04o} here, {:04o} in the task)", d.path, d.localMode, d.taskMode);
  if (k == kFolderDiffExtra) return fmt::format("extra {} not in the task: {}", d.localType, d.path);
  // A kind without wording of its own is still shown by its name.
  return k + ": " + d.path;
}

std::string VerificationSummary(const FolderVerification& v) {
  // Extras belong to no entry, so they count among the differences but not as differing entries:
  // 10 entries with 8 matching and 3 extras read "2 differ; 5 difference(s)".
  const int64_t inTask = v.entries - v.matching;
  if (v.differences.empty()) return fmt::format("{} entries: all match", v.entries);
  std::string kinds;
  for (const auto& c : v.counts) kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", c.count, c.kind);
  return fmt::format("{} entries: {} match, {} differ; {} difference(s) ({})", v.entries, v.matching, inTask,
                     v.differences.size(), kinds);
}

}  // namespace vt
