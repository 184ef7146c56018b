#include "upload/task_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/json_util.h"
#include "base/log.h"
#include "transfer/shard_size.h"
#include "upload/shards_at_once.h"
#include "utils/md5.h"
#include "utils/owner.h"
#include "utils/strings.h"

namespace vt::upload {

namespace {

// The shard size (MiB) the service named last: the size the read pass cuts its shard signs at
// when the service did not say how it sizes shards.
std::atomic<int64_t> expectedShardMiB{kDefaultShardSizeMiB};
// The service's base and largest shard sizes from its last "prepare_upload" answer ("shard_sizes",
// optional), packed as base << 32 | max; 0 when it sent none.
std::atomic<int64_t> announcedShardSizes{0};
// The service answers for the object of a file of one shard with the entry when asked to
// ("object_with_entry" in its last "prepare_upload" answer, optional).
std::atomic<bool> objectWithEntry{false};

}  // namespace

void TakeShardSizes(const std::string& reply) {
  int64_t packed = 0;
  nlohmann::json j;
  api::FromJsonString(reply, j);  // within the reply limits
  if (j.is_object()) {
    auto it = j.find("shard_sizes");
    if (it != j.end() && it->is_object()) {
      auto base = it->find("base_mib"), max = it->find("max_mib");
      if (base != it->end() && max != it->end() && base->is_number_integer() && max->is_number_integer()) {
        int64_t b = base->get<int64_t>(), m = max->get<int64_t>();
        // Only a rule this client can follow: shards it would take, the largest not below the base.
        if (b >= 1 && b <= kMaxShardSizeMiB && m >= b) packed = b << 32 | std::min(m, kMaxShardSizeMiB);
      }
    }
  }
  announcedShardSizes.store(packed);
  bool withEntry = false;
  if (j.is_object()) {
    auto it = j.find("object_with_entry");
    withEntry = it != j.end() && it->is_boolean() && it->get<bool>();
  }
  objectWithEntry.store(withEntry);
}

namespace {

// The shard size the service is expected to name for a file of `size` bytes.
int64_t ExpectedShardBytes(int64_t size) {
  if (int64_t packed = announcedShardSizes.load(); packed != 0)
    return ShardSizeMiBFor(size, packed >> 32, packed & 0xffffffff) * kShardUnit;
  return expectedShardMiB.load() * kShardUnit;
}

Error OpenFailure(const std::string& path, const std::string& cause) {
  std::string text = "打开文件失败: " + path + " err: " + cause;
  log::Error(text);
  return vt::Error(text);
}

// Opens the entry's file for reading without following a link at its last element (unless the
// scan itself followed one there), and checks that it is the regular file the scan listed.
Result<int> OpenScannedFile(const UploadTaskFile& e, FileIdentity& id) {
  const std::string& path = e.fullPath;
  std::optional<ScannedFile> scanned = FindScanned(path);
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // non-blocking: a named pipe cannot hold the worker
  if (!scanned || !scanned->viaLink) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP && (flags & O_NOFOLLOW)) {
      return OpenFailure(path, "open " + path + ": 扫描后已被替换为软链接，未上传");
    }
    return OpenFailure(path, "open " + path + ": " + ErrnoText(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return OpenFailure(path, "open " + path + ": not a regular file");
  }
  id = IdentityOf(st);
  if (scanned) {
    if (!(scanned->id == id)) {
      ::close(fd);
      std::string text = ChangedMessage(path, "扫描后: " + DescribeChange(scanned->id, id));
      log::Error(text);
      return vt::Error(text);
    }
  } else if (id.size != e.size) {
    // Not from a scan of this process: the entry's own size is all there is to check against.
    ::close(fd);
    std::string text = ChangedMessage(path, fmt::format("扫描后: size {} -> {}", e.size, id.size));
    log::Error(text);
    return vt::Error(text);
  }
  return fd;
}

// The signs kept for a file, in the form of a read pass of this process.
KeptSigns FromCache(const CachedSigns& c, const FileIdentity& id) {
  KeptSigns k;
  k.id = id;
  k.fileSign = c.fileSign;
  k.shardBytes = c.shardBytes;
  k.shardSigns = c.shardSigns;
  if (c.blockBytes == kCheckBlock) k.blockCrcs = c.blockCrcs;
  return k;
}

// Signs taken from the cache that the bytes do not bear out, and kept signs that cannot check the
// bytes to be sent: either way the file is read again from the start.
constexpr const char* kCacheMismatch = "摘要缓存与文件内容不符";
constexpr const char* kCacheCannotCheck = "摘要缓存无法校验要发送的内容";

Status SendFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, PreparedFile& f,
                std::function<Status()>* rest, WorkerAids* aids);

Status UploadTaskFileOnce(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, bool useCache,
                          std::function<Status()>* rest, WorkerAids* aids) {
  PreparedFile f;
  Status st = PrepareFile(env, e, buffer, useCache, aids, f);
  if (!st.ok() || f.held) return st;
  return SendFile(env, e, buffer, f, rest, aids);
}

}  // namespace

// The end of an entry whose first attempt was prepared (`prepared`: its outcome): sent, or read
// again from the start when the digest cache's signs were not borne out.
Status FinishTaskFile(const UploadEnv& env, UploadTaskFile& e, const UploadTaskFile& before, ShardBuffer& buffer,
                      Status prepared, PreparedFile& f, std::function<Status()>* rest, WorkerAids* aids) {
  Status st = prepared.ok() && !f.held ? SendFile(env, e, buffer, f, rest, aids) : prepared;
  if (f.early.asks) f.early.asks->Cancel();  // nothing more is asked for this entry
  if (st.ok() || (st.message() != kCacheMismatch && st.message() != kCacheCannotCheck)) return st;
  if (st.message() == kCacheMismatch) log::Warn("摘要缓存与文件内容不符，重新读取文件: " + e.fullPath);
  e = before;
  return UploadTaskFileOnce(env, e, buffer, false, rest, aids);
}

Status uploadTaskFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, std::function<Status()>* rest,
                      WorkerAids* aids) {
  const UploadTaskFile before = e;
  PreparedFile f;
  Status prepared = PrepareFile(env, e, buffer, env.digests != nullptr, aids, f);
  return FinishTaskFile(env, e, before, buffer, std::move(prepared), f, rest, aids);
}

Status PrepareFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, bool useCache, WorkerAids* aids,
                   PreparedFile& f) {
  // 1. Open the file once, check it is the one the scan listed, and read it once: the whole
  // file's sign, and the shard signs at the size the service is expected to name. A file whose
  // stamp is unchanged since an earlier pass is not read: its kept signs serve.
  FileIdentity& id = f.id;
  auto opened = OpenScannedFile(e, id);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  f.fd = UniqueFd(fd);
  const int64_t expected = ExpectedShardBytes(id.size);
  std::optional<FileStamp>& stamp = f.stamp;
  if (struct stat st{}; env.digests != nullptr && ::fstat(fd, &st) == 0) stamp = FileStampOf(st);
  std::optional<KeptSigns>& kept = f.kept;
  bool& fromCache = f.fromCache;
  if (useCache && stamp) {
    if (auto cached = env.digests->Find(*stamp)) {
      kept = FromCache(*cached, id);
      fromCache = true;
      log::Debug("使用摘要缓存: " + e.fullPath);
    }
  }
  if (!kept) {
    // A file of several shards at the size the service announced: its shards are asked about, in
    // order, as the pass signs them (a hold left by an entry that then needs other shards, or
    // none, is collected by the sweep of unreported uploads).
    std::function<void(const std::string&, int64_t)> onShardSigned;
    if (aids != nullptr && announcedShardSizes.load() != 0 && id.size > expected && aids->asker.Threaded()) {
      f.early.asks = std::make_shared<EarlyAsks>();
      aids->asker.Hand([&env, asks = f.early.asks, storage = e.storageId] {
        asks->Run([&env, storage](const std::string& sign,
                                  int64_t size) { return AskToStoreShard(env, sign, size, storage); },
                  [&env] { return env.stopped(); });
      });
      onShardSigned = [asks = f.early.asks](const std::string& sign, int64_t size) { asks->Add(sign, size); };
    }
    auto read = ReadAndDigest(fd, e.fullPath, id, expected, buffer, onShardSigned);
    if (f.early.asks) f.early.asks->Close();
    if (!read.ok()) return read.error();
    kept = std::move(*read);
    // Kept only when nothing about the file moved while it was read.
    if (struct stat st{}; stamp && ::fstat(fd, &st) == 0 && FileStampOf(st) == *stamp) {
      CachedSigns signs{kept->fileSign, kept->shardBytes, kept->shardSigns, kept->blockCrcs.empty() ? 0 : kCheckBlock,
                        kept->blockCrcs};
      if (aids != nullptr) {
        std::lock_guard<std::mutex> lock(aids->signsMu);
        aids->signsToKeep.emplace_back(*stamp, std::move(signs));
        if (aids->signsToKeep.size() >= kSignsKeptAtOnce) {
          env.digests->StoreMany(aids->signsToKeep);
          aids->signsToKeep.clear();
        }
      } else {
        env.digests->Store(*stamp, signs);
      }
    }
  }
  e.sign = kept->fileSign;

  // The first shard at the size the service announced: its object is asked about beside the
  // entry (the service needs nothing of the entry for that), so a small file waits for one round
  // trip before its bytes go, not two, and a large one starts its shards a round trip sooner. The
  // answer is used only if the entry's answer makes it the file's first shard on the same storage;
  // a hold it leaves otherwise is collected by the sweep of unreported uploads.
  // A service that answers for a one-shard file's object with its entry is asked to do so instead
  // (one call fewer); a cached sign is a claim and is never asked about before its bytes are read.
  std::future<Result<std::string>> objectAsked;
  const bool objectAlong =
      objectWithEntry.load() && announcedShardSizes.load() != 0 && !fromCache && id.size > 0 && id.size <= expected;
  if (announcedShardSizes.load() != 0 && !fromCache && id.size > 0) {
    if (id.size <= expected) {
      f.firstSign = kept->fileSign;
    } else if (kept->shardBytes == expected && !kept->shardSigns.empty()) {
      f.firstSign = kept->shardSigns[0];
    }
    f.firstSize = std::min(id.size, expected);
    if (aids != nullptr && !objectAlong && !f.early.asks && !f.firstSign.empty()) {
      objectAsked = aids->calls.Start([&env, sign = f.firstSign, size = f.firstSize, storage = e.storageId] {
        return AskToStoreShard(env, sign, size, storage);
      });
    }
  }

  // 2-3. Does the service need the content?
  ojson payload = ToJson(e);
  if (objectAlong) payload["with_object"] = true;
  auto reply = env.requester->SendRequestStoppable("prepare_upload_task_file", api::ToJsonString(payload), env.Retry());
  if (objectAsked.valid()) f.firstAsked.emplace(objectAsked.get());
  if (!reply.ok()) return reply.error().WithLead("准备上传任务文件失败: ");
  UploadTaskFile& p = f.answer;
  RecordFromJsonString(*reply, p);
  if (objectAlong) {
    // Used like the answer of "prepare_upload_file_objects" for the first shard (checked the same
    // way, and only if the entry's answer makes it the whole file); absent: asked for in turn.
    nlohmann::json answer;
    api::FromJsonString(*reply, answer);
    if (answer.is_object()) {
      auto it = answer.find("object");
      if (it != answer.end() && it->is_object()) f.firstAsked.emplace(it->dump());
    }
  }

  // 4. Whole content already stored.
  if (p.status == "completed") {
    if (f.early.asks) f.early.asks->Cancel();
    log::Info("秒传文件: " + e.name);
    env.CountSent(e.size);
    e.progress = e.size;
    e.status = "completed";
    e.percent = 100;
    EmitUploadProgress(env, e, nullptr);
    f.held = true;
    return Status::Ok();
  }

  // 5. The service's shard size, checked before anything is sent.
  if (p.shardSize <= 0 || p.shardSize > kMaxShardSizeMiB) {
    return vt::Error(
        fmt::format("分片大小无效: {} MiB (允许 1 到 {} MiB): {}", p.shardSize, kMaxShardSizeMiB, e.fullPath));
  }
  expectedShardMiB.store(p.shardSize);
  // Kept signs stand in for the read pass only while nothing needs sending: the bytes that go are
  // checked block by block against the pass, which a cached entry can do only with its block checks.
  if (fromCache && kept->blockCrcs.empty()) return vt::Error(kCacheCannotCheck);
  return Status::Ok();
}

namespace {

Status SendFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, PreparedFile& f,
                std::function<Status()>* rest, WorkerAids* aids) {
  const int fd = f.fd.get();
  const FileIdentity& id = f.id;
  const std::optional<FileStamp>& stamp = f.stamp;
  const std::optional<KeptSigns>& kept = f.kept;
  const bool fromCache = f.fromCache;
  std::optional<Result<std::string>>& firstAsked = f.firstAsked;
  const UploadTaskFile& p = f.answer;
  const int64_t s = p.shardSize * kShardUnit;

  // 6-7. Shard by shard. A file held in the buffer sends those very bytes. Otherwise each shard is
  // read from the file as it is sent, block by block, each block checked to be the read pass's
  // (ShardReader), with its kept sign when the size is the expected one, else with a sign taken
  // of checked blocks just before.
  std::optional<std::vector<std::string>> signs;
  const char* data = nullptr;
  const std::vector<std::string>* keptSigns = nullptr;
  char* block = nullptr;
  char* scratch = nullptr;
  if (kept->bytesInBuffer) {
    data = buffer.Get(static_cast<size_t>(id.size));  // the buffer still holds them: no new allocation
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return vt::Error("读取文件失败: " + e.fullPath + " err: fstat " + e.fullPath + ": " + ErrnoText(errno));
    FileIdentity now = IdentityOf(st);
    if (!(now == id)) return vt::Error(ChangedMessage(e.fullPath, "上传期间: " + DescribeChange(id, now)));
    keptSigns = kept->For(now, s);
    // The read pass is over: its chunk buffers hold the checked block and, when a sign must be
    // taken, the pieces it is taken of.
    block = buffer.Chunk(0);
    scratch = buffer.Chunk(1);
    if (block == nullptr) return vt::Error(fmt::format("读取缓冲区分配失败: {}", e.fullPath));
  }
  // The answers asked for during the read pass, when they are about the shards to send.
  EarlyAsks* early = nullptr;
  if (f.early.asks) {
    if (keptSigns != nullptr && !fromCache && p.storageId == e.storageId)
      early = f.early.asks.get();
    else
      f.early.asks->Cancel();
  }
  std::vector<int64_t> stored;  // the last object sent, reported with the entry
  // The next shard's answer, asked for while this one is sent (waited for before any return).
  std::future<Result<std::string>> nextAsked;
  // A file of several shards read from the file sends several at once (after `nextAsked`: ended
  // before it is waited for).
  std::optional<ShardsAtOnce> atOnce;
  if (aids != nullptr && data == nullptr && id.size > s)
    atOnce.emplace(env, *aids, static_cast<size_t>((id.size + s - 1) / s), block, stored);
  size_t index = 0;
  for (int64_t off = 0; off < id.size; off += s, ++index) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(s, id.size - off));
    std::string sign;
    const char* bytes = nullptr;
    ShardsAtOnce::Shard* flying = nullptr;
    if (atOnce) {
      Result<ShardsAtOnce::Shard*> room = atOnce->Take(index);
      if (!room.ok()) return room.error();
      flying = *room;
    }
    std::optional<ShardReader> ownReader;
    std::optional<ShardReader>& reader = flying != nullptr ? flying->reader : ownReader;
    if (data != nullptr) {
      bytes = data + off;
      sign = id.size <= s ? kept->fileSign : Md5Hex(bytes, n);
    } else {
      reader.emplace(fd, e.fullPath, *kept, index, off, n, flying != nullptr ? atOnce->Block(index) : block);
      // A cached shard sign is a claim: the sign that goes is taken of the checked bytes.
      if (!fromCache && keptSigns != nullptr && index < keptSigns->size()) {
        sign = (*keptSigns)[index];
      } else {
        if (scratch == nullptr) return vt::Error(fmt::format("读取缓冲区分配失败: {}", e.fullPath));
        Md5 md5;
        for (size_t pos = 0; pos < n; pos += ShardBuffer::kChunkSize) {
          const size_t take = std::min(ShardBuffer::kChunkSize, n - pos);
          if (!reader->Read(pos, scratch, take)) {
            // Bytes that do not match a cached entry's block checks: the entry, not the file, is in doubt.
            if (fromCache) {
              env.digests->Forget(*stamp);
              return vt::Error(kCacheMismatch);
            }
            return reader->failure() ? *reader->failure() : vt::Error("读取文件失败: " + e.fullPath);
          }
          md5.Update(scratch, take);
        }
        sign = md5.HexDigest();
        if (fromCache && keptSigns != nullptr && index < keptSigns->size() && (*keptSigns)[index] != sign) {
          env.digests->Forget(*stamp);
          return vt::Error(kCacheMismatch);
        }
      }
    }
    if (!signs) signs.emplace();
    signs->push_back(sign);
    if (env.stopped()) return vt::Error(kUploadCancelled);
    ShardSend how;
    how.reader = reader ? &*reader : nullptr;
    // The service's answer for this shard when it was asked for ahead; then the next shard's is
    // asked for while this one is sent, when its sign is the read pass's (the service hears of
    // the shards in order all the same).
    std::optional<Result<std::string>> asked;
    if (early != nullptr) {
      asked = early->Take(index, sign, static_cast<int64_t>(n));
      if (!asked && flying != nullptr) asked.emplace(AskToStoreShard(env, sign, static_cast<int64_t>(n), p.storageId));
      if (asked) how.asked = &*asked;
    } else if (nextAsked.valid()) {
      asked.emplace(nextAsked.get());
      how.asked = &*asked;
    } else if (index == 0 && firstAsked && p.storageId == e.storageId && sign == f.firstSign &&
               static_cast<int64_t>(n) == f.firstSize) {
      asked.emplace(std::move(*firstAsked));
      how.asked = &*asked;
    } else if (flying != nullptr) {
      // Asked here, in turn, before the next shard is.
      asked.emplace(AskToStoreShard(env, sign, static_cast<int64_t>(n), p.storageId));
      how.asked = &*asked;
    }
    if (const int64_t nextOff = off + s;
        early == nullptr && nextOff < id.size && !fromCache && keptSigns != nullptr && index + 1 < keptSigns->size()) {
      try {
        nextAsked = std::async(std::launch::async,
                               [&env, sign = (*keptSigns)[index + 1], size = std::min<int64_t>(s, id.size - nextOff),
                                storageId = p.storageId] { return AskToStoreShard(env, sign, size, storageId); });
      } catch (const std::system_error&) {
        // Asked for in turn instead.
      }
    }
    if (flying != nullptr) {
      flying->asked = std::move(*asked);
      how.asked = &flying->asked;
      how.completions = &flying->completions;
      how.entryMu = atOnce->EntryMutex();
      how.started = ShardsAtOnce::StartedSignal(*flying);
      atOnce->Launch(*flying, [&env, &e, sign, n, storageId = p.storageId, how] {
        return uploadFileObjects(env, sign, static_cast<int64_t>(n), nullptr, storageId, e, how);
      });
      continue;
    }
    // The last shard's report goes with the entry's, after it; earlier ones go as they are stored.
    if (off + s >= id.size) how.completions = &stored;
    Status st = uploadFileObjects(env, sign, static_cast<int64_t>(n), bytes, p.storageId, e, how);
    if (!st.ok()) return st;
  }
  if (atOnce) {
    Status st = atOnce->Finish();
    if (!st.ok()) return st;
  }

  // 8. Report the objects stored and the entry's shards, in that order.
  UploadTaskFile done;
  done.id = p.id;
  done.shard = std::move(signs);
  done.taskId = p.taskId;
  std::function<Status()> report = [&env, done = std::move(done), stored = std::move(stored),
                                    emptyFile =
                                        e.size == 0 ? std::optional<UploadTaskFile>(e) : std::nullopt]() mutable {
    for (int64_t objectId : stored) {
      auto completed = env.requester->SendRequestStoppable(
          "file_object_completed", api::ToJsonString(nlohmann::json{{"id", objectId}}), env.Retry());
      if (!completed.ok()) return Status(completed.error());
    }
    auto completed =
        env.requester->SendRequestStoppable("task_file_completed", api::ToJsonString(ToJson(done)), env.Retry());
    if (!completed.ok()) return Status(vt::Error("完成任务文件失败: " + completed.message(), completed.error().kind));
    if (emptyFile) {
      // An empty file sends no shard, so no progress event would ever mark it finished.
      emptyFile->CalcProgress();
      EmitUploadProgress(env, *emptyFile, nullptr);
    }
    return Status::Ok();
  };
  if (rest != nullptr) {
    *rest = std::move(report);
    return Status::Ok();
  }
  return report();
}

}  // namespace

}  // namespace vt::upload
