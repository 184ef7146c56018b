// One regular file of a download: every object fetched from the storage address the service
// names (or taken from a cached copy), checked against its sign, streamed into a temporary file
// next to the final name; the whole file checked against its own sign before it is renamed
// into place with its mode and owner.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/http_common.h"
#include "base/log.h"
#include "base/paths.h"
#include "download/download_records.h"
#include "download/materialize.h"
#include "transfer/go_format.h"
#include "transfer/progress.h"
#include "utils/owner.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;
using safefs::UniqueFd;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Go-style error text of a failed system call on a path: "open /x/y: permission denied".
std::string OsError(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

std::string TempName(const std::string& prefix) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}.vtdl-{:016x}-{}.part", prefix, rng(), counter.fetch_add(1));
}

bool WriteAllAt(int fd, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

// MD5 of the first `size` bytes of an open file, read back from it; "" when reading fails.
std::string DigestOf(int fd, int64_t size) {
  Md5 md5;
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(size, 1, static_cast<int64_t>(kCopyBuffer))));
  int64_t off = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    md5.Update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return md5.HexDigest();
}

// The whole-file check of a large file, run beside the download: a second thread reads the
// output back from the disk as far as objects have passed their own check, so that the second
// digest pass overlaps the transfer instead of following it. What it reads is exactly what the
// finished file holds (nothing beyond the verified mark is ever rewritten).
class WholeFileDigest {
 public:
  explicit WholeFileDigest(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~WholeFileDigest() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  WholeFileDigest(const WholeFileDigest&) = delete;
  WholeFileDigest& operator=(const WholeFileDigest&) = delete;

  // Bytes [0, n) of the output are final.
  void Verified(int64_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      verified_ = n;
    }
    cv_.notify_all();
  }
  // The digest of the first `size` bytes once everything is verified; "" when reading failed.
  std::string Finish(int64_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      verified_ = size;
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return failed_ ? "" : digest_;
  }

 private:
  void Run() {
    std::vector<char> buf(kCopyBuffer);
    Md5 md5;
    int64_t pos = 0;
    while (true) {
      int64_t upTo = 0;
      bool finished = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || finished_ || verified_ > pos; });
        if (stop_ && !finished_) return;
        upTo = verified_;
        finished = finished_;
      }
      while (pos < upTo) {
        size_t want = static_cast<size_t>(std::min<int64_t>(upTo - pos, static_cast<int64_t>(buf.size())));
        ssize_t n = ::pread(fd_, buf.data(), want, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed_ = true;
          return;
        }
        md5.Update(buf.data(), static_cast<size_t>(n));
        pos += n;
      }
      if (finished) {
        // Whatever follows the last verified byte belongs to the file too: read to its end.
        while (true) {
          ssize_t n = ::pread(fd_, buf.data(), buf.size(), pos);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            failed_ = true;
            return;
          }
          if (n == 0) break;
          md5.Update(buf.data(), static_cast<size_t>(n));
          pos += n;
        }
        digest_ = md5.HexDigest();
        return;
      }
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t verified_ = 0;
  bool finished_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::string digest_;
  std::thread thread_;
};

// Files from this size on get their whole-file check beside the transfer.
constexpr int64_t kOverlappedCheckFrom = 16 << 20;

// --- request headers and query, as the storage names them

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidHeaderName(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

// "content-type" -> "Content-Type": each hyphen-separated word capitalised.
std::string CanonicalHeaderKey(const std::string& s) {
  if (!ValidHeaderName(s)) return s;
  std::string out = s;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

struct FetchPlan {
  std::string url;                   // with the query added
  std::vector<std::string> headers;  // "Name: value" lines
};

// Reads "download_url", "download_header" and "download_query" from an object record.
Result<FetchPlan> PlanFetch(const UploadTaskFileShard& rec, const std::string& sign) {
  const std::string missing = fmt::format("下载分片文件 {} 缺少下载信息", sign);
  if (!rec.other || !rec.other->is_object()) return Error(missing);
  const json& o = *rec.other;
  auto url = o.find("download_url");
  auto hdr = o.find("download_header");
  auto qry = o.find("download_query");
  if (url == o.end() || !url->is_string() || hdr == o.end() || !hdr->is_object() || qry == o.end() ||
      !qry->is_object())
    return Error(missing);
  FetchPlan plan;
  std::string base = url->get<std::string>();
  if (!http::IsHttpUrl(base)) return Error(fmt::format("下载分片文件 {} 的下载地址不是 http/https 地址", sign));

  for (auto it = hdr->begin(); it != hdr->end(); ++it) {
    if (!it.value().is_string()) return Error(missing);
    const std::string& value = it.value().get_ref<const std::string&>();
    std::string name = CanonicalHeaderKey(it.key());
    if (!ValidHeaderName(name) || !ValidHeaderValue(value))
      return Error(fmt::format("下载分片文件 {} 的请求头无效", sign));
    // The transport sets these itself from the URL and the body; a storage has no say in them.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    plan.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
  }

  for (auto it = qry->begin(); it != qry->end(); ++it) {
    if (!it.value().is_string()) return Error(missing);
  }
  plan.url = gofmt::AppendQuery(base, gofmt::EncodeQuery(*qry));
  return plan;
}

// Where one object's body goes while it arrives: the output (and a cached copy's temporary
// file), the object's digest, the progress tracker. Nothing beyond one buffer is held.
struct BodySink {
  CURL* handle = nullptr;
  int outFd = -1;
  int64_t outOffset = 0;
  int cacheFd = -1;
  int64_t cacheOffset = 0;
  int64_t cap = 0;  // an object never holds more than what is left of its file
  int64_t received = 0;
  Md5* md5 = nullptr;
  ProgressTracker* tracker = nullptr;
  bool lengthSeen = false;
  bool metered = false;
  bool overCap = false;
  std::optional<Error> writeError;
  std::string sign;
  std::string cachePath;
  StopSignal* stop = nullptr;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto& s = *static_cast<BodySink*>(userdata);
  size_t n = size * nmemb;
  if (!s.lengthSeen) {
    // Count only a body whose length the response announced, like the metering wrapper does.
    curl_off_t cl = -1;
    curl_easy_getinfo(s.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    s.metered = cl > 0;
    s.lengthSeen = true;
  }
  if (s.received + static_cast<int64_t>(n) > s.cap) {
    s.overCap = true;
    return 0;
  }
  s.md5->Update(data, n);
  if (!WriteAllAt(s.outFd, data, n, s.outOffset)) {
    s.writeError = Error("写入文件失败 " + s.sign);
    return 0;
  }
  s.outOffset += static_cast<int64_t>(n);
  if (s.cacheFd >= 0) {
    if (!WriteAllAt(s.cacheFd, data, n, s.cacheOffset)) {
      s.writeError = Error("写入文件失败 " + s.cachePath);
      return 0;
    }
    s.cacheOffset += static_cast<int64_t>(n);
  }
  s.received += static_cast<int64_t>(n);
  if (s.metered && s.tracker) s.tracker->SetValue(s.received);
  return n;
}

int OnTransferInfo(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& s = *static_cast<BodySink*>(userdata);
  return (s.stop && s.stop->stopped()) ? 1 : 0;
}

const char* kStopped = "下载已停止";

std::string ObjectCheckFailed(const std::string& sign) { return fmt::format("下载分片文件 {} 校验失败", sign); }

// Removes a temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(int dirFd, std::string name) : dir_(dirFd), name_(std::move(name)) {}
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& name() const { return name_; }
  void Keep() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

enum class CacheUse { Taken, NotThere };

// Appends a cached copy of a shared object when one of the right size is there. The copy is
// checked against the sign as it is read; one that does not match is ignored (and fetched anew).
Result<CacheUse> TakeCachedCopy(const DownloadContext& ctx, const std::string& sign, const std::string& cachePath,
                                int64_t objectSize, int64_t remaining, int outFd, int64_t offset) {
  UniqueFd dir(::open(ctx.cacheDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return CacheUse::NotThere;
  struct stat st {};
  if (::fstatat(dir.get(), sign.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != objectSize || objectSize > remaining)
    return CacheUse::NotThere;
  UniqueFd in(::openat(dir.get(), sign.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    return Error(fmt::format("打开分片文件失败 {}: {}", cachePath, OsError("open", cachePath, errno)));
  }
  Md5 md5;
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(objectSize, 1, static_cast<int64_t>(kCopyBuffer))));
  int64_t copied = 0;
  while (copied < objectSize) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    n = static_cast<ssize_t>(std::min<int64_t>(n, objectSize - copied));
    md5.Update(buf.data(), static_cast<size_t>(n));
    if (!WriteAllAt(outFd, buf.data(), static_cast<size_t>(n), offset + copied)) return Error("写入文件失败 " + sign);
    copied += n;
  }
  if (copied == objectSize && md5.HexDigest() == sign) return CacheUse::Taken;
  log::Debug("cached copy does not match its sign, fetching it again: " + cachePath);
  if (::ftruncate(outFd, offset) != 0) return Error("写入文件失败 " + sign);
  return CacheUse::NotThere;
}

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

  http::SlistPtr headers;
  for (const auto& h : plan->headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return Error(ObjectCheckFailed(sign));
    (void)headers.release();
    headers.reset(next);
  }

  Md5 md5;
  BodySink sink;
  bool received = false;
  for (int i = 0; i <= 5; ++i) {
    if (i > 0) {
      log::Info(fmt::format("download Shard retry {}/{} signature: {} (waiting {})", i, 5, sign, GoSeconds(i)));
      bool waited = ctx.retryWait ? ctx.retryWait(i) : (ctx.stop ? ctx.stop->WaitSeconds(i) : true);
      if (!waited) return Error(kStopped);
    }
    // A repeated attempt starts the object again from its first byte. (The first one has
    // nothing to cut: a needless truncation makes ext4 flush the whole file on close.)
    if (i > 0) {
      if (::ftruncate(outFd, offset) != 0) return Error("写入文件失败 " + sign);
      if (cacheOut.valid() && ::ftruncate(cacheOut.get(), 0) != 0) return Error("写入文件失败 " + cachePath);
    }
    md5.Reset();
    tracker->SetValue(0);

    http::CurlPtr h = http::NewHandle();
    if (!h) return Error(fmt::format("download Shard retry {}/{} signature: {} (waiting {})", i, 5, sign, GoSeconds(i)));
    sink = BodySink{};
    sink.handle = h.get();
    sink.outFd = outFd;
    sink.outOffset = offset;
    sink.cacheFd = cacheOut.valid() ? cacheOut.get() : -1;
    sink.cap = remaining;
    sink.md5 = &md5;
    sink.tracker = tracker.get();
    sink.sign = sign;
    sink.cachePath = cachePath;
    sink.stop = ctx.stop;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, plan->url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, http::LibraryToken().c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Large receive reads for large objects; small objects do not pay for a large buffer.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<int64_t>(rec.size, 16 << 10, 512 << 10)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
      received = true;
      break;
    }
    if (sink.writeError) return *sink.writeError;
    if (sink.overCap) return Error(ObjectCheckFailed(sign));  // more bytes than the file has left
    if (ctx.stop && ctx.stop->stopped()) return Error(kStopped);
    Error te = http::TransportError(c, rc, errbuf, "GET", plan->url);
    log::Debug("download Shard failed: " + te.message);
    if (http::isRetryableError(te) && i < 5) continue;
    return Error(fmt::format("download Shard retry {}/{} signature: {} (waiting {})", i, 5, sign, GoSeconds(i)));
  }
  if (!received) return Error(ObjectCheckFailed(sign));
  // The status code does not matter: an error page fails here like any other wrong body.
  if (md5.HexDigest() != sign) return Error(ObjectCheckFailed(sign));
  if (shared) {
    cacheOut.Reset();
    if (::renameat(cacheDir.get(), cacheTemp->name().c_str(), cacheDir.get(), sign.c_str()) != 0)
      return Error("写入文件失败 " + cachePath);
    cacheTemp->Keep();
  }
  offset += sink.received;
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
