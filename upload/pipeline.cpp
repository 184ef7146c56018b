#include "upload/pipeline.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include "api/json_util.h"
#include "base/log.h"
#include "transfer/file_md5.h"
#include "transfer/go_format.h"
#include "transfer/progress.h"
#include "utils/md5.h"
#include "utils/owner.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace vt::upload {

namespace {

nlohmann::json Plain(const ojson& j) { return nlohmann::json(j); }

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Fills buf with up to n bytes (fewer only at the end of the file). -1 with errno on failure.
ssize_t ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// CRC-32C with the processor's instruction: a cheap check that the bytes read into the shard
// buffer are the bytes a digest was computed from. `state` starts at 0xFFFFFFFF.
#if defined(__x86_64__)
bool HaveCrc32c() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
__attribute__((target("sse4.2"))) uint32_t Crc32cUpdate(uint32_t state, const char* p, size_t n) {
  uint64_t crc = state;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    crc = __builtin_ia32_crc32di(crc, v);
  }
  uint32_t c = static_cast<uint32_t>(crc);
  for (; i < n; ++i) c = __builtin_ia32_crc32qi(c, static_cast<unsigned char>(p[i]));
  return c;
}

#else
bool HaveCrc32c() { return false; }
uint32_t Crc32cUpdate(uint32_t state, const char*, size_t) { return state; }
#endif

uint32_t Crc32c(const char* p, size_t n) { return Crc32cUpdate(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu; }

// The digest of up to `len` bytes of the file from `offset`, read with pread (the worker's own
// position is left alone).
struct RangeDigest {
  bool ok = false;
  size_t len = 0;
  std::string md5;
  uint32_t crc = 0;
};

RangeDigest DigestRange(int fd, off_t offset, size_t len, char* scratch, size_t scratchSize) {
  RangeDigest d;
  Md5 md5;
  uint32_t crc = 0xFFFFFFFFu;
  while (d.len < len) {
    size_t want = std::min(scratchSize, len - d.len);
    ssize_t r = ::pread(fd, scratch, want, offset + static_cast<off_t>(d.len));
    if (r < 0) {
      if (errno == EINTR) continue;
      return d;
    }
    if (r == 0) break;
    md5.Update(scratch, static_cast<size_t>(r));
    crc = Crc32cUpdate(crc, scratch, static_cast<size_t>(r));
    d.len += static_cast<size_t>(r);
  }
  d.md5 = md5.HexDigest();
  d.crc = crc ^ 0xFFFFFFFFu;
  d.ok = true;
  return d;
}

}  // namespace

std::string RandomTaskCode() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(100000, 999999);
  return std::to_string(dist(rng));
}

char* ShardBuffer::Scratch() {
  if (!scratch_) scratch_.reset(new (std::nothrow) char[kScratchSize]);
  return scratch_.get();
}

char* ShardBuffer::Get(size_t n) {
  if (n <= cap_) return buf_.get();
  buf_.reset();
  cap_ = 0;
  // Default-initialised: no page is touched before a read fills it.
  char* p = new (std::nothrow) char[n];
  if (p == nullptr) return nullptr;
  buf_.reset(p);
  cap_ = n;
  return p;
}

Result<nlohmann::json> StartUpload(EventSink& events, const nlohmann::json& args) {
  log::Info("开始上传文件...");
  ReplaceProgressWriter();
  const nlohmann::json* m = args.is_array() && !args.empty() ? &args[0] : nullptr;
  if (m == nullptr || !m->is_object() || !m->contains("fileTree")) return vt::Error("缺少文件树数据");
  const nlohmann::json& value = (*m)["fileTree"];
  log::Info("接收到上传请求，文件树数据: " + gofmt::Value(value));
  FileTree tree;
  RecordFromJsonString(api::ToJsonString(value), tree);
  log::Info("接收到上传请求，文件树数据: " + gofmt::Record(tree));
  events.Emit("StartUpload", nlohmann::json::array({Plain(ToJson(tree))}));
  return nlohmann::json{{"success", true}, {"message", "上传完成"}, {"uploadTime", NowLocalYmdHms()}};
}

Status uploadTaskFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer) {
  // 1. The whole file's sign; nothing is asked of the service without it.
  FileMd5Failure failure = FileMd5Failure::None;
  auto md5 = FileMd5(e.fullPath, &failure);
  if (!md5.ok()) {
    if (failure == FileMd5Failure::Open) return vt::Error("打开文件失败: " + e.fullPath + " err: " + md5.message());
    return vt::Error("读取文件失败: " + e.fullPath + " err: " + md5.message());
  }
  e.sign = *md5;

  // 2-3. Does the service need the content?
  auto reply = env.requester->SendRequest("prepare_upload_task_file", api::ToJsonString(ToJson(e)));
  if (!reply.ok()) return vt::Error("准备上传任务文件失败: " + reply.message());
  UploadTaskFile p;
  RecordFromJsonString(*reply, p);

  // 4. Whole content already stored.
  if (p.status == "completed") {
    log::Info("秒传文件: " + e.name);
    e.progress = e.size;
    e.status = "completed";
    e.percent = 100;
    env.events->Emit("reader-with-progress", nlohmann::json::array({Plain(ToJson(e))}));
    return Status::Ok();
  }

  // 5. The service's shard size, checked before anything is read or sent.
  if (p.shardSize <= 0 || p.shardSize > kMaxShardSizeMiB) {
    return vt::Error(fmt::format("分片大小无效: {} MiB (允许 1 到 {} MiB): {}", p.shardSize, kMaxShardSizeMiB, e.fullPath));
  }
  const size_t s = static_cast<size_t>(p.shardSize * kShardUnit);

  // 6. Open the file; closed on every way out.
  int fd = ::open(e.fullPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::string text = "打开文件失败: " + e.fullPath + " err: open " + e.fullPath + ": " + ErrnoText(errno);
    log::Error(text);
    return vt::Error(text);
  }
  FileCloser closer(fd);
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string text = "打开文件失败: " + e.fullPath + " err: open " + e.fullPath + ": not a regular file";
    log::Error(text);
    return vt::Error(text);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  char* buf = buffer.Get(s);
  if (buf == nullptr) return vt::Error(fmt::format("分片缓冲区分配失败: {} MiB: {}", p.shardSize, e.fullPath));

  // 7. Shard by shard. While a shard is sent, the next one is digested from the file; once it
  // is in the buffer, a checksum of the buffer confirms that the digest describes these very
  // bytes (otherwise, say when the file changed meanwhile, the buffer itself is digested).
  std::optional<std::vector<std::string>> signs;
  char* scratch = HaveCrc32c() ? buffer.Scratch() : nullptr;
  off_t offset = 0;
  std::future<RangeDigest> next;  // finished (joined) on every way out, before the file closes
  while (true) {
    ssize_t n = ReadFull(fd, buf, s);
    if (n < 0) {
      std::string text = "读取文件失败: " + e.fullPath + " err: read " + e.fullPath + ": " + ErrnoText(errno);
      log::Error(text);
      return vt::Error(text);
    }
    if (n == 0) break;
    std::string sign;
    if (next.valid()) {
      RangeDigest d = next.get();
      if (d.ok && d.len == static_cast<size_t>(n) && d.crc == Crc32c(buf, static_cast<size_t>(n))) sign = std::move(d.md5);
    }
    if (sign.empty()) sign = Md5Hex(buf, static_cast<size_t>(n));
    offset += n;
    if (scratch != nullptr && static_cast<size_t>(n) == s) {
      try {
        next = std::async(std::launch::async, DigestRange, fd, offset, s, scratch, ShardBuffer::kScratchSize);
      } catch (const std::system_error&) {
        // No thread to spare: the next shard is digested from the buffer instead.
      }
    }
    if (!signs) signs.emplace();
    signs->push_back(sign);
    Status st = uploadFileObjects(env, sign, n, buf, p.storageId, e);
    if (!st.ok()) return st;
  }

  // 8. Report the entry's shards.
  UploadTaskFile done;
  done.id = p.id;
  done.shard = std::move(signs);
  done.taskId = p.taskId;
  auto completed = env.requester->SendRequest("task_file_completed", api::ToJsonString(ToJson(done)));
  if (!completed.ok()) return vt::Error("完成任务文件失败: " + completed.message());
  if (e.size == 0) {
    // An empty file sends no shard, so no progress event would ever mark it finished.
    e.CalcProgress();
    env.events->Emit("reader-with-progress", nlohmann::json::array({Plain(ToJson(e))}));
  }
  return Status::Ok();
}

void RunUploadJob(const UploadEnv& env, const UploadSystemUserInfo& systemUserInfo, const nlohmann::json& args) {
  FileTree tree;
  if (args.is_array() && !args.empty() && args[0].is_object()) {
    if (std::string err = FromJson(args[0], tree); !err.empty()) log::Error("FromJsonString failed: " + err);
  } else {
    // Only StartUpload emits this event; anything else is not a tree and starts nothing.
    log::Error("StartUpload 事件参数不是文件树");
    return;
  }
  const std::vector<UploadTaskFile> none;
  const std::vector<UploadTaskFile>& files = tree.uploadFiles ? *tree.uploadFiles : none;
  log::Info(fmt::format("StartUpload size: {}", files.size()));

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

  // 4-5. Register the task.
  auto reply = env.requester->SendRequest("prepare_upload", api::ToJsonString(ToJson(task)));
  task.taskFiles.reset();
  if (!reply.ok()) {
    env.events->Emit("api-error", nlohmann::json::array({reply.message()}));
    return;
  }
  PrepareUploadResponse record;
  RecordFromJsonString(*reply, record);
  log::Info("当前上传任务 ID: " + record.uuid);

  // 6. Five workers take the regular files in order from one queue.
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    ShardBuffer buffer;
    while (true) {
      size_t i = next.fetch_add(1);
      if (i >= files.size()) break;
      UploadTaskFile e = files[i];
      log::Info("开始上传文件: " + e.name);
      e.taskId = record.id;
      e.storageId = record.storageId;
      Status st = uploadTaskFile(env, e, buffer);
      if (!st.ok()) env.events->Emit("api-error", nlohmann::json::array({st.message()}));
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(kUploadWorkers);
    for (int w = 0; w < kUploadWorkers; ++w) workers.emplace_back(worker);
  }  // joined here

  // 7-8. Complete the task whatever became of single entries.
  auto completed = env.requester->SendRequest("task_completed", api::ToJsonString(nlohmann::json{{"id", record.id}}));
  if (!completed.ok()) env.events->Emit("api-error", nlohmann::json::array({completed.message()}));
  log::Info("任务 ID: " + record.uuid + " 上传完成");
  env.events->Emit("task-completed", nlohmann::json::array({record.uuid}));
}

}  // namespace vt::upload
