#include "upload/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/http_common.h"
#include "api/json_util.h"
#include "api/side_thread.h"
#include "base/log.h"
#include "transfer/go_format.h"
#include "transfer/progress.h"
#include "transfer/shard_size.h"
#include "upload/upload_journal.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/owner.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace vt::upload {

namespace {

// The shard size (MiB) the service named last: the size the read pass cuts its shard signs at
// when the service did not say how it sizes shards.
std::atomic<int64_t> expectedShardMiB{kDefaultShardSizeMiB};
// The service's base and largest shard sizes from its last "prepare_upload" answer ("shard_sizes",
// optional), packed as base << 32 | max; 0 when it sent none.
std::atomic<int64_t> announcedShardSizes{0};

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
}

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

}  // namespace

std::string RandomTaskCode() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(100000, 999999);
  return std::to_string(dist(rng));
}

std::string NewUploadJobId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("upload_{}", ns.count());
}

Result<nlohmann::json> StartUpload(EventSink& events, const nlohmann::json& args, const std::string& jobId) {
  log::Info("开始上传文件...");
  ReplaceProgressWriter();
  const nlohmann::json* m = args.is_array() && !args.empty() ? &args[0] : nullptr;
  if (m == nullptr || !m->is_object() || !m->contains("fileTree")) return vt::Error("缺少文件树数据");
  const nlohmann::json& value = (*m)["fileTree"];
  log::Info("接收到上传请求，文件树数据: " + gofmt::Value(value));
  FileTree tree;
  RecordFromJsonString(api::ToJsonString(value), tree);
  log::Info("接收到上传请求，文件树数据: " + gofmt::Record(tree));
  ojson eventArgs = ojson::array({ToJson(tree)});
  if (!jobId.empty()) eventArgs.push_back(ojson{{"job_id", jobId}});
  events.Emit("StartUpload", eventArgs);
  nlohmann::json answer{{"success", true}, {"message", "上传完成"}, {"uploadTime", NowLocalYmdHms()}};
  if (!jobId.empty()) answer["job_id"] = jobId;
  return answer;
}

std::string ResumedTaskOf(const nlohmann::json& args) {
  if (!args.is_array() || args.size() < 2 || !args[1].is_object()) return "";
  auto it = args[1].find("resume");
  return it != args[1].end() && it->is_string() ? it->get<std::string>() : "";
}

Result<nlohmann::json> ResumeUpload(EventSink& events, const std::string& journalDir, const std::string& taskUuid,
                                    const std::string& jobId) {
  auto u = FindInterruptedUpload(journalDir, taskUuid);
  if (!u) return vt::Error("没有可继续的上传: " + taskUuid);
  log::Info(fmt::format("继续上传: 任务 {}，已完成 {}/{} 个文件", log::TaskCode(taskUuid), u->done.size(), u->files));
  ReplaceProgressWriter();
  ojson eventArgs = ojson::array({ojson::parse(u->tree.dump())});
  ojson second{{"resume", taskUuid}};
  if (!jobId.empty()) second["job_id"] = jobId;
  eventArgs.push_back(second);
  events.Emit("StartUpload", eventArgs);
  nlohmann::json answer{{"success", true}, {"message", "继续上传"}, {"taskUuid", taskUuid}};
  if (!jobId.empty()) answer["job_id"] = jobId;
  return answer;
}

std::string UploadJobIdOf(const nlohmann::json& args) {
  if (!args.is_array() || args.size() < 2 || !args[1].is_object()) return "";
  auto it = args[1].find("job_id");
  return it != args[1].end() && it->is_string() ? it->get<std::string>() : "";
}

namespace {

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

// An entry up to its send: its file open and checked, its signs, the service's answer about it.
struct PreparedFile {
  UniqueFd fd;
  FileIdentity id;
  std::optional<FileStamp> stamp;
  std::optional<KeptSigns> kept;
  bool fromCache = false;
  bool held = false;  // the service has the content: nothing to send
  std::optional<Result<std::string>> firstAsked;
  UploadTaskFile answer;  // the service's record of the entry
};

Status PrepareFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, bool useCache, WorkerAids* aids,
                   PreparedFile& f);
Status SendFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, PreparedFile& f,
                std::function<Status()>* rest, WorkerAids* aids);

Status UploadTaskFileOnce(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, bool useCache,
                          std::function<Status()>* rest, WorkerAids* aids) {
  PreparedFile f;
  Status st = PrepareFile(env, e, buffer, useCache, aids, f);
  if (!st.ok() || f.held) return st;
  return SendFile(env, e, buffer, f, rest, aids);
}

// The end of an entry whose first attempt was prepared (`prepared`: its outcome): sent, or read
// again from the start when the digest cache's signs were not borne out.
Status FinishTaskFile(const UploadEnv& env, UploadTaskFile& e, const UploadTaskFile& before, ShardBuffer& buffer,
                      Status prepared, PreparedFile& f, std::function<Status()>* rest, WorkerAids* aids) {
  Status st = prepared.ok() && !f.held ? SendFile(env, e, buffer, f, rest, aids) : prepared;
  if (st.ok() || (st.message() != kCacheMismatch && st.message() != kCacheCannotCheck)) return st;
  if (st.message() == kCacheMismatch) log::Warn("摘要缓存与文件内容不符，重新读取文件: " + e.fullPath);
  e = before;
  return UploadTaskFileOnce(env, e, buffer, false, rest, aids);
}

}  // namespace

Status uploadTaskFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, std::function<Status()>* rest,
                      WorkerAids* aids) {
  const UploadTaskFile before = e;
  PreparedFile f;
  Status prepared = PrepareFile(env, e, buffer, env.digests != nullptr, aids, f);
  return FinishTaskFile(env, e, before, buffer, std::move(prepared), f, rest, aids);
}

namespace {

// The shards of one entry in flight at once, each on a sender thread of the worker's. The caller
// asks the service about them one after another; they are reported stored ("file_object_completed")
// in the same order from the worker's call thread, each once it and all before it are stored (the
// last one's report goes with the entry's, as without this). Everything started has ended, and
// every report has been sent, when this is destroyed.
class ShardsAtOnce {
 public:
  struct Shard {
    size_t index = 0;
    std::optional<ShardReader> reader;
    Result<std::string> asked = vt::Error("");
    std::vector<int64_t> completions;
    std::future<Status> done;
  };

  ShardsAtOnce(const UploadEnv& env, WorkerAids& aids, size_t shards, char* firstBlock, std::vector<int64_t>& stored)
      : env_(env), aids_(aids), shards_(shards), stored_(stored) {
    blocks_[0] = firstBlock;
    for (size_t k = 1; k < kShardsAtOnce; ++k) {
      extra_[k - 1].reset(new (std::nothrow) char[kCheckBlock]);
      blocks_[k] = extra_[k - 1].get();
    }
  }
  ~ShardsAtOnce() {
    for (Shard& f : flying_)
      if (f.done.valid()) f.done.wait();
    aids_.calls.Wait();
  }
  ShardsAtOnce(const ShardsAtOnce&) = delete;
  ShardsAtOnce& operator=(const ShardsAtOnce&) = delete;

  // Room for shard `index`, once fewer than kShardsAtOnce are in flight; the failure of an earlier
  // shard instead, when one failed.
  Result<Shard*> Take(size_t index) {
    while (flying_.size() >= kShardsAtOnce) {
      Status st = Retire();
      if (!st.ok()) return st.error();
    }
    if (blocks_[index % kShardsAtOnce] == nullptr) return vt::Error("读取缓冲区分配失败");
    Shard& f = flying_.emplace_back();
    f.index = index;
    return &f;
  }
  char* Block(size_t index) const { return blocks_[index % kShardsAtOnce]; }
  std::mutex* EntryMutex() { return &entryMu_; }
  void Launch(Shard& f, std::function<Status()> send) {
    f.done = aids_.senders[f.index % kShardsAtOnce].Start(std::move(send));
  }
  // Waits for every shard and report; the first failure, by the shards' order.
  Status Finish() {
    Status first = Status::Ok();
    while (!flying_.empty()) {
      Status st = Retire();
      if (first.ok() && !st.ok()) first = st;
    }
    aids_.calls.Wait();
    if (!first.ok()) return first;
    std::lock_guard<std::mutex> lock(reportMu_);
    if (reportFailure_) return *reportFailure_;
    return Status::Ok();
  }

 private:
  Status Retire() {
    Shard& f = flying_.front();
    Status st = f.done.valid() ? f.done.get() : Status(vt::Error(kUploadCancelled));
    if (st.ok() && !f.completions.empty()) {
      if (f.index + 1 == shards_) {
        stored_ = std::move(f.completions);
      } else {
        aids_.calls.Hand([this, ids = std::move(f.completions)] {
          for (int64_t objectId : ids) {
            {
              std::lock_guard<std::mutex> lock(reportMu_);
              if (reportFailure_) return;
            }
            auto completed = env_.requester->SendRequestStoppable(
                "file_object_completed", api::ToJsonString(nlohmann::json{{"id", objectId}}), env_.Retry());
            if (!completed.ok()) {
              std::lock_guard<std::mutex> lock(reportMu_);
              reportFailure_ = completed.error();
              return;
            }
          }
        });
      }
    }
    flying_.pop_front();
    return st;
  }

  const UploadEnv& env_;
  WorkerAids& aids_;
  size_t shards_;
  std::vector<int64_t>& stored_;
  char* blocks_[kShardsAtOnce] = {};
  std::unique_ptr<char[]> extra_[kShardsAtOnce - 1];
  std::mutex entryMu_;
  std::deque<Shard> flying_;
  std::mutex reportMu_;
  std::optional<Error> reportFailure_;
};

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
    auto read = ReadAndDigest(fd, e.fullPath, id, expected, buffer);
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

  // A file of one shard at the size the service announced: its object is asked about beside the
  // entry (the service needs nothing of the entry for that), so a small file waits for one round
  // trip before its bytes go, not two. The answer is used only if the entry's answer makes it the
  // file's one shard on the same storage; a hold it leaves otherwise is collected by the sweep of
  // unreported uploads.
  std::future<Result<std::string>> objectAsked;
  if (aids != nullptr && announcedShardSizes.load() != 0 && !fromCache && id.size > 0 && id.size <= expected) {
    objectAsked = aids->calls.Start([&env, sign = kept->fileSign, size = id.size, storage = e.storageId] {
      return AskToStoreShard(env, sign, size, storage);
    });
  }

  // 2-3. Does the service need the content?
  auto reply =
      env.requester->SendRequestStoppable("prepare_upload_task_file", api::ToJsonString(ToJson(e)), env.Retry());
  if (objectAsked.valid()) f.firstAsked.emplace(objectAsked.get());
  if (!reply.ok()) return reply.error().WithLead("准备上传任务文件失败: ");
  UploadTaskFile& p = f.answer;
  RecordFromJsonString(*reply, p);

  // 4. Whole content already stored.
  if (p.status == "completed") {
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
    if (nextAsked.valid()) {
      asked.emplace(nextAsked.get());
      how.asked = &*asked;
    } else if (flying != nullptr) {
      // Asked here, in turn, before the next shard is.
      asked.emplace(AskToStoreShard(env, sign, static_cast<int64_t>(n), p.storageId));
      how.asked = &*asked;
    } else if (index == 0 && firstAsked && s >= id.size && p.storageId == e.storageId && sign == kept->fileSign) {
      how.asked = &*firstAsked;
    }
    if (const int64_t nextOff = off + s;
        nextOff < id.size && !fromCache && keptSigns != nullptr && index + 1 < keptSigns->size()) {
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

UploadOutcome RunUploadJob(const UploadEnv& jobEnv, const UploadSystemUserInfo& systemUserInfo,
                           const nlohmann::json& args) {
  // The job's workers share its outage gates: while one waits out an unreachable service or
  // storage, the others hold instead of spending their own retries.
  UploadEnv env = jobEnv;
  if (!env.outages) env.outages = std::make_shared<http::OutageGates>();
  UploadOutcome outcome;
  FileTree tree;
  if (args.is_array() && !args.empty() && args[0].is_object()) {
    if (std::string err = FromJson(args[0], tree); !err.empty()) log::Error("FromJsonString failed: " + err);
  } else {
    // Only StartUpload emits this event; anything else is not a tree and starts nothing.
    log::Error("StartUpload 事件参数不是文件树");
    outcome.failed = 1;
    return outcome;
  }
  const std::vector<UploadTaskFile> none;
  const std::vector<UploadTaskFile>& files = tree.uploadFiles ? *tree.uploadFiles : none;
  log::Info(fmt::format("StartUpload size: {}", files.size()));
  if (env.stop != nullptr) {
    int64_t bytes = 0;
    for (const UploadTaskFile& f : files) bytes += std::max<int64_t>(f.size, 0);
    env.stop->SetTotalBytes(bytes);
  }

  // A continued upload: the task is registered already; its record says which files are done.
  std::optional<InterruptedUpload> resumed;
  if (const std::string code = ResumedTaskOf(args); !code.empty()) {
    resumed = FindInterruptedUpload(env.journalDir, code);
    if (!resumed) {
      env.events->Emit("api-error", ApiErrorArgs(vt::Error("没有可继续的上传: " + code)));
      outcome.failed = static_cast<int64_t>(files.size());
      return outcome;
    }
  }

  // 2-3. Every entry: regular files, then directories, then links.
  UploadTask task;
  task.id = 0;
  task.dir = true;
  task.other = systemUserInfo;
  task.path = Join(tree.paths ? *tree.paths : std::vector<std::string>{}, ";");
  task.status = "processing";
  task.uuid = RandomTaskCode();
  task.fileCount = tree.totalCount;
  task.fileSize = tree.totalSize;
  std::vector<UploadTaskFile> entries;
  entries.reserve(files.size() + (tree.dirs ? tree.dirs->size() : 0) + (tree.links ? tree.links->size() : 0));
  entries.insert(entries.end(), files.begin(), files.end());
  if (tree.dirs) entries.insert(entries.end(), tree.dirs->begin(), tree.dirs->end());
  if (tree.links) entries.insert(entries.end(), tree.links->begin(), tree.links->end());
  if (!entries.empty()) task.taskFiles = std::move(entries);

  const std::vector<std::string> chosen = tree.paths ? *tree.paths : std::vector<std::string>{};
  auto unfinished = [&](UploadOutcome& o) {
    const UploadUnfinishedEvent info{.jobId = env.jobId,
                                     .state = o.cancelled ? "cancelled" : "failed",
                                     .reason = o.reason,
                                     .taskUuid = o.code,
                                     .taskId = o.taskId,
                                     .finished = o.finished,
                                     .failed = o.failed,
                                     .paths = chosen};
    log::Info(fmt::format("上传未完成: 任务 {}: {}", log::TaskCode(o.code), o.reason));
    env.events->Emit(kUploadUnfinishedEvent, ojson::array({EventRecord(info)}));
    return o;
  };

  // 4-5. Register the task (a continued upload's is registered).
  PrepareUploadResponse record;
  if (resumed) {
    record.uuid = resumed->taskUuid;
    record.id = resumed->taskId;
    record.storageId = resumed->storageId;
    log::Info(fmt::format("继续上传任务 ID: {}，已完成 {} 个文件", log::TaskCode(record.uuid), resumed->done.size()));
  } else {
    auto reply = env.requester->SendRequestStoppable("prepare_upload", api::ToJsonString(ToJson(task)), env.Retry());
    if (!reply.ok()) {
      env.events->Emit("api-error", ApiErrorArgs(reply.error()));
      outcome.failed = static_cast<int64_t>(files.size());
      outcome.cancelled = env.stopped();
      outcome.reason = outcome.cancelled ? kUploadCancelled : reply.message();
      return unfinished(outcome);
    }
    RecordFromJsonString(*reply, record);
    TakeShardSizes(*reply);
    log::Info("当前上传任务 ID: " + log::TaskCode(record.uuid));
  }
  task.taskFiles.reset();
  outcome.code = record.uuid;
  outcome.taskId = record.id;
  InterruptedUpload pending;
  pending.taskUuid = record.uuid;
  pending.taskId = record.id;
  pending.storageId = record.storageId;
  pending.paths = tree.paths ? *tree.paths : std::vector<std::string>{};
  pending.tree = args[0];
  pending.files = static_cast<int64_t>(files.size());
  pending.totalSize = tree.totalSize;
  if (resumed) pending.done = resumed->done;
  // Kept until the task is completed: a stop before that can be continued.
  UploadJournal journal(env.journalDir, pending);
  if (resumed && !journal.claimed()) {
    // Continued twice at once: the other run has it.
    env.events->Emit("api-error", ApiErrorArgs(vt::Error("该上传正在进行: " + record.uuid)));
    outcome.failed = static_cast<int64_t>(files.size());
    return outcome;
  }

  // 6. The workers (five unless the settings say otherwise) take the regular files in order from
  // one queue.
  std::atomic<size_t> next{0};
  std::atomic<int64_t> finished{0};
  std::atomic<int64_t> failed{0};
  std::mutex firstErrorMu;
  std::string firstError;
  auto account = [&](const Status& st, const std::string& name, const std::string& fullPath) {
    if (st.ok()) {
      journal.FileDone(fullPath);
      finished.fetch_add(1);
    } else if (env.stopped()) {
      log::Info("上传已取消: " + name);
    } else {
      failed.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(firstErrorMu);
        if (firstError.empty()) firstError = st.message();
      }
      env.events->Emit("api-error", ApiErrorArgs(st.error()));
    }
  };
  auto worker = [&]() {
    http::ReuseScope connections;  // one handle per worker, kept across its files
    WorkerAids aids;
    // An entry's last reports run while the next entries are read and sent: two at a time, so that
    // a worker whose entries take one round trip each is not held by reports that take two.
    SideThread ends[2];
    size_t lastEnd = 0;
    // Buffer 0 serves larger entries; a small one takes buffer 1 or 2, the one the entry being sent
    // does not hold, and is made ready (read, signed, asked about) while that one is sent.
    ShardBuffer buffers[3];
    struct Entry {
      UploadTaskFile e;
      UploadTaskFile before;
      PreparedFile f;
      Status prepared = Status::Ok();
      int buffer = 0;
    };
    // The next entry of the queue (those done before a continued upload are counted on the way).
    auto take = [&]() -> std::unique_ptr<Entry> {
      while (!env.stopped()) {  // a cancelled job takes no further file
        size_t i = next.fetch_add(1);
        if (i >= files.size()) break;
        auto x = std::make_unique<Entry>();
        x->e = files[i];
        if (pending.done.count(x->e.fullPath) > 0) {
          // Done before the upload was continued: the service holds it in this task.
          finished.fetch_add(1);
          env.CountSent(x->e.size);
          x->e.progress = x->e.size;
          x->e.status = "completed";
          x->e.percent = 100;
          EmitUploadProgress(env, x->e, nullptr);
          continue;
        }
        log::Info("开始上传文件: " + x->e.name);
        x->e.taskId = record.id;
        x->e.storageId = record.storageId;
        return x;
      }
      return nullptr;
    };
    auto prepare = [&](Entry& x) {
      x.before = x.e;
      x.prepared = PrepareFile(env, x.e, buffers[x.buffer], env.digests != nullptr, &aids, x.f);
    };
    auto small = [](const Entry& x) { return x.e.size <= kPreparedAheadUpTo; };
    std::unique_ptr<Entry> cur = take();
    if (cur) {
      cur->buffer = small(*cur) ? 1 : 0;
      prepare(*cur);
    }
    while (cur) {
      std::unique_ptr<Entry> following = take();
      std::future<void> followingReady;
      if (following && small(*following)) {
        following->buffer = cur->buffer == 1 ? 2 : 1;
        followingReady = aids.preparer.Start([&prepare, x = following.get()] { prepare(*x); });
      }
      std::function<Status()> rest;
      Status st = FinishTaskFile(env, cur->e, cur->before, buffers[cur->buffer], std::move(cur->prepared), cur->f,
                                 &rest, &aids);
      if (st.ok() && rest) {
        // The idle one, else the one handed the older reports.
        lastEnd = ends[lastEnd].Idle() ? lastEnd : 1 - lastEnd;
        ends[lastEnd].Hand([&account, rest = std::move(rest), name = cur->e.name, path = cur->e.fullPath] {
          account(rest(), name, path);
        });
      } else {
        account(st, cur->e.name, cur->e.fullPath);
      }
      cur = std::move(following);
      if (cur && followingReady.valid()) {
        followingReady.get();
      } else if (cur) {
        cur->buffer = 0;
        prepare(*cur);
      }
    }
    std::lock_guard<std::mutex> lock(aids.signsMu);
    if (env.digests != nullptr && !aids.signsToKeep.empty()) env.digests->StoreMany(aids.signsToKeep);
  };  // each worker's last reports are done before it ends
  {
    std::vector<std::jthread> workers;
    const int count = std::clamp(env.workers, 1, 32);
    workers.reserve(static_cast<size_t>(count));
    for (int w = 0; w < count; ++w) workers.emplace_back(worker);
  }  // joined here
  outcome.finished = finished.load();
  outcome.failed = failed.load();
  // A task that is not complete is never reported as completed: its code would lead a receiver to
  // a download that cannot succeed. It stays unfinished on the service (a later upload can
  // continue it; it expires otherwise), and the service hears so when it can be reached.
  auto leaveUnfinished = [&] {
    // One attempt, not waited for: a cancel or an outage must not hold the job's end.
    const http::TransferRetry once([](http::Millis) { return false; });
    auto sent = env.requester->SendRequestStoppable("task_unfinished",
                                                    api::ToJsonString(nlohmann::json{{"id", record.id}}), once);
    if (!sent.ok()) log::Warn("task_unfinished 未能送达: " + sent.message());
    return unfinished(outcome);
  };
  if (env.stopped()) {
    outcome.cancelled = true;
    outcome.reason = kUploadCancelled;
    log::Info(fmt::format("上传已取消: 任务 {}，已完成 {} 个文件", log::TaskCode(record.uuid), outcome.finished));
    return leaveUnfinished();
  }
  if (outcome.failed > 0) {
    outcome.reason = fmt::format("{} 个文件未能上传: {}", outcome.failed, firstError);
    return leaveUnfinished();
  }

  // 7-8. Every entry is complete: complete the task.
  auto completed = env.requester->SendRequestStoppable(
      "task_completed", api::ToJsonString(nlohmann::json{{"id", record.id}}), env.Retry());
  if (!completed.ok()) {
    env.events->Emit("api-error", ApiErrorArgs(completed.error()));
    outcome.reason = "完成任务失败: " + completed.message();
    return unfinished(outcome);
  }
  journal.Finish();
  outcome.completed = true;
  log::Info("任务 ID: " + log::TaskCode(record.uuid) + " 上传完成");
  env.events->Emit("task-completed", nlohmann::json::array({record.uuid}));
  return outcome;
}

}  // namespace vt::upload
