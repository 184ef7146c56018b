#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/common/crypto.h"
#include "server/common/text.h"
#include "server/http/head_budget.h"
#include "server/http/worker_pool.h"
#include "utils/md5.h"

namespace vt::server {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Bodies are bounded before any work: the task endpoint reads a few KiB for callers without a
// valid token (sign-in) and a full task list for signed-in callers; the storage upload routes
// stream to disk within the signed size; every other route takes only a small body.
constexpr size_t kApiBodyLimit = 16u << 20;
constexpr size_t kAnonymousBodyLimit = 8u << 10;
constexpr size_t kOtherBodyLimit = 64u << 10;
constexpr size_t kWriteBuffer = 1u << 20;
constexpr size_t kSendChunk = 256u << 10;
constexpr int kListenBacklog = 1024;

// What the request log needs to know about the request this thread is serving.
struct RequestContext {
  bool active = false;
  std::chrono::steady_clock::time_point start;
  uint64_t bytesIn = 0;
  std::string detail;
  std::string action;  // the task endpoint's action, for the metrics
};
thread_local RequestContext tl_ctx;

void BeginRequest() {
  if (tl_ctx.active) return;
  tl_ctx = RequestContext{};
  tl_ctx.active = true;
  tl_ctx.start = std::chrono::steady_clock::now();
}

std::map<std::string, std::string> QueryOf(const httplib::Request& req) {
  std::map<std::string, std::string> q;
  // A repeated parameter is ambiguous: keep none of its values so the signature check fails.
  for (const auto& [k, v] : req.params) {
    if (q.count(k))
      q[k] = std::string();
    else
      q.emplace(k, v);
  }
  return q;
}

// Request-supplied text in a log line: control characters (a decoded %0A in a path, say)
// could forge lines, so they are shown as '?'; the length is bounded.
std::string Printable(const std::string& text, size_t max = 200) {
  std::string out = TruncateUtf8(ValidUtf8(text), max);
  for (auto& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return out;
}

// What a request counts as in the metrics: its action, or its route (never the raw path,
// whose values are the caller's).
std::string MetricsName(const httplib::Request& req) {
  const std::string& p = req.path;
  if (req.method == "POST" && p == "/api/task/gui") return tl_ctx.action.empty() ? "-" : tl_ctx.action;
  if (p.rfind("/storage/object/", 0) == 0) return req.method == "PUT" ? "storage_put" : "storage_get";
  if (p.rfind("/storage/form/", 0) == 0) return "storage_form";
  if (p == "/") return "probe";
  if (p == "/healthz" || p == "/readyz" || p == "/metrics") return p.substr(1);
  if (p == "/admin/faults") return "admin";
  return "other";
}

// A refused request's body (or what else the client sends after it) is never read as the next
// request: the connection ends with the answer.
void Refuse(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  if (!res.has_header("Connection")) res.set_header("Connection", "close");
  head_budget::CloseAfterResponse();
  // Unavailable for the moment: a client or balancer may try again after a second.
  if (status == 503) res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
  json body = {{"error", reason}};
  res.set_content(body.dump(), "application/json");
  tl_ctx.detail += (tl_ctx.detail.empty() ? "" : " ") + std::string("refused=\"") + Printable(reason) + "\"";
}

// The announced body length; a malformed one counts as too large.
uint64_t DeclaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return UINT64_MAX;
  return std::stoull(v);
}

bool IsLoopback(const std::string& addr) { return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1"; }

// Streams a body into a temporary file through MD5, in large writes.
class ObjectWriter {
 public:
  // With a whole-file digest to feed, the received bytes go in 1 MiB pieces to a helper thread
  // that feeds it and writes them, so that the shard's own digest (on the receiving thread) and
  // the file's run side by side instead of one after the other.
  ObjectWriter(int fd, std::string path, bool sync, ShardDigest* file)
      : fd_(fd), path_(std::move(path)), sync_(sync), file_(file) {
    buf_.reserve(kWriteBuffer);
    if (file_ != nullptr) {
      try {
        spare_.reserve(kWriteBuffer);
        helper_ = std::thread([this] { HelperLoop(); });
      } catch (const std::exception&) {
        // Inline on the receiving thread.
      }
    }
  }
  ~ObjectWriter() {
    StopHelper();
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  bool Write(const char* data, size_t n) {
    md5_.Update(data, n);
    count_ += n;
    while (n > 0) {
      size_t take = std::min(n, kWriteBuffer - buf_.size());
      buf_.insert(buf_.end(), data, data + take);
      data += take;
      n -= take;
      if (buf_.size() == kWriteBuffer && !HandOff()) return false;
    }
    return true;
  }
  // Flushes and closes; true when everything reached the file (and the file digest).
  bool Finish() {
    bool ok = WaitHelperIdle();
    StopHelper();
    if (ok && file_ != nullptr) file_->Update(buf_.data(), buf_.size());
    ok = ok && WriteAll(buf_);
    buf_.clear();
    if (ok && sync_) {
      ok = ::fsync(fd_) == 0;
      if (!ok) errno_ = errno;
    }
    if (::close(fd_) != 0) {
      if (ok) errno_ = errno;
      ok = false;
    }
    fd_ = -1;
    return ok && !failed_;
  }
  void Keep() { kept_ = true; }
  // Whether a write failed for want of space (the disk or the quota is full).
  bool NoSpace() const { return errno_ == ENOSPC || errno_ == EDQUOT; }
  uint64_t count() const { return count_; }
  std::string Digest() { return md5_.HexDigest(); }
  const std::string& path() const { return path_; }

 private:
  // A full buffer: to the helper (once it is done with the previous one), else fed and written here.
  bool HandOff() {
    if (!helper_.joinable()) {
      if (file_ != nullptr) file_->Update(buf_.data(), buf_.size());
      bool ok = WriteAll(buf_);
      buf_.clear();
      return ok;
    }
    if (!WaitHelperIdle()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      spare_.swap(buf_);
      pending_ = true;
    }
    cv_.notify_all();
    buf_.clear();
    return true;
  }
  // False once a write failed.
  bool WaitHelperIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !pending_; });
    return !failed_;
  }
  void StopHelper() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    helper_.join();
  }
  void HelperLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return pending_ || stop_; });
      if (!pending_) return;  // stopped with nothing left
      lock.unlock();
      file_->Update(spare_.data(), spare_.size());
      bool ok = WriteAll(spare_);
      spare_.clear();
      lock.lock();
      if (!ok) failed_ = true;
      pending_ = false;
      cv_.notify_all();
    }
  }
  bool WriteAll(const std::vector<char>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t w = ::write(fd_, b.data() + off, b.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Read once the writing thread is done (joined or handed back under the lock).
        errno_ = w < 0 ? errno : ENOSPC;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  }

  int fd_;
  std::string path_;
  bool sync_;
  ShardDigest* file_;  // the whole file's running digest, when this shard continues one
  bool kept_ = false;
  int errno_ = 0;  // of the write that failed
  uint64_t count_ = 0;
  std::vector<char> buf_;
  Md5 md5_;
  // The helper's piece and state (under mu_ while it is handed over).
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> spare_;
  bool pending_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::thread helper_;
};

std::string AddrOf(const sockaddr_storage& ss, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    port = -1;
  }
  return buf;
}

}  // namespace

bool ResetConnection(const std::string& remoteAddr, int remotePort, int localPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || fd < 0 || fd == ::dirfd(dir)) continue;
    struct stat sb {};
    if (::fstat(static_cast<int>(fd), &sb) != 0 || !S_ISSOCK(sb.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    int pport = -1, lport = -1;
    std::string paddr = AddrOf(peer, pport);
    AddrOf(local, lport);
    if (paddr == remoteAddr && pport == remotePort && lport == localPort) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  if (found < 0) return false;
  linger lg{1, 0};
  ::setsockopt(found, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;
  bool ok = ::dup2(devnull, found) >= 0;
  ::close(devnull);
  return ok;
}

HttpServer::HttpServer(Service& service, Faults& faults, const Options& options, RequestLog& log)
    : svc_(service), faults_(faults), opt_(options), log_(log), http_(std::make_unique<httplib::Server>()) {
  for (const auto& cidr : opt_.trustedProxies) {
    if (auto b = ParseCidr(cidr)) trustedProxies_.push_back(*b);
  }
  const size_t threads = static_cast<size_t>(opt_.threads);
  const size_t maxThreads = static_cast<size_t>(std::max(opt_.threads, opt_.maxThreads));
  http_->new_task_queue = [this, threads, maxThreads] {
    auto* pool = new WorkerPool(threads, maxThreads);
    std::lock_guard lock(workersMu_);
    workers_ = pool;
    return pool;
  };
  http_->set_read_timeout(30);
  http_->set_write_timeout(30);
  http_->set_keep_alive_timeout(5);
  // Clients keep one connection per transfer worker; the library's default of five requests per
  // connection would make them reconnect every few calls. Idle connections still close after 5 s.
  http_->set_keep_alive_max_count(1000);
  http_->set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
  // server bind the same port and silently take half of the connections.
  http_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd_ = sock;
  });
  const size_t objectLimit = static_cast<size_t>(opt_.LargestShardMiB()) * (1u << 20) + (2u << 20);
  http_->set_payload_max_length(std::max(kApiBodyLimit, objectLimit));
  Routes();
}

HttpServer::~HttpServer() = default;

Result<int> HttpServer::Bind(const std::string& host, int port) {
  int bound = port;
  if (port == 0)
    bound = http_->bind_to_any_port(host);
  else if (!http_->bind_to_port(host, port))
    bound = 0;
  if (bound <= 0) return Error("cannot listen on " + host + ":" + std::to_string(port));
  // Many clients connect at once (each request of the client is its own connection): the
  // library listens with a queue of 5 pending connections and the kernel drops the rest.
  if (listenFd_ >= 0) ::listen(listenFd_, kListenBacklog);
  head_budget::ServePort(bound);
  return bound;
}

bool HttpServer::Listen() {
  const bool served = http_->listen_after_bind();
  std::lock_guard lock(workersMu_);
  workers_ = nullptr;  // the library has deleted it
  return served;
}

std::string HttpServer::MetricsText() {
  std::string out = metrics_.Render();
  const DbPoolStats db = svc_.DatabasePool();
  out += PromMetric("vantor_db_connections_limit", "gauge", "Database connections this process may open.", db.limit);
  out += PromMetric("vantor_db_connections_open", "gauge", "Database connections open.", db.open);
  out += PromMetric("vantor_db_connections_in_use", "gauge", "Database connections leased to a request.", db.inUse);
  out += PromMetric("vantor_db_connection_waits_total", "counter",
                    "Requests that waited for a free database connection.", static_cast<double>(db.waits));
  out += PromMetric("vantor_store_errors_total", "counter", "Requests of the service to the object store that failed.",
                    static_cast<double>(svc_.StoreErrors()));
  WorkerStats w;
  {
    std::lock_guard lock(workersMu_);
    if (workers_) w = workers_->Stats();
  }
  out +=
      PromMetric("vantor_worker_threads", "gauge", "Request worker threads running.", static_cast<double>(w.threads));
  out += PromMetric("vantor_worker_threads_busy", "gauge", "Workers serving a connection (kept-alive ones included).",
                    static_cast<double>(w.busy));
  out += PromMetric("vantor_worker_threads_limit", "gauge", "The most worker threads (--max-threads).",
                    static_cast<double>(w.limit));
  out += PromMetric("vantor_connections_queued", "gauge", "Connections waiting for a worker.",
                    static_cast<double>(w.queued));
  return out;
}

void HttpServer::Stop() { http_->stop(); }

namespace {

// Runs before the library reads any body: only the routes that stream their body themselves
// may announce a large one.
httplib::Server::HandlerResponse CheckBodyLimits(const httplib::Request& req, httplib::Response& res) {
  head_budget::HeadDone();
  BeginRequest();
  const bool api = req.method == "POST" && req.path == "/api/task/gui";
  const bool upload = (req.method == "PUT" && req.path.rfind("/storage/object/", 0) == 0) ||
                      (req.method == "POST" && req.path.rfind("/storage/form/", 0) == 0);
  if (upload) return httplib::Server::HandlerResponse::Unhandled;
  const size_t limit = api ? kApiBodyLimit : kOtherBodyLimit;
  const bool chunked = req.has_header("Transfer-Encoding");
  if ((chunked && !api) || DeclaredLength(req) > limit) {
    const bool known =
        api ||
        (req.method == "GET" && (req.path == "/" || req.path == "/healthz" || req.path == "/readyz" ||
                                 req.path == "/metrics" || req.path.rfind("/storage/object/", 0) == 0)) ||
        req.path == "/admin/faults";
    res.set_header("Connection", "close");
    if (known)
      Refuse(res, 413, "request body too large");
    else
      Refuse(res, 404, "not found");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

// One line in the request log and the metrics for every request, answered or refused.
void HttpServer::LogRequest(const httplib::Request& req, const httplib::Response& res) {
  // A request refused before any handler ran has no context of its own.
  if (!tl_ctx.active) tl_ctx = RequestContext{};
  std::string took = "-";
  if (tl_ctx.start.time_since_epoch().count() != 0) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tl_ctx.start);
    char b[32];
    std::snprintf(b, sizeof b, "%.1fms", static_cast<double>(us.count()) / 1000.0);
    took = b;
  }
  std::string out =
      res.has_header("Content-Length") ? res.get_header_value("Content-Length") : std::to_string(res.body.size());
  std::string line = req.remote_addr + ":" + std::to_string(req.remote_port) + " " + Printable(req.method, 16) + " " +
                     Printable(req.path) + " " + std::to_string(res.status) + " in=" + std::to_string(tl_ctx.bytesIn) +
                     " out=" + out + " " + took;
  if (!tl_ctx.detail.empty()) line += " " + tl_ctx.detail;
  // Health checks come every second or two from each balancer: counted, not logged.
  const std::string what = MetricsName(req);
  if (what != "healthz" && what != "readyz" && what != "metrics") log_.Line(line);
  const double seconds = tl_ctx.start.time_since_epoch().count() != 0
                             ? std::chrono::duration<double>(std::chrono::steady_clock::now() - tl_ctx.start).count()
                             : 0.0;
  uint64_t sent = 0;
  std::from_chars(out.data(), out.data() + out.size(), sent);
  metrics_.Request(what, res.status, seconds, tl_ctx.bytesIn, sent);
  tl_ctx.active = false;
  head_budget::NextHead();
}

// Uploads announced with "Expect: 100-continue" are checked before their body is sent.
int HttpServer::CheckUploadAhead(const httplib::Request& req, httplib::Response& res) {
  head_budget::HeadDone();
  BeginRequest();
  UploadForm form;
  std::string prefix;
  if (req.method == "PUT" && req.path.rfind("/storage/object/", 0) == 0) {
    form = UploadForm::Raw;
    prefix = "/storage/object/";
  } else if (req.method == "POST" && req.path.rfind("/storage/form/", 0) == 0) {
    form = UploadForm::Multipart;
    prefix = "/storage/form/";
  } else {
    return 100;
  }
  UploadTicket t;
  if (auto refusal = svc_.CheckUpload(form, req.path.substr(prefix.size()), QueryOf(req), t)) {
    Refuse(res, refusal->status, refusal->reason);
    return refusal->status;
  }
  return 100;
}

// The task endpoint: the envelope in, the reply's envelope out.
void HttpServer::ServeApi(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  ApiHeaders h;
  // Header bytes are whatever the caller sent: repaired here, so that no later step (JSON
  // replies, the log) meets invalid UTF-8.
  h.contentType = ValidUtf8(req.get_header_value("Content-Type"));
  h.source = ValidUtf8(req.get_header_value("vt-source"));
  h.version = ValidUtf8(req.get_header_value("vt-version"));
  h.username = ValidUtf8(req.get_header_value("vt-username"));
  h.sign = ValidUtf8(req.get_header_value("vt-sign"));
  h.authorization = ValidUtf8(req.get_header_value("Authorization"));
  // Behind trusted balancers the client is named by X-Forwarded-For (every such header).
  std::string forwarded;
  for (size_t i = 0, n = req.get_header_value_count("X-Forwarded-For"); i < n; ++i) {
    forwarded += (forwarded.empty() ? "" : ",") + req.get_header_value("X-Forwarded-For", i);
  }
  h.remoteAddr = ClientAddress(req.remote_addr, forwarded, trustedProxies_);
  // Callers without a valid token can only sign in, whose payload is small.
  const size_t limit = svc_.HeadersAuthorised(h) ? kApiBodyLimit : kAnonymousBodyLimit;
  std::string body;
  bool tooLarge = false;
  reader([&](const char* d, size_t n) {
    tl_ctx.bytesIn += n;
    if (body.size() + n > limit) {
      tooLarge = true;
      return false;
    }
    body.append(d, n);
    return true;
  });
  ApiReply reply;
  if (tooLarge) {
    reply.code = kCodeBadRequest;
    reply.message = "请求体过大";
    res.set_header("Connection", "close");
    head_budget::CloseAfterResponse();
  } else {
    reply = svc_.HandleEnvelope(body, h);
  }
  tl_ctx.action = reply.action;
  ojson env;
  env["code"] = reply.code;
  env["message"] = reply.code == kCodeOk ? "success" : reply.message;
  env["data"] = reply.code == kCodeOk ? reply.data : std::string();
  res.status = (reply.code >= 400 && reply.code <= 599) ? reply.code : 200;
  if (reply.code == kCodeUnavailable) res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
  constexpr auto kReplace = json::error_handler_t::replace;
  res.set_content(env.dump(-1, ' ', false, kReplace), "application/json");
  std::string detail = "action=" + (reply.action.empty() ? std::string("-") : Printable(reply.action, 64));
  if (!reply.username.empty()) detail += " user=" + json(reply.username).dump(-1, ' ', false, kReplace);
  detail += " code=" + std::to_string(reply.code);
  if (!reply.note.empty()) detail += " " + reply.note;
  if (reply.code != kCodeOk) detail += " message=" + json(reply.message).dump(-1, ' ', false, kReplace);
  if (!reply.error.empty()) detail += " error=" + json(reply.error).dump(-1, ' ', false, kReplace);
  tl_ctx.detail = detail;
}

namespace {

// A refused body is still read (up to `limit`) so that the client sees the answer rather than a
// reset connection.
void DrainRefusedBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                      uint64_t limit) {
  uint64_t seen = 0;
  auto sink = [&](const char*, size_t n) {
    tl_ctx.bytesIn += n;
    seen += n;
    return seen <= limit;
  };
  // The library offers the multipart reader only for multipart bodies.
  bool ok = req.is_multipart_form_data() ? reader([](const httplib::MultipartFormData&) { return true; }, sink)
                                         : reader(sink);
  if (!ok) {
    res.set_header("Connection", "close");
    head_budget::CloseAfterResponse();
  }
}

// Why the `number`th part of an upload form is not the one it may hold: the file field, named by
// the object's sign ("" when it is).
std::string FormPartProblem(const httplib::MultipartFormData& part, int number, const std::string& sign) {
  if (number > 1) return "the form must hold exactly one part";
  if (part.name != kUploadFileField) return "the file part must be named " + std::string(kUploadFileField);
  if (part.filename != sign) return "the file part's file name must be the object's sign";
  return "";
}

}  // namespace

// What an upload must pass before its body is taken: the fault switches, the signed ticket, room
// in the store and the announced length. A refusal is answered here (after `drain`).
std::optional<UploadTicket> HttpServer::AdmitUpload(UploadForm form, const std::string& sign,
                                                    const httplib::Request& req, httplib::Response& res,
                                                    const std::function<void()>& drain) {
  auto refuse = [&](int status, const std::string& reason) -> std::optional<UploadTicket> {
    drain();
    Refuse(res, status, reason);
    return std::nullopt;
  };
  if (int d = faults_.TakeDelayMs()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  if (int st = faults_.TakeStorageStatus(StorageOp::Upload)) return refuse(st, "fault switch");
  UploadTicket t;
  if (auto refusal = svc_.CheckUpload(form, sign, QueryOf(req), t)) return refuse(refusal->status, refusal->reason);
  if (svc_.StoreFull()) return refuse(kCodeInsufficientStorage, kStorageFullMessage);
  if (form == UploadForm::Raw && req.has_header("Content-Length") &&
      req.get_header_value("Content-Length") != std::to_string(t.size)) {
    return refuse(400, "Content-Length differs from the signed size");
  }
  return t;
}

// Shared by both upload forms: faults, the signed ticket, then the body into a temporary
// file through MD5; only a body of the signed size and digest is moved into place.
void HttpServer::ServeUpload(UploadForm form, const std::string& prefix, const httplib::Request& req,
                             httplib::Response& res, const httplib::ContentReader& reader) {
  const std::string sign = req.path.substr(prefix.size());
  tl_ctx.detail = "object=" + Printable(sign, 40) + (form == UploadForm::Raw ? " form=raw" : " form=multipart");
  // What a refused body may be read to: a shard's most and a little for the form around it.
  const uint64_t drainLimit = static_cast<uint64_t>(opt_.LargestShardMiB()) * (1u << 20) + (2u << 20);
  auto drain = [&] { DrainRefusedBody(req, res, reader, drainLimit); };
  std::optional<UploadTicket> admitted = AdmitUpload(form, sign, req, res, drain);
  if (!admitted) return;
  const UploadTicket& t = *admitted;
  auto tmp = svc_.CreateTempFile();
  if (!tmp) {
    drain();
    return Refuse(res, 500, "storage unavailable");
  }
  auto fileDigest = svc_.TakeShardDigest(t);
  ObjectWriter w(tmp->first, tmp->second, opt_.fsync, fileDigest.get());
  const bool reset = faults_.TakeResetMidBody(StorageOp::Upload);
  const uint64_t size = static_cast<uint64_t>(t.size);
  bool resetDone = false, tooLong = false, writeFailed = false;
  std::string formError;
  int parts = 0;
  bool inFile = false;

  auto receive = [&](const char* d, size_t n) {
    tl_ctx.bytesIn += n;
    if (form == UploadForm::Multipart && !inFile) return tl_ctx.bytesIn <= drainLimit;
    if (reset && w.count() + n >= size / 2) {
      resetDone = ResetConnection(req.remote_addr, req.remote_port, req.local_port);
      return false;
    }
    if (w.count() + n > size) {
      tooLong = true;
      return tl_ctx.bytesIn <= drainLimit;
    }
    if (!w.Write(d, n)) {
      writeFailed = true;
      return false;
    }
    return true;
  };
  bool ok;
  if (form == UploadForm::Multipart) {
    if (!req.is_multipart_form_data()) {
      drain();
      return Refuse(res, 400, "expected a multipart/form-data body");
    }
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          formError = FormPartProblem(part, ++parts, sign);
          inFile = formError.empty();
          return true;
        },
        receive);
    if (ok && parts == 0) formError = "the form holds no file part";
  } else {
    ok = reader(receive);
  }
  if (resetDone || (reset && !ok)) {
    tl_ctx.detail += " fault=reset";
    res.set_header("Connection", "close");
    return Refuse(res, 400, "connection reset by fault switch");
  }
  if (writeFailed && w.NoSpace()) return Refuse(res, kCodeInsufficientStorage, kStorageFullMessage);
  if (writeFailed) return Refuse(res, 500, "storage write failed");
  if (!ok) {
    res.set_header("Connection", "close");
    return Refuse(res, 400, "body could not be read");
  }
  if (!formError.empty()) return Refuse(res, 400, formError);
  if (tooLong || w.count() != size) return Refuse(res, 400, "body size differs from the signed size");
  if (w.Digest() != t.sign) return Refuse(res, 400, "body MD5 differs from the object's sign");
  if (!w.Finish()) {
    if (w.NoSpace()) return Refuse(res, kCodeInsufficientStorage, kStorageFullMessage);
    return Refuse(res, 500, "storage write failed");
  }
  if (auto st = svc_.CommitObject(t, w.path(), std::move(fileDigest)); !st) {
    return Refuse(res, 500, "storage commit failed");
  }
  w.Keep();
  res.status = 200;
  res.set_content(json{{"sign", t.sign}, {"size", t.size}}.dump(), "application/json");
}

// An object's bytes for a signed download URL.
void HttpServer::ServeObject(const httplib::Request& req, httplib::Response& res) {
  const std::string sign = req.path.substr(std::strlen("/storage/object/"));
  tl_ctx.detail = "object=" + Printable(sign, 40);
  if (int d = faults_.TakeDelayMs()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  if (int st = faults_.TakeStorageStatus(StorageOp::Download)) return Refuse(res, st, "fault switch");
  DownloadTicket t;
  if (auto refusal = svc_.CheckDownload(sign, QueryOf(req), req.get_header_value("Authorization"), t)) {
    return Refuse(res, refusal->status, refusal->reason);
  }
  int fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sb {};
  if (fd < 0 || ::fstat(fd, &sb) != 0 || sb.st_size != t.size) {
    if (fd >= 0) ::close(fd);
    return Refuse(res, 404, "no such object");
  }
  struct Source {
    int fd = -1;
    std::vector<char> buf;
    ~Source() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto src = std::make_shared<Source>();
  src->fd = fd;
  src->buf.resize(kSendChunk);
  const size_t size = static_cast<size_t>(t.size);
  const size_t half = size / 2;
  const bool corrupt = faults_.TakeCorruptDownload();
  const bool reset = faults_.TakeResetMidBody(StorageOp::Download);
  if (corrupt) tl_ctx.detail += " fault=corrupt";
  if (reset) tl_ctx.detail += " fault=reset";
  const std::string raddr = req.remote_addr;
  const int rport = req.remote_port, lport = req.local_port;
  res.set_content_provider(
      size, "application/octet-stream",
      [src, size, half, corrupt, reset, raddr, rport, lport](size_t offset, size_t length, httplib::DataSink& sink) {
        if (reset && offset >= half) {
          ResetConnection(raddr, rport, lport);
          return false;
        }
        size_t want = std::min({length, src->buf.size(), size - offset});
        if (reset) want = std::min(want, half - offset);
        ssize_t n;
        do {
          n = ::pread(src->fd, src->buf.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        if (corrupt && half >= offset && half < offset + static_cast<size_t>(n)) src->buf[half - offset] ^= 0x5a;
        return sink.write(src->buf.data(), static_cast<size_t>(n));
      });
}

// The fault switch endpoint answers only when enabled, to loopback callers with its token.
bool HttpServer::AdminAllowed(const httplib::Request& req, httplib::Response& res) {
  if (!opt_.admin) {
    Refuse(res, 404, "not found");
    return false;
  }
  if (!IsLoopback(req.remote_addr)) {
    Refuse(res, 403, "the admin endpoint answers loopback clients only");
    return false;
  }
  // A page in a browser on this machine can reach loopback too: a token is always required,
  // and changes come only as JSON (which a form post cannot send without a preflight).
  if (opt_.adminToken.empty() || !ConstantTimeEqual(req.get_header_value("X-Vt-Admin-Token"), opt_.adminToken)) {
    Refuse(res, 403, "admin token required");
    return false;
  }
  if (req.method == "POST") {
    const std::string ct = req.get_header_value("Content-Type");
    if (ct.substr(0, ct.find(';')) != "application/json") {
      Refuse(res, 415, "Content-Type must be application/json");
      return false;
    }
  }
  return true;
}

void HttpServer::Routes() {
  auto& s = *http_;
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) { LogRequest(req, res); });
  s.set_pre_routing_handler(CheckBodyLimits);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Refuse(res, 500, "internal error: " + what);
  });

  s.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return CheckUploadAhead(req, res); });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("vantor-server 1.0.0\n", "text/plain; charset=utf-8");
  });
  // Alive: the process accepts and serves requests (nothing else is asked).
  s.Get("/healthz",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain; charset=utf-8"); });
  // Ready: the database and the store answer and the store has room; a balancer sends requests
  // elsewhere while this says 503.
  s.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    const auto r = svc_.CheckReadiness();
    if (r.ready) return res.set_content("ready\n", "text/plain; charset=utf-8");
    res.status = 503;
    res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
    res.set_content("not ready: " + r.reason + "\n", "text/plain; charset=utf-8");
    tl_ctx.detail = "not ready: " + Printable(r.reason);
  });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(), "text/plain; version=0.0.4; charset=utf-8");
  });

  s.Post("/api/task/gui", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { ServeApi(req, res, reader); });
  s.Put(R"(/storage/object/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
          ServeUpload(UploadForm::Raw, "/storage/object/", req, res, reader);
        });
  s.Post(R"(/storage/form/([^/]+))",
         [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
           ServeUpload(UploadForm::Multipart, "/storage/form/", req, res, reader);
         });
  s.Get(R"(/storage/object/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) { ServeObject(req, res); });
  s.Get("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
    if (!AdminAllowed(req, res)) return;
    res.set_content(faults_.State().dump(), "application/json");
  });
  s.Post("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
    tl_ctx.bytesIn = req.body.size();
    if (!AdminAllowed(req, res)) return;
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return Refuse(res, 400, "the body must be JSON");
    if (auto st = faults_.Apply(j); !st) return Refuse(res, 400, st.message());
    tl_ctx.detail = "faults=" + j.dump();
    res.set_content(faults_.State().dump(), "application/json");
  });

  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      json body = {{"error", res.status == 404 ? "not found" : "request refused"}};
      res.set_content(body.dump(), "application/json");
    }
  });
}

}  // namespace vt::server
