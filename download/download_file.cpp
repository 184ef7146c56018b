// One regular file of a download: every object fetched from the storage address the service
// names (or taken from a cached copy), checked against its sign, streamed into a temporary file
// next to the final name; the whole file checked against its own sign before it is renamed
// into place with its mode and owner.
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "download/download_records.h"
#include "download/file_digest.h"
#include "download/local_file.h"
#include "download/materialize.h"
#include "download/object_cache.h"
#include "download/object_fetch.h"
#include "transfer/progress.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;
using safefs::UniqueFd;

namespace {

// One object of the file: appended at `offset`, which moves past it on success.
Status LoadObject(const std::string& sign, const UploadTaskFile& entry, const DownloadContext& ctx, int outFd,
                  int64_t& offset) {
  if (ctx.stop && ctx.stop->stopped()) return Error(kStopped);
  // A sign names a cached copy: it must be a digest, never a path. Anything else cannot match
  // the object's digest anyway.
  if (!IsMd5Sign(sign)) return Error(ObjectCheckFailed(sign));
  const std::string cachePath = JoinPath({ctx.cacheDir, sign});
  log::Debug(fmt::format("下载文件: {} {}", sign, cachePath));
  std::shared_ptr<ProgressTracker> tracker = CurrentProgressWriter()->AddTracker(sign, entry.size, ProgressUnits::Bytes);

  ojson payload;
  payload["sign"] = sign;
  payload["storage_id"] = entry.storageId;
  Result<std::string> reply = ctx.requester->SendRequest("download_file_object", DumpText(payload));
  if (!reply.ok()) return reply.error();
  UploadTaskFileShard rec;
  {
    json j = json::parse(*reply, nullptr, false);
    std::string err = j.is_discarded() ? "invalid JSON" : FromJson(j, rec);
    if (!err.empty()) log::Error("FromJsonString failed: " + err);
  }

  const bool shared = ctx.sharedShards.count(sign) > 0;
  const int64_t remaining = entry.size - offset;
  if (shared) {
    auto use = TakeCachedCopy(ctx, sign, cachePath, rec.size, remaining, outFd, offset);
    if (!use.ok()) return use.error();
    if (*use == CacheUse::Taken) {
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
      cacheOut = UniqueFd(::openat(cacheDir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!cacheOut.valid()) return Error("创建文件失败 " + cachePath);
    cacheTemp.emplace(cacheDir.get(), tmp);
  }

  ObjectTarget target;
  target.outFd = outFd;
  target.offset = offset;
  target.cap = remaining;
  target.cacheFd = cacheOut.valid() ? cacheOut.get() : -1;
  target.cachePath = cachePath;
  target.tracker = tracker.get();
  Result<int64_t> got = FetchObject(*plan, sign, rec.size, target, ctx);
  if (!got.ok()) return got.error();
  if (shared) {
    cacheOut.Reset();
    if (::renameat(cacheDir.get(), cacheTemp->name().c_str(), cacheDir.get(), sign.c_str()) != 0)
      return Error("写入文件失败 " + cachePath);
    cacheTemp->Keep();
  }
  offset += *got;
  tracker->MarkDone();
  return {};
}


}  // namespace

Status downloadFile(const UploadTaskFile& entry, const DownloadContext& ctx) {
  PlaceResult pr = PlaceEntry(ctx, entry.name, true);
  const std::string localPath =
      pr.failure == PlaceFailure::None ? pr.place.localPath : LocalPathText(ctx.saveDir, entry.name);
  if (pr.failure == PlaceFailure::Refused || pr.failure == PlaceFailure::ThroughLink) return Error(pr.message);
  if (pr.failure == PlaceFailure::Io) {
    log::Error("创建文件失败 " + localPath + ": " + pr.message);
    return Error("创建文件失败 " + localPath);
  }
  const int parent = pr.place.parent.get();
  const char* leaf = pr.place.leaf.c_str();

  // What stands at the path is looked at without following links: a link there is replaced, not
  // written through.
  struct stat st {};
  if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (::unlinkat(parent, leaf, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return Error("删除文件失败 " + localPath);
    } else if (st.st_size == entry.size) {
      UniqueFd existing(::openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (existing.valid() && DigestOf(existing.get(), entry.size) == entry.sign) {
        log::Debug("downloadFile 文件已存在 " + localPath);
        return {};
      }
    }
  }

  std::vector<std::string> objects;
  if (entry.size != 0 && entry.shard) objects = *entry.shard;

  // The file appears under its name only once complete and verified.
  const std::string tmpName = TempName("");
  UniqueFd out(::openat(parent, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) {
    log::Error("创建文件失败 " + localPath + ": " + std::strerror(errno));
    return Error("创建文件失败 " + localPath);
  }
  TempFile temp(parent, tmpName);
  if (::lseek(out.get(), 0, SEEK_SET) < 0) return Error("seek 文件失败 " + localPath);

  int64_t offset = 0;
  std::optional<WholeFileDigest> overlapped;
  if (entry.size >= kOverlappedCheckFrom) overlapped.emplace(out.get());
  for (const std::string& sign : objects) {
    Status s = LoadObject(sign, entry, ctx, out.get(), offset);
    if (!s.ok()) return s;
    if (overlapped) overlapped->Verified(offset);
  }

  const std::string digest = overlapped ? overlapped->Finish(offset) : DigestOf(out.get(), offset);
  if (digest != entry.sign)
    return Error(fmt::format("下载文件校验失败 {} sign {} size {}", localPath, entry.sign, entry.size));

  // Owner before mode: a change of owner clears set-id bits that the mode restores.
  if (ctx.needChangeOwner) ChangeOwnerFd(out.get(), localPath, entry.uid, entry.gid);
  if (ctx.needChangeMode) ChangeModeFd(out.get(), localPath, entry.mode);

  if (::renameat(parent, tmpName.c_str(), parent, leaf) != 0) {
    log::Error("创建文件失败 " + localPath + ": " + std::strerror(errno));
    return Error("创建文件失败 " + localPath);
  }
  temp.Keep();
  return {};
}

}  // namespace vt
