/*
 * Gets an object's download instructions from the service and streams its body to disk. A record
 * comes from AskForObject, which prefers an answer kept by ObjectsAskedAhead; PlanFetch turns it
 * into a URL and header lines, and FetchObject runs the GET with its repeats. During a transfer
 * libcurl hands the bytes to OnBody, which hashes and writes them and notes in the shared BodySink
 * why it refused any. FetchObject reads those notes afterwards to tell a final failure from one
 * worth repeating.
 */
#include "download/object_fetch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "api/http_common.h"
#include "api/json_util.h"
#include "api/retry.h"
#include "api/transport.h"
#include "base/log.h"
#include "download/local_file.h"
#include "transfer/go_format.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

Result<UploadTaskFileShard> AskServiceForObject(const std::string& sign, int64_t storageId,
                                                const DownloadContext& ctx) {
  ojson payload;
  payload["sign"] = sign;
  payload["storage_id"] = storageId;
  const auto asked = std::chrono::steady_clock::now();
  Result<std::string> reply =
      ctx.requester->SendRequestStoppable("download_file_object", DumpText(payload), ctx.Retry());
  if (!reply.ok()) return reply.error();
  // Only an ask that got a reply is reported to the link judge; a failed one has returned above.
  if (ctx.link != nullptr)
    ctx.link->Answered(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked));
  UploadTaskFileShard rec;
  auto j = api::ParseReplyJson(*reply);
  std::string err = !j.ok() ? j.message() : FromJson(*j, rec);
  if (!err.empty()) log::Error("FromJsonString failed: " + err);
  return rec;
}

}  // namespace

Result<UploadTaskFileShard> AskForObject(const std::string& sign, int64_t storageId, const DownloadContext& ctx) {
  // Take may block while another thread is still asking for this object. When it has nothing to
  // give, for example because an earlier caller took the answer, the service is asked directly.
  if (ctx.askedAhead != nullptr)
    if (auto asked = ctx.askedAhead->Take(sign, storageId)) return std::move(*asked);
  return AskServiceForObject(sign, storageId, ctx);
}

void ObjectsAskedAhead::Expect(const std::string& sign, int64_t storageId) {
  std::lock_guard<std::mutex> lock(mu_);
  // A count, not a flag, because the same object may be expected more than once. After two Expect
  // calls the entry goes 2, 1, gone, and Take wakes only after the second Ask. An Expect that no
  // Ask follows would keep Take waiting for good.
  ++expected_[{storageId, sign}];
}

void ObjectsAskedAhead::Ask(const std::string& sign, int64_t storageId, const DownloadContext& ctx) {
  const Key key{storageId, sign};
  std::optional<Result<UploadTaskFileShard>> answer;
  try {
    answer.emplace(AskServiceForObject(sign, storageId, ctx));
  } catch (const std::exception& ex) {
    // An exception is kept as an error answer. If it escaped, the count below would not be lowered
    // and a waiting Take would never return.
    answer.emplace(Error(fmt::format("下载分片失败 {}: {}", sign, ex.what())));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The answer is stored and the count lowered under one lock, so a Take that finds nothing
    // expected also finds the answer. A second answer for the same key replaces the first.
    answers_.insert_or_assign(key, std::move(*answer));
    if (auto it = expected_.find(key); it != expected_.end() && --it->second <= 0) expected_.erase(it);
  }
  cv_.notify_all();
}

void ObjectsAskedAhead::AskUnlessKept(const std::string& sign, int64_t storageId, const DownloadContext& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Key key{storageId, sign};
    if (answers_.count(key) != 0 || expected_.count(key) != 0) return;
    // Looking and counting happen under the same lock, so two threads cannot both decide to ask.
    // The lock is dropped before Ask, which takes it again and must not hold it during the
    // request.
    ++expected_[key];
  }
  Ask(sign, storageId, ctx);
}

std::optional<Result<UploadTaskFileShard>> ObjectsAskedAhead::Take(const std::string& sign, int64_t storageId) {
  const Key key{storageId, sign};
  std::unique_lock<std::mutex> lock(mu_);
  // The wait has no time limit and does not look at the stop signal; it ends when the last
  // expected ask has stored its answer, be it a record or an error.
  cv_.wait(lock, [&] { return expected_.count(key) == 0; });
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  std::optional<Result<UploadTaskFileShard>> out(std::move(it->second));
  answers_.erase(it);
  return out;
}

// Reads "download_url", "download_header" and "download_query" from an object record.
Result<FetchPlan> PlanFetch(const UploadTaskFileShard& rec, const std::string& sign) {
  const std::string missing = fmt::format("下载分片文件 {} 缺少下载信息", sign);
  // A record left empty by an unreadable reply is turned away here, before any request is made.
  if (!rec.other || !rec.other->is_object()) return Error(missing);
  const json& o = *rec.other;
  auto url = o.find("download_url");
  auto hdr = o.find("download_header");
  auto qry = o.find("download_query");
  if (url == o.end() || !url->is_string() || hdr == o.end() || !hdr->is_object() || qry == o.end() || !qry->is_object())
    return Error(missing);
  FetchPlan plan;
  std::string base = url->get<std::string>();
  if (!http::IsHttpUrl(base)) return Error(fmt::format("下载分片文件 {} 的下载地址不是 http/https 地址", sign));

  for (auto it = hdr->begin(); it != hdr->end(); ++it) {
    if (!it.value().is_string()) return Error(missing);
    const std::string& value = it.value().get_ref<const std::string&>();
    std::string name = http::CanonicalHeaderKey(it.key());
    if (!http::IsHeaderToken(name) || !http::IsValidHeaderValue(value))
      return Error(fmt::format("下载分片文件 {} 的请求头无效", sign));
    // The transport sets these itself from the URL and the body; a storage has no say in them.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    // libcurl takes "Name;" as a header with an empty value; "Name:" with nothing after it would
    // drop the header instead.
    plan.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
  }

  for (auto it = qry->begin(); it != qry->end(); ++it) {
    // All values are checked first, so EncodeQuery is only given strings.
    if (!it.value().is_string()) return Error(missing);
  }
  plan.url = gofmt::AppendQuery(base, gofmt::EncodeQuery(*qry));
  return plan;
}

std::string ObjectCheckFailed(const std::string& sign) { return fmt::format("下载分片文件 {} 校验失败", sign); }

namespace {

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
  Md5* md5 = nullptr;                  // the object's own digest, or null
  RunningFileDigest* whole = nullptr;  // the file's, or null
  ProgressTracker* tracker = nullptr;
  // Set once the status of this attempt has been accepted, so the checks in OnBody run on the
  // first chunk only.
  bool lengthSeen = false;
  bool metered = false;
  bool overCap = false;
  long refusedStatus = 0;  // a 5xx or a full store: nothing of its body is written
  std::optional<Error> writeError;
  std::string sign;
  std::string cachePath;
  StopSignal* stop = nullptr;
  std::atomic<int64_t>* written = nullptr;  // what is on the disk of this attempt, for a reader
};

// Returning less than the chunk's size makes libcurl end the transfer with a write error. The real
// cause is left in refusedStatus, overCap or writeError for FetchObject to read.
size_t OnBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto& s = *static_cast<BodySink*>(userdata);
  size_t n = size * nmemb;
  if (!s.lengthSeen) {
    long status = 0;
    curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
    if (http::IsRetriedStatus(status) || status == 507) {
      s.refusedStatus = status;
      return 0;
    }
    // Count only a body whose length the response announced, like the metering wrapper does.
    curl_off_t cl = -1;
    curl_easy_getinfo(s.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    s.metered = cl > 0;
    s.lengthSeen = true;
  }
  // Tested before anything is hashed or written: with a cap of 100 and 90 received, a chunk of 20
  // would make 110 and is refused whole, so the object cannot run into the bytes that follow its
  // range.
  if (s.received + static_cast<int64_t>(n) > s.cap) {
    s.overCap = true;
    return 0;
  }
  if (s.md5) s.md5->Update(data, n);
  if (s.whole) s.whole->Update(data, n, s.outOffset);
  if (!WriteAllAt(s.outFd, data, n, s.outOffset)) {
    const int err = errno;
    s.writeError = Error::FromErrno("写入文件失败 " + s.sign + ": " + std::strerror(err), err);
    return 0;
  }
  s.outOffset += static_cast<int64_t>(n);
  // Raised only after the write succeeded, so a reader that sees the count can read that many
  // bytes back from the file.
  if (s.written) s.written->store(s.received + static_cast<int64_t>(n));
  if (s.cacheFd >= 0) {
    if (!WriteAllAt(s.cacheFd, data, n, s.cacheOffset)) {
      const int err = errno;
      s.writeError = Error::FromErrno("写入文件失败 " + s.cachePath + ": " + std::strerror(err), err);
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
  // A value other than 0 makes libcurl abort the transfer, which is how a stop reaches a GET that
  // is receiving nothing.
  return (s.stop && s.stop->stopped()) ? 1 : 0;  // libcurl calls this at least once a second
}

}  // namespace

// Each pass of the loop is one complete attempt. It leaves by success, by a failure that repeating
// cannot mend (disk write, too many bytes, full store), by a stop, or when the retry policy grants
// no further delay.
Result<int64_t> FetchObject(const FetchPlan& plan, const std::string& sign, int64_t objectSize,
                            const ObjectTarget& target, const DownloadContext& ctx) {
  http::SlistPtr headers;
  for (const auto& h : plan.headers) {
    // On failure curl_slist_append returns null and leaves the old list alone, so it stays owned.
    // On success it returns the list's head, normally the same pointer as before; ownership is
    // released first because resetting to that pointer would free the list just extended.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return Error(ObjectCheckFailed(sign));
    (void)headers.release();
    headers.reset(next);
  }

  Md5 md5;
  BodySink sink;
  bool received = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const http::TransportOptions transport = http::StorageTransport(objectSize);
  http::Retrier retry(http::CurrentRetryPolicy(), ctx.Retry(), plan.url);
  const int maxRetries = retry.policy().maxRetries;
  for (bool first = true;; first = false) {
    if (!retry.BeforeAttempt()) return Error(kStopped, ErrorKind::Cancelled);
    // A repeated attempt starts the object again from its first byte. (The first one has
    // nothing to cut: a needless truncation makes ext4 flush the whole file on close.)
    if (!first) {
      if (!target.othersFollow && ::ftruncate(target.outFd, target.offset) != 0) return Error("写入文件失败 " + sign);
      // The cached copy's file holds this object alone, so it is cut to nothing, and the new sink
      // writes it from 0 again.
      if (target.cacheFd >= 0 && ::ftruncate(target.cacheFd, 0) != 0) return Error("写入文件失败 " + target.cachePath);
    }
    md5.Reset();
    if (!first && target.whole) target.whole->RestartObject();
    if (target.tracker) target.tracker->SetValue(0);
    // A reader following the bytes starts over: nothing of this attempt is written yet.
    if (target.attempt != nullptr) {
      // The order matters to the reader: if the attempt number grew first, it could pair the new
      // attempt with the old attempt's count and read bytes that are about to be overwritten.
      target.written->store(0);
      target.attempt->fetch_add(1);
    }

    // The worker's kept handle: the connection of the previous request to this host is reused.
    http::HandleLease h;
    if (!h) return Error(fmt::format("下载分片失败 {}", sign));
    // A fresh sink for every attempt, so that no status, error or byte count of the last one
    // decides the outcome of this one.
    sink = BodySink{};
    sink.handle = h.get();
    sink.outFd = target.outFd;
    sink.outOffset = target.offset;
    sink.cacheFd = target.cacheFd;
    sink.cap = target.cap;
    // Without a digest OnBody skips the hashing, and the comparison at the end is skipped by the
    // same flag.
    sink.md5 = target.checkObject ? &md5 : nullptr;
    sink.whole = target.whole;
    sink.tracker = target.tracker;
    sink.sign = sign;
    sink.cachePath = target.cachePath;
    sink.stop = ctx.stop;
    sink.written = target.written;
    errbuf[0] = '\0';
    CURL* c = h.get();
    http::ApplyTransportOptions(h, plan.url, transport);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Large receive reads for large objects; small objects do not pay for a large buffer.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<int64_t>(objectSize, 16 << 10, 512 << 10)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // libcurl leaves its progress callback off by default; without this OnTransferInfo would not
    // be called and a stop would go unnoticed during a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK && sink.refusedStatus == 0) {
      // An empty body is never seen by OnBody.
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (http::IsRetriedStatus(status) || status == 507) sink.refusedStatus = status;
    }
    if (rc == CURLE_OK && sink.refusedStatus == 0) {
      retry.Reached();
      received = true;
      if (target.link != nullptr) {
        curl_off_t firstByte = 0;
        curl_off_t total = 0;
        curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
        curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
        target.link->Fetched(sink.received, std::chrono::microseconds(firstByte), std::chrono::microseconds(total));
      }
      break;
    }
    // The sink's own notes come before the transfer's result code, since libcurl reports every
    // refusal by OnBody as the same write error. A failed disk write or an oversized body ends the
    // fetch without a repeat.
    if (sink.writeError) return *sink.writeError;
    if (sink.overCap) return Error(ObjectCheckFailed(sign));  // more bytes than the file has left
    // A transfer aborted by OnTransferInfo also comes back as a failure; looked at here, it is
    // reported as cancelled and uses up no retry.
    if (ctx.stop && ctx.stop->stopped()) return Error(kStopped, ErrorKind::Cancelled);
    Error te = sink.refusedStatus != 0
                   ? Error(fmt::format("Get \"{}\": HTTP {}", plan.url, sink.refusedStatus),
                           sink.refusedStatus == 507 ? ErrorKind::StorageFull : ErrorKind::ServiceUnavailable)
                   : http::PerformFailure(h, rc, errbuf, "GET", plan.url);
    log::Debug("download Shard failed: " + te.message);
    // A full store (507) is not repeated: waiting a few moments would not free its space.
    if (te.kind == ErrorKind::StorageFull) {
      retry.Reached();
      log::Error(fmt::format("download Shard signature: {} 存储空间不足: {}", sign, te.message));
      return Error("存储空间不足", ErrorKind::StorageFull);
    }
    auto delay = retry.NextDelay(te);
    if (!delay) {
      log::Error(
          fmt::format("download Shard gave up signature: {} after {} retries: {}", sign, retry.attempt(), te.message));
      // A failure that is neither retryable nor of a known kind gets the plain message; the rest
      // are reported as an unreachable storage, with the number of retries made.
      if (!http::isRetryableError(te) && te.kind == ErrorKind::Other)
        return Error(fmt::format("下载分片失败 {}", sign));
      return Error(fmt::format("无法连接存储服务，下载分片失败 {} (已重试 {} 次)", sign, retry.attempt()),
                   ErrorKind::Unreachable);
    }
    if (*delay > std::chrono::milliseconds(0)) {
      log::Info(fmt::format("download Shard retry {}/{} signature: {} (waiting {})", retry.attempt(), maxRetries, sign,
                            http::WaitText(*delay)));
    }
    // The wait itself can be cut short by a stop, which ends the fetch as cancelled, not as
    // failed.
    if (!retry.Wait(*delay)) return Error(kStopped, ErrorKind::Cancelled);
  }
  if (!received) return Error(ObjectCheckFailed(sign));
  // The status code does not matter: an error page fails here like any other wrong body.
  if (target.checkObject && md5.HexDigest() != sign) return Error(ObjectCheckFailed(sign));
  // The count is not compared with objectSize here. When checkObject is off, a short body
  // therefore returns as a success with a smaller number, and the caller has to compare it.
  return sink.received;
}

}  // namespace vt
