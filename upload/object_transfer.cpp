#include "upload/object_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "api/http_common.h"
#include "api/json_util.h"
#include "api/transport.h"
#include "base/log.h"
#include "transfer/go_format.h"
#include "transfer/progress.h"
#include "upload/sniff.h"
#include "utils/strings.h"

namespace vt::upload {

namespace {
// Upper bound of libcurl's upload buffer. SendStorageRequest adds 4096 to the body size and clamps
// the sum: 100 bytes give 16384, 1 MiB gives 1,052,672, and 2 MiB or more give this bound.
constexpr long kUploadBufferSize = 2L * 1024 * 1024;
constexpr size_t kMaxResponseBody = 64 * 1024;
}  // namespace

void EmitUploadProgress(const UploadEnv& env, const UploadTaskFile& e, const UploadTaskFileShard* shard) {
  // Kept ordered: the records reach the page with their keys in record order.
  ojson entry = ToJson(e);
  if (!env.jobId.empty()) entry["job_id"] = env.jobId;
  ojson args = ojson::array({std::move(entry)});
  if (shard != nullptr) args.push_back(ToJson(*shard));
  env.events->Emit("reader-with-progress", args);
}

template <class T>
void RecordFromJsonString(const std::string& text, T& out) {
  nlohmann::json j;
  api::FromJsonString(text, j);
  if (std::string err = FromJson(j, out); !err.empty()) log::Error("FromJsonString failed: " + err);
}
// The template's body is visible only in this file, so a further record type needs its own line
// here to link.
template void RecordFromJsonString(const std::string&, UploadTaskFileShard&);
template void RecordFromJsonString(const std::string&, UploadTaskFile&);
template void RecordFromJsonString(const std::string&, PrepareUploadResponse&);
template void RecordFromJsonString(const std::string&, FileTree&);

namespace {

bool HasControl(const std::string& s) {
  // The cast keeps bytes from 0x80 up, such as UTF-8 text, from being negative where char is
  // signed and so being taken for control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// "completed_on_receipt" (optional) in the service's answer about an object: its storage registers
// the object as it takes the bytes, so no "file_object_completed" is needed.
bool CompletedOnReceipt(const std::string& reply) {
  nlohmann::json j;
  api::FromJsonString(reply, j);
  if (!j.is_object()) return false;
  auto it = j.find("completed_on_receipt");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<UploadInstructions> ReadInstructions(const std::optional<nlohmann::json>& other) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& o = other && other->is_object() ? *other : kEmpty;
  UploadInstructions in;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return vt::Error(std::string("上传参数无效: 缺少 ") + key);
    if (!it->is_string()) return vt::Error(std::string("上传参数无效: ") + key + " 不是文本");
    out = it->get<std::string>();
    return Status::Ok();
  };
  if (Status s = text("upload_url", in.url); !s.ok()) return s.error();
  if (Status s = text("upload_method", in.method); !s.ok()) return s.error();
  auto q = o.find("upload_query");
  if (q == o.end() || q->is_null()) return vt::Error("上传参数无效: 缺少 upload_query");
  if (!q->is_object()) return vt::Error("上传参数无效: upload_query 不是对象");
  in.query = *q;
  if (Status s = text("upload_file_content", in.fileContent); !s.ok()) return s.error();
  if (Status s = text("upload_file_field", in.fileField); !s.ok()) return s.error();

  if (!http::IsHttpUrl(in.url) || HasControl(in.url)) return vt::Error("上传参数无效: upload_url 不是 http/https 地址");
  if (!http::IsHeaderToken(in.method)) return vt::Error("上传参数无效: upload_method 不是有效的 HTTP 方法");
  if (in.fileContent == "multipart" && (in.fileField.empty() || HasControl(in.fileField))) {
    return vt::Error("上传参数无效: upload_file_field 不是有效的字段名");
  }
  return in;
}

namespace {

struct Body {
  const char* data;
  size_t size;
  size_t pos = 0;
  const BodyMeter* meter;
  const std::function<bool(size_t, char*, size_t)>* read = nullptr;
};

size_t ReadBody(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* b = static_cast<Body*>(userdata);
  size_t n = std::min(size * nitems, b->size - b->pos);
  if (n > 0 && b->read != nullptr && *b->read) {
    if (!(*b->read)(b->pos, buf, n)) return CURL_READFUNC_ABORT;
  } else if (n > 0) {
    std::memcpy(buf, b->data + b->pos, n);
  }
  b->pos += n;
  if (b->meter->onRead) b->meter->onRead(n);
  return n;
}

// A rewind puts the count back to where the body restarts, so no byte is counted twice.
int SeekBody(void* userdata, curl_off_t offset, int origin) {
  auto* b = static_cast<Body*>(userdata);
  curl_off_t base = origin == SEEK_SET   ? 0
                    : origin == SEEK_CUR ? static_cast<curl_off_t>(b->pos)
                                         : static_cast<curl_off_t>(b->size);
  curl_off_t target = base + offset;
  // A target equal to size is valid: the next read then returns 0.
  if (target < 0 || target > static_cast<curl_off_t>(b->size)) return CURL_SEEKFUNC_FAIL;
  b->pos = static_cast<size_t>(target);
  if (b->meter->onRewind) b->meter->onRewind(static_cast<int64_t>(target));
  return CURL_SEEKFUNC_OK;
}

size_t CollectBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  size_t n = size * nmemb;
  // Keeps only what still fits: with 60 KiB held and 16 KiB arriving, 4 KiB is added. The full n
  // is returned all the same, because libcurl takes a smaller count as a write error and aborts.
  if (out->size() < kMaxResponseBody) out->append(ptr, std::min(n, kMaxResponseBody - out->size()));
  return n;  // the rest is read and dropped: a storage answer is only logged
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

Result<StorageResponse> SendStorageRequest(const StorageRequest& req, const BodyMeter& meter) {
  // What the handle points to is declared before the lease, which resets it before they go.
  char errbuf[CURL_ERROR_SIZE] = {0};
  StorageResponse resp;
  Body body{req.data, req.size, 0, &meter, &req.read};
  // The type is told by the first bytes (read first, so a body that cannot be had sends nothing).
  char head[512];
  const size_t headSize = std::min<size_t>(req.size, sizeof head);
  std::string_view first(req.data ? req.data : "", headSize);
  if (req.read) {
    if (!req.read(0, head, headSize)) return vt::Error("读取上传内容失败");
    first = std::string_view(head, headSize);
  }
  std::string contentType = DetectContentType(first);
  http::SlistPtr headerGuard;
  http::HandleLease h;
  if (!h) return vt::Error("curl_easy_init failed");
  CURL* c = h.get();

  http::ApplyTransportOptions(h, req.url, http::StorageTransport(static_cast<int64_t>(req.size)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Large reads keep the number of progress events near 1,000 per GiB; small bodies need no more
  // than their own size (plus room for a form's part headers).
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE,
                   std::clamp<long>(static_cast<long>(std::min<size_t>(req.size, kUploadBufferSize)) + 4096, 16384L,
                                    kUploadBufferSize));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  if (req.stop != nullptr) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        c, CURLOPT_XFERINFOFUNCTION, +[](void* p, curl_off_t a, curl_off_t b, curl_off_t x, curl_off_t y) {
          return TransferSignal::OnCurlProgress(p, a, b, x, y);
        });
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, req.stop);
  }

  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (req.multipart) {
    mime.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, req.field.c_str());
    curl_mime_filename(part, req.fileName.c_str());
    curl_mime_type(part, contentType.c_str());
    curl_mime_data_cb(part, static_cast<curl_off_t>(req.size), ReadBody, SeekBody, nullptr, &body);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &body);
    if (req.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  headerGuard.reset(headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return http::PerformFailure(h, code, errbuf, req.method, req.url);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

Result<std::string> AskToStoreShard(const UploadEnv& env, const std::string& sign, int64_t size, int64_t storage) {
  UploadTaskFileShard rec;
  rec.sign = sign;
  rec.size = size;
  rec.status = "processing";
  rec.storageId = storage;
  return env.requester->SendRequestStoppable("prepare_upload_file_objects", api::ToJsonString(ToJson(rec)),
                                             env.Retry());
}

Status uploadFileObjects(const UploadEnv& env, const std::string& sign, int64_t size, const char* data, int64_t storage,
                         UploadTaskFile& e, const ShardSend& how) {
  // Whatever way this ends, whoever waits for the body to start is let go.
  struct StartedOnce {
    const std::function<void()>& signal;
    bool done = false;
    void operator()() {
      if (!done && signal) signal();
      done = true;
    }
    ~StartedOnce() { (*this)(); }
  } started{how.started};
  ShardReader* const reader = how.reader;
  auto entryLock = [&how] {
    return how.entryMu != nullptr ? std::unique_lock<std::mutex>(*how.entryMu) : std::unique_lock<std::mutex>();
  };
  // 1. The shard record, kept in the entry for progress.
  UploadTaskFileShard rec;
  rec.sign = sign;
  rec.size = size;
  rec.status = "processing";
  rec.storageId = storage;
  size_t index = 0;
  {
    auto lock = entryLock();
    if (!e.shards) e.shards.emplace();
    e.shards->push_back(rec);
    index = e.shards->size() - 1;
  }
  auto shard = [&]() -> UploadTaskFileShard& { return (*e.shards)[index]; };
  auto emitProgress = [&]() { EmitUploadProgress(env, e, &shard()); };

  // 2-3. Ask the service about it (unless that was done while the shard before it was sent).
  Result<std::string> reply = how.asked != nullptr ? std::move(*how.asked) : AskToStoreShard(env, sign, size, storage);
  if (!reply.ok()) return vt::Error("准备上传文件对象失败: " + reply.message(), reply.error().kind);
  UploadTaskFileShard r;
  RecordFromJsonString(*reply, r);

  // 4. Already stored: nothing to send.
  if (r.status == "completed") {
    log::Debug("文件已经上传: " + sign);
    env.CountSent(size);
    auto lock = entryLock();
    shard().status = "completed";
    shard().progress = shard().size;
    e.CalcProgress();
    emitProgress();
    return Status::Ok();
  }

  // 5-6. The instructions, checked before anything is sent.
  auto in = ReadInstructions(r.other);
  if (!in.ok()) return in.error();
  StorageRequest req;
  req.method = in->method;
  req.url = gofmt::AppendQuery(in->url, gofmt::EncodeQuery(in->query));
  req.multipart = in->fileContent == "multipart";
  req.field = in->fileField;
  req.fileName = sign;
  req.data = data;
  req.size = static_cast<size_t>(size);
  if (reader != nullptr) req.read = [reader](size_t pos, char* dst, size_t n) { return reader->Read(pos, dst, n); };
  req.stop = env.stop;

  // 7. A tracker in the current progress display.
  auto tracker = CurrentProgressWriter()->AddTracker(sign, size, ProgressUnits::Bytes);

  // 8-9. Send, with the retry rule of the request envelope.
  int64_t current = 0;
  BodyMeter meter;
  meter.onRead = [&](size_t n) {
    current += static_cast<int64_t>(n);
    if (current >= std::min(kStartedAfter, size)) started();
    tracker->SetValue(current);
    auto lock = entryLock();
    shard().progress = current;
    e.CalcProgress();
    emitProgress();
  };
  meter.onRewind = [&](int64_t position) {
    current = position;
    tracker->SetValue(current);
    auto lock = entryLock();
    shard().progress = current;
    e.CalcProgress();
  };

  http::Retrier retry(http::CurrentRetryPolicy(), env.Retry(), req.url);
  const int maxRetries = retry.policy().maxRetries;
  Result<StorageResponse> resp = vt::Error("");
  for (;;) {
    if (!retry.BeforeAttempt()) return vt::Error(kUploadCancelled, vt::ErrorKind::Cancelled);
    current = 0;  // every attempt counts from the start of its body
    resp = SendStorageRequest(req, meter);
    if (!resp.ok() && reader != nullptr && reader->failure()) {
      // The file changed under the send: the storage got less than the signed body, and nothing
      // sent again could carry this sign.
      tracker->MarkDone();
      return *reader->failure();
    }
    if (env.stopped()) {
      tracker->MarkDone();
      return vt::Error(kUploadCancelled, vt::ErrorKind::Cancelled);
    }
    std::optional<vt::Error> failure;
    if (!resp.ok()) {
      failure = resp.error();
    } else if (http::StorageRefusesForSpace(resp->status, resp->body)) {
      tracker->MarkDone();
      log::Error(fmt::format("上传文件失败: {} 存储空间不足: HTTP {} {}", sign, resp->status, TrimSpace(resp->body)));
      return vt::Error("存储空间不足", ErrorKind::StorageFull);
    } else if (http::IsRetriedStatus(resp->status)) {
      failure = vt::Error(fmt::format("{} \"{}\": HTTP {}", req.method, req.url, resp->status),
                          ErrorKind::ServiceUnavailable);
    } else {
      retry.Reached();
      break;
    }
    auto delay = retry.NextDelay(*failure);
    if (!delay) {
      tracker->MarkDone();
      log::Error(fmt::format("upload FileObjects gave up signature: {} after {} retries: {}", sign, retry.attempt(),
                             failure->message));
      if (!http::isRetryableError(*failure) && failure->kind == ErrorKind::Other)
        return vt::Error(fmt::format("上传分片失败 {}", sign));
      return vt::Error(fmt::format("无法连接存储服务，上传分片失败 {} (已重试 {} 次)", sign, retry.attempt()),
                       ErrorKind::Unreachable);
    }
    if (*delay > std::chrono::milliseconds(0)) {
      log::Info(fmt::format("upload FileObjects retry {}/{} signature: {} (waiting {})", retry.attempt(), maxRetries,
                            sign, http::WaitText(*delay)));
    }
    if (!retry.Wait(*delay)) {
      tracker->MarkDone();
      return vt::Error(kUploadCancelled, vt::ErrorKind::Cancelled);
    }
  }

  // 10-12. The storage's answer.
  tracker->MarkDone();
  log::Debug(fmt::format("请求成功 返回值: {} {}", resp->status, TrimSpace(resp->body)));
  if (resp->status < 200 || resp->status > 299) {
    // Only this entry fails; every other transfer goes on.
    log::Error("上传文件失败: " + sign);
    return vt::Error("上传文件失败: " + sign);
  }

  // 13. Exact figures once the storage has the bytes.
  env.CountSent(size);
  {
    auto lock = entryLock();
    shard().progress = shard().size;
    e.CalcProgress();
    emitProgress();
  }

  // 14. Report the object stored (or leave it to the caller), unless the service says its storage
  // registered it on receipt (the entry's completion checks it there).
  if (CompletedOnReceipt(*reply)) return Status::Ok();
  if (how.completions != nullptr) {
    how.completions->push_back(r.id);
    return Status::Ok();
  }
  nlohmann::json done = {{"id", r.id}};
  auto completed = env.requester->SendRequestStoppable("file_object_completed", api::ToJsonString(done), env.Retry());
  if (!completed.ok()) return completed.error();
  return Status::Ok();
}

}  // namespace vt::upload
