// Repairing a folder against a task. Whole entries go through the download's own phases (placing
// without links, verified objects, the whole-file check, modes and owners); a file of the task's
// size whose object boundaries are known is patched: a copy of it beside it gets only the objects
// whose digests differ, fetched and checked like any download's, and takes its name once the
// whole file's sign is right.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "download/download_journal.h"
#include "download/entry_attrs.h"
#include "download/entry_place.h"
#include "download/file_digest.h"
#include "download/local_file.h"
#include "download/materialize.h"
#include "download/object_fetch.h"
#include "download/pending_signs.h"
#include "download/safe_fs.h"
#include "download/verify.h"
#include "download/verify_internal.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

namespace {

// Stands in when the caller gives no event sink, so that ctx.events is never null.
class NoEvents : public EventSink {
 public:
  void Emit(const std::string&, const nlohmann::ordered_json&) override {}
};

// Copies the whole of `in` into `out` (both regular files).
bool CopyWhole(int in, int out, int64_t size) {
  // The kernel copies as much as it can, with explicit offsets that leave both descriptors'
  // positions alone. Where it can't do this pair of files, the buffered loop below goes on from
  // `done`, so a part already copied is not copied again. A source that ends before `size` gives 0
  // and fails.
  int64_t done = 0;
  loff_t inOff = 0, outOff = 0;
  while (done < size) {
    ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, static_cast<size_t>(size - done), 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    if (n <= 0) return false;
    done += n;
  }
  if (done == size) return true;
  std::vector<char> buf(kCopyBuffer);
  while (done < size) {
    ssize_t n = PreadFull(in, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(size - done)), done);
    if (n <= 0 || !WriteAllAt(out, buf.data(), static_cast<size_t>(n), done)) return false;
    done += n;
  }
  return true;
}

// Objects fetched into one copy. RepairFolder adds these to its totals even when the patch fails
// later, since the bytes were transferred all the same.
struct PatchCount {
  int64_t objects = 0;
  int64_t bytes = 0;
};

// The file at `p` (of the task's size) patched object by object; see the top of this file.
Status PatchFile(const PlacedEntry& p, const std::vector<ObjectRange>& ranges, const DownloadContext& ctx,
                 PatchCount& count) {
  const UploadTaskFile& e = *p.entry;
  Result<EntryPlace> placed = PlaceEntry(ctx, e.name, false);
  if (!placed.ok()) return placed.error();
  const EntryPlace& place = *placed;
  const int parent = place.parent.get();
  const std::string& localPath = place.localPath;
  UniqueFd old(::openat(parent, place.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The file may have changed since the folder was verified. The ranges hold only for the task's
  // size, so another size ends the patch before anything is written.
  if (!old.valid() || ::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != e.size)
    return Error("文件已改变，未修复 " + localPath);

  const std::string tmpName = TempName("");
  const size_t slash = p.rel.rfind('/');
  // The journal gets the name before the file exists, as a path below the root: for "a/b/c.bin" it
  // is "a/b/" plus the temp name, for a file at the root the temp name alone.
  JournalTemp journaled(ctx.journal, slash == std::string::npos ? tmpName : p.rel.substr(0, slash + 1) + tmpName);
  // Made in the target's own directory so that the rename at the end stays within one directory.
  // O_EXCL refuses a name already taken, and 0600 keeps the unfinished copy to its owner.
  UniqueFd out(::openat(parent, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Error("创建文件失败 " + localPath + ": " + std::strerror(errno));
  TempFile temp(parent, tmpName);
  if (!CopyWhole(old.get(), out.get(), e.size)) return Error("写入文件失败 " + localPath);
  old.Reset();

  for (const ObjectRange& r : ranges) {
    // The digest is taken from the copy, so an object that is already right costs a read and no
    // download.
    if (DigestOfRange(out.get(), r.offset, r.size) == r.sign) continue;
    if (!IsMd5Sign(r.sign)) return Error(ObjectCheckFailed(r.sign));
    auto rec = AskForObject(r.sign, e.storageId, ctx);
    if (!rec) return rec.error();
    // The object must fill its range exactly: a longer one would run into the next object, a
    // shorter one would leave old bytes behind it.
    if (rec->size != r.size) return Error(ObjectCheckFailed(r.sign));
    auto plan = PlanFetch(*rec, r.sign);
    if (!plan) return plan.error();
    ObjectTarget target;
    target.outFd = out.get();
    target.offset = r.offset;
    target.cap = r.size;
    target.checkObject = true;
    auto got = FetchObject(*plan, r.sign, r.size, target, ctx);
    if (!got) return got.error();
    if (*got != r.size) return Error(ObjectCheckFailed(r.sign));
    ++count.objects;
    count.bytes += *got;
  }
  std::vector<uint32_t> blockCrcs;
  // Read again over the finished copy, kept and fetched objects together. The same pass fills
  // blockCrcs, which Keep stores with the signs below.
  if (DigestOf(out.get(), e.size, &blockCrcs) != e.sign)
    return Error(fmt::format("下载文件校验失败 {} sign {} size {}", localPath, e.sign, e.size));
  // The file keeps its permissions unless the task's are restored.
  if (!ctx.needChangeMode) (void)ChangeModeBitsFd(out.get(), localPath, st.st_mode & 0777);
  // Attributes go on while the file still has its temp name, so it never stands in its final place
  // with the 0600 it was created with.
  RestoreEntryAttrs(out.get(), localPath, e, false, ctx);
  (void)RestoreModTime(out.get(), localPath, e);
  // Synced before the rename, or a crash could leave the final name on data that never reached the
  // disk.
  if (::fsync(out.get()) != 0) return Error("写入文件失败 " + localPath + ": " + std::strerror(errno));
  struct stat synced {};
  // Taken after the last change to the file and before the rename: Keep compares size and
  // modification time with this to notice a write in between.
  const bool stamped = ::fstat(out.get(), &synced) == 0;
  if (::renameat(parent, tmpName.c_str(), parent, place.leaf.c_str()) != 0)
    return Error("创建文件失败 " + localPath + ": " + std::strerror(errno));
  // Only after the rename, when the temp name no longer exists; the error returns above leave the
  // guard in charge of it.
  temp.Keep();
  if (stamped && ctx.pendingSigns) ctx.pendingSigns->Keep(out.get(), synced, e, blockCrcs);
  return {};
}

// Removes `leaf` in `dirFd` and, for a directory, everything in it; links are removed, never
// followed.
bool RemoveTreeAt(int dirFd, const std::string& leaf) {
  struct stat st {};
  // Something already gone counts as removed. The first failure deeper down ends the walk, and
  // what was removed until then stays removed.
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, leaf.c_str(), 0) == 0;
  UniqueFd sub(::openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) return false;
  auto names = DirectoryNamesAt(sub.get());
  if (!names.ok()) return false;
  for (const std::string& n : *names)
    if (!RemoveTreeAt(sub.get(), n)) return false;
  // Works only once the directory is empty, hence after its contents.
  return ::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) == 0;
}

// The parent of a path below the root, opened without following links.
Result<UniqueFd> ParentOf(int rootFd, const std::vector<std::string>& parts) {
  // The last part is the entry's own name and is left out: {"a", "b", "c"} opens a/b. `parts` must
  // hold at least one name.
  return safefs::OpenDirBeneath(rootFd, std::vector<std::string>(parts.begin(), parts.end() - 1), false);
}

// The failed indexes are positions in the list the phase was given, so `list` must have the same
// order as the entries passed to it. The phase's first error follows as a line of its own.
void AddFailures(const PhaseOutcome& o, const std::vector<const PlacedEntry*>& list, FolderRepair& out) {
  for (size_t i : o.failedIndex)
    if (i < list.size()) out.failures.push_back("未能修复 " + list[i]->rel);
  if (o.first) out.failures.push_back(o.first->message);
}

}  // namespace

// Verifies the folder, sorts the differences by what they need, then works through directories,
// links, whole files, patches, directory attributes, modes and extras, and verifies again. An
// error is returned only when the folder can't be prepared or verified; one entry that can't be
// repaired adds a line to `failures` and the rest goes on.
Result<FolderRepair> RepairFolder(api::Requester& requester, const PrepareUploadResponse& task,
                                  const std::vector<UploadTaskFile>& entries, const std::string& dir,
                                  const UploadSystemUserInfo& local, const RepairOptions& opts) {
  auto placedOr = PlaceTask(task, entries, dir, local);
  if (!placedOr) return placedOr.error();
  const PlacedTask& placed = *placedOr;
  // The folder the user named must be there; the task's own folder below it may be made.
  auto base = safefs::OpenRoot(dir);
  if (!base.ok()) return base.error().WithLead(fmt::format("文件夹不存在或无法打开: {}: ", dir));
  if (placed.folder != dir) {
    auto made = safefs::OpenDirBeneath(base->get(), {placed.folderName}, true, 0755);
    if (!made.ok()) return made.error().WithLead(fmt::format("创建目录失败: {}: ", placed.folder));
  }
  VerifyOptions vopts;
  vopts.digests = opts.digests;
  auto before = VerifyPlaced(placed, task.uuid, vopts);
  if (!before) return before.error();
  FolderRepair out;
  out.before = *before;
  // Nothing differs, so no journal or download state is set up, and the first check serves as the
  // second.
  if (before->differences.empty()) {
    out.after = *before;
    return out;
  }
  log::Info(fmt::format("修复文件夹: 任务 {} 文件夹 {} 差异 {} 个", log::TaskCode(task.uuid), placed.folder,
                        before->differences.size()));

  auto root = safefs::OpenRoot(placed.folder);
  if (!root.ok()) return root.error().WithLead(fmt::format("文件夹不存在或无法打开: {}: ", placed.folder));
  NoEvents noEvents;
  DownloadJournal journal(opts.journalDir, task.uuid, placed.folder);
  DownloadTally tally;
  DirRegistry dirRegistry;
  // The context holds plain pointers to locals of this function, so nothing that uses it may
  // outlive the call.
  DownloadContext ctx;
  ctx.requester = &requester;
  ctx.events = opts.events ? opts.events : &noEvents;
  ctx.taskUuid = task.uuid;
  ctx.saveDir = placed.folder;
  ctx.rootFd = root->get();
  ctx.needChangeMode = placed.modes;
  ctx.needChangeOwner = placed.owners;
  ctx.cacheDir = opts.cacheDir.empty() ? Paths().downloadWorkDir : opts.cacheDir;
  // The journal object is there either way; without a directory for it the context gets null and
  // the phases run without one.
  ctx.journal = opts.journalDir.empty() ? nullptr : &journal;
  ctx.workers = opts.workers;
  // What stands in an entry's place is known to differ from the task, so it is to be replaced.
  ctx.policy = ConflictPolicy::Overwrite;
  ctx.tally = &tally;
  ctx.dirs = &dirRegistry;
  PendingSigns pendingSigns(opts.digests);
  ctx.pendingSigns = &pendingSigns;

  std::vector<const PlacedEntry*> dirs, links, files, patches, modes;
  std::vector<std::vector<ObjectRange>> patchRanges;
  std::vector<const FolderDifference*> extras;
  for (const FolderDifference& d : before->differences) {
    // Sorted out before entryIndex is used below: an extra has no entry in the task and is known
    // by its path alone.
    if (d.kind == kFolderDiffExtra) {
      extras.push_back(&d);
      continue;
    }
    const PlacedEntry& p = placed.entries[static_cast<size_t>(d.entryIndex)];
    const UploadTaskFile& e = *p.entry;
    if (d.kind == kFolderDiffMode) {
      modes.push_back(&p);
      continue;
    }
    if (d.kind == kFolderDiffType) {
      // What stands in the entry's place goes first. A directory with something in it is the
      // user's: removed only when extras may be.
      auto parent = ParentOf(root->get(), p.parts);
      const std::string& leaf = p.parts.back();
      bool cleared = false;
      if (parent.ok()) {
        const int pfd = parent->get();
        // A plain unlink removes a link itself, not what it points to. A directory is first tried
        // as an empty one; a system may report a full one as ENOTEMPTY or EEXIST, and only then
        // does deleteExtra decide.
        if (d.localType != "directory")
          cleared = ::unlinkat(pfd, leaf.c_str(), 0) == 0;
        else if (::unlinkat(pfd, leaf.c_str(), AT_REMOVEDIR) == 0)
          cleared = true;
        else if (errno == ENOTEMPTY || errno == EEXIST)
          cleared = opts.deleteExtra && RemoveTreeAt(pfd, leaf);
      }
      if (!cleared) {
        out.failures.push_back(d.localType == "directory" && !opts.deleteExtra
                                   ? "非空目录未删除（可用 --delete-extra 删除）: " + p.rel
                                   : "无法删除 " + p.rel + ": " + std::strerror(errno));
        // The place is still taken, so the entry goes into none of the lists below.
        continue;
      }
    }
    // With known ranges only the differing objects are fetched. Without them the entry falls
    // through to a whole download, like a missing one. patches and patchRanges grow together and
    // are paired by index later.
    if (d.kind == kFolderDiffContent) {
      auto ranges = ObjectRanges(e);
      if (!ranges.empty()) {
        patches.push_back(&p);
        patchRanges.push_back(std::move(ranges));
        continue;
      }
    }
    (e.dir ? dirs : e.link ? links : files).push_back(&p);
  }

  // Keeps the order of the list, which AddFailures relies on to turn a failed index back into a
  // name.
  auto entriesOf = [](const std::vector<const PlacedEntry*>& list) {
    std::vector<PlannedEntry> v;
    v.reserve(list.size());
    for (const PlacedEntry* p : list) v.push_back({*p->entry, p->index});
    return v;
  };
  // Objects shared by several files fetched again are fetched once while their copy lasts.
  for (const PlacedEntry* p : files)
    if (p->entry->shard)
      for (const std::string& s : *p->entry->shard) ++ctx.sharedShards[s];
  // A sign counted once has no second use and needs no copy. One named by two files, or twice by
  // the same file, has a count of 2 and stays. Files to be patched are not counted.
  std::erase_if(ctx.sharedShards, [](const auto& kv) { return kv.second < 2; });

  const std::vector<PlannedEntry> dirList = entriesOf(dirs);
  // Directories come first, since the links and files after them may lie inside.
  PhaseOutcome dirPhase = createAllDir(dirList, ctx);
  AddFailures(dirPhase, dirs, out);
  out.dirsMade = dirPhase.done;
  PhaseOutcome linkPhase = createAllLink(entriesOf(links), ctx);
  AddFailures(linkPhase, links, out);
  out.linksSet = linkPhase.done;
  PhaseOutcome filePhase = createAllFile(entriesOf(files), ctx);
  AddFailures(filePhase, files, out);
  out.filesFetched = filePhase.done;
  for (size_t i = 0; i < patches.size(); ++i) {
    PatchCount count;
    Status s = PatchFile(*patches[i], patchRanges[i], ctx, count);
    out.objectsFetched += count.objects;
    out.bytesFetched += count.bytes;
    if (s.ok()) {
      ++out.filesPatched;
    } else {
      log::Error(s.message());
      out.failures.push_back(s.message());
    }
  }
  // Every directory of the task, so that the parents a repair made get their recorded modes.
  std::vector<PlannedEntry> allDirs;
  for (const PlacedEntry& p : placed.entries)
    if (p.entry->dir) allDirs.push_back({*p.entry, p.index});
  // Comes after the phases that create files: a recorded mode without write permission could
  // otherwise keep new names out of a directory.
  finishAllDir(allDirs, ctx);

  for (const PlacedEntry* p : modes) {
    auto parent = ParentOf(root->get(), p->parts);
    // O_PATH needs no permission on the file itself, so even one whose mode is 0000 can be opened
    // to have it set. A parent that can't be opened gives -1 and ends up among the failures.
    UniqueFd fd(parent.ok() ? ::openat(parent->get(), p->parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
    const std::string shown = LocalPathText(placed.folder, p->rel);
    if (fd.valid() && ChangeModeBitsFd(fd.get(), shown, TaskModeBits(p->entry->mode, p->entry->dir)))
      ++out.modesSet;
    else
      out.failures.push_back("设置权限失败 " + shown);
  }
  // Without deleteExtra the extras stay, and the second check lists them again.
  if (opts.deleteExtra) {
    for (const FolderDifference* d : extras) {
      auto parts = safefs::SplitEntryName(d->path);
      if (!parts.ok()) continue;
      auto parent = ParentOf(root->get(), *parts);
      if (parent.ok() && RemoveTreeAt(parent->get(), parts->back())) {
        ++out.extrasRemoved;
        log::Info("删除多余文件 " + LocalPathText(placed.folder, d->path));
      } else {
        out.failures.push_back("删除多余文件失败 " + LocalPathText(placed.folder, d->path));
      }
    }
  }
  for (const auto& [sign, uses] : ctx.sharedShards) {
    (void)uses;
    // The sign becomes part of a path here, so one that is not of MD5 form is passed over. A copy
    // that was never made is no error.
    if (IsMd5Sign(sign)) (void)::unlink(JoinPath({ctx.cacheDir, sign}).c_str());
  }

  pendingSigns.Flush();  // what was written again is not read again just below
  // The result rests on what the folder now holds, not on the counts gathered above.
  auto after = VerifyPlaced(placed, task.uuid, vopts);
  if (!after) return after.error();
  out.after = *after;
  log::Info(fmt::format("修复文件夹完成: 任务 {} 重新下载 {} 个文件，修补 {} 个文件（{} 个对象），剩余差异 {} 个",
                        log::TaskCode(task.uuid), out.filesFetched, out.filesPatched, out.objectsFetched,
                        after->differences.size()));
  return out;
}

}  // namespace vt
