/*
 * Puts the service behind an HTTP server: it binds and listens, routes requests to the task,
 * storage, health, metrics and admin handlers, and records each outcome. The constructor sets
 * limits and routes, then Bind must succeed before Listen, which blocks until Stop. While a
 * request runs, its handlers leave byte counts and log details in the thread's CurrentRequest();
 * the logger, called once the response is written, turns them into a log line and metrics and
 * readies the connection for the next head. The worker pool belongs to the library, and workers_
 * only borrows it under workersMu_.
 */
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
#include "server/http/request_context.h"
#include "server/http/worker_pool.h"
#include "utils/md5.h"

namespace vt::server {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The kernel caps this at its own limit, net.core.somaxconn.
constexpr int kListenBacklog = 1024;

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

// Finds the connection's descriptor by walking the process's open files and comparing socket
// addresses, then closes it so that the peer sees a reset instead of an orderly end. False means
// that no socket matched or that the descriptor could not be replaced.
bool ResetConnection(const std::string& remoteAddr, int remotePort, int localPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this walk itself has
    // open.
    if (!end || *end != '\0' || fd < 0 || fd == ::dirfd(dir)) continue;
    struct stat sb {};
    if (::fstat(static_cast<int>(fd), &sb) != 0 || !S_ISSOCK(sb.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    // Fails for listening and unconnected sockets, which have no peer, and so passes over them.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    int pport = -1, lport = -1;
    std::string paddr = AddrOf(peer, pport);
    AddrOf(local, lport);
    // The local port tells the two ends of a loopback connection apart when both are in this
    // process: with the server on 8080 and a client on 50000, the client's end has peer port 8080
    // and local port 50000, so it does not match.
    if (paddr == remoteAddr && pport == remotePort && lport == localPort) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  if (found < 0) return false;
  // Lingering for zero seconds makes the close drop unsent data and send RST instead of FIN. It
  // must be set before dup2 below, which does the closing.
  linger lg{1, 0};
  ::setsockopt(found, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // dup2 closes the socket but keeps its number in use, now for /dev/null. A plain close would
  // free the number for another thread's new file, which the library's own later close would then
  // hit.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;
  bool ok = ::dup2(devnull, found) >= 0;
  ::close(devnull);
  return ok;
}

// No socket is opened here; that waits for Bind. A proxy range that ParseCidr does not accept is
// left out of the list, and the server starts without it.
HttpServer::HttpServer(Service& service, Faults& faults, const Options& options, RequestLog& log)
    : svc_(service), faults_(faults), opt_(options), log_(log), http_(std::make_unique<httplib::Server>()) {
  for (const auto& cidr : opt_.trustedProxies) {
    if (auto b = ParseCidr(cidr)) trustedProxies_.push_back(*b);
  }
  const size_t threads = static_cast<size_t>(opt_.threads);
  // The upper bound never falls below the base count: threads 16 with maxThreads 8 gives 16.
  const size_t maxThreads = static_cast<size_t>(std::max(opt_.threads, opt_.maxThreads));
  // The library calls this when it starts listening and deletes the pool when it is done, so
  // workers_ must not be deleted here. The lock is needed because MetricsText reads the pointer
  // from other threads.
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
    // Kept so that Bind can call listen() on the same socket again with a longer queue.
    listenFd_ = sock;
  });
  // The library has one body limit for all routes, so it gets the larger of the two: with a
  // largest shard of 64 MiB, objectLimit is 66 MiB. ServeApi applies its own narrower limits while
  // reading.
  const size_t objectLimit = static_cast<size_t>(opt_.LargestShardMiB()) * (1u << 20) + (2u << 20);
  http_->set_payload_max_length(std::max(kApiBodyLimit, objectLimit));
  Routes();
}

HttpServer::~HttpServer() = default;

// Returns the port really bound, which matters for port 0, where the system picks one. The two
// library calls report failure differently (a negative port, or false), and the test for `bound <=
// 0` covers both.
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
  // Must come before Listen: until the port is known here, BudgetedRecv takes no connection for
  // one of the service's and counts no head bytes.
  head_budget::ServePort(bound);
  return bound;
}

// Blocks the calling thread until Stop is called or listening fails, so Stop has to come from
// another thread. Bind must have succeeded first.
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
  // Without a running pool (before Listen or after it) these stay at the defaults of WorkerStats.
  // The lock covers only the copying of the numbers, not the formatting of the text.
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

// One line in the request log and the metrics for every request, answered or refused.
void HttpServer::LogRequest(const httplib::Request& req, const httplib::Response& res) {
  // A request refused before any handler ran has no context of its own.
  if (!CurrentRequest().active) CurrentRequest() = RequestContext{};
  // The dash stays for a request refused before its start time was set; a start of zero since the
  // epoch means just that, and the metrics then get 0 seconds.
  std::string took = "-";
  if (CurrentRequest().start.time_since_epoch().count() != 0) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                    CurrentRequest().start);
    char b[32];
    std::snprintf(b, sizeof b, "%.1fms", static_cast<double>(us.count()) / 1000.0);
    took = b;
  }
  // Prefers the announced length, as res.body may not hold what was sent. The text is parsed back
  // into a number for the metrics below, and stays 0 there if it does not start with digits.
  std::string out =
      res.has_header("Content-Length") ? res.get_header_value("Content-Length") : std::to_string(res.body.size());
  std::string line = req.remote_addr + ":" + std::to_string(req.remote_port) + " " + Printable(req.method, 16) + " " +
                     Printable(req.path) + " " + std::to_string(res.status) +
                     " in=" + std::to_string(CurrentRequest().bytesIn) + " out=" + out + " " + took;
  if (!CurrentRequest().detail.empty()) line += " " + CurrentRequest().detail;
  // Health checks come every second or two from each balancer: counted, not logged.
  const std::string what = MetricsName(req);
  if (what != "healthz" && what != "readyz" && what != "metrics") log_.Line(line);
  const double seconds =
      CurrentRequest().start.time_since_epoch().count() != 0
          ? std::chrono::duration<double>(std::chrono::steady_clock::now() - CurrentRequest().start).count()
          : 0.0;
  uint64_t sent = 0;
  std::from_chars(out.data(), out.data() + out.size(), sent);
  metrics_.Request(what, res.status, seconds, CurrentRequest().bytesIn, sent);
  // Clearing the flag makes a later request that is refused before any handler start from a fresh
  // context instead of reporting this one's bytes and detail. NextHead comes last because, after
  // CloseAfterResponse, it ends the connection, which may take up to two seconds of draining; the
  // time logged above does not include that.
  CurrentRequest().active = false;
  head_budget::NextHead();
}

// Uploads announced with "Expect: 100-continue" are checked before their body is sent.
int HttpServer::CheckUploadAhead(const httplib::Request& req, httplib::Response& res) {
  // The head is complete at this point, so the body that may follow must not count against the
  // head budget. Returning 100 tells the library to ask for the body; another status is sent as
  // the final answer and the body is not requested.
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
    // Other requests are let through unchecked here and are judged by their own handlers.
    return 100;
  }
  UploadTicket t;
  // Only what follows the prefix is passed on: "/storage/object/abc" gives "abc".
  if (auto refusal = svc_.CheckUpload(form, req.path.substr(prefix.size()), QueryOf(req), t)) {
    Refuse(res, refusal->status, refusal->reason);
    return refusal->status;
  }
  return 100;
}

// The task endpoint: the envelope in, the reply's envelope out.
void HttpServer::ServeApi(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  // The order matters: the headers are read first, since they decide how much body is accepted,
  // and only then is the body pulled in through `reader`. A handler that buffered the body first
  // could not hold anonymous callers to their smaller limit.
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
  // Repeated headers are joined in the order received, so "a" and "b, c" become "a,b, c", the same
  // list that one header would have carried.
  for (size_t i = 0, n = req.get_header_value_count("X-Forwarded-For"); i < n; ++i) {
    forwarded += (forwarded.empty() ? "" : ",") + req.get_header_value("X-Forwarded-For", i);
  }
  h.remoteAddr = ClientAddress(req.remote_addr, forwarded, trustedProxies_);
  // Callers without a valid token can only sign in, whose payload is small.
  const size_t limit = svc_.HeadersAuthorised(h) ? kApiBodyLimit : kAnonymousBodyLimit;
  // The size is tested before a piece is appended, so `body` never grows past the limit, while a
  // body of exactly the limit is accepted. Returning false stops the reading; bytesIn still
  // includes the piece that went over.
  std::string body;
  bool tooLarge = false;
  reader([&](const char* d, size_t n) {
    CurrentRequest().bytesIn += n;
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
    // The rest of the refused body is still on its way and would otherwise be read as the next
    // request. The header only tells the client; this call sets the mark on which NextHead ends
    // the connection after the answer.
    head_budget::CloseAfterResponse();
  } else {
    reply = svc_.HandleEnvelope(body, h);
  }
  CurrentRequest().action = reply.action;
  // The ordered type keeps code, message and data in this order; plain json would sort the keys.
  ojson env;
  env["code"] = reply.code;
  env["message"] = reply.code == kCodeOk ? "success" : reply.message;
  env["data"] = reply.code == kCodeOk ? reply.data : std::string();
  // Codes that are HTTP errors become the status too, so 503 is sent as 503. A code outside 400 to
  // 599 goes out with status 200, and the caller has to read it from the envelope.
  res.status = (reply.code >= 400 && reply.code <= 599) ? reply.code : 200;
  if (reply.code == kCodeUnavailable) res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
  // By default dump() throws on invalid UTF-8; this mode writes the replacement character instead,
  // so a stray byte in a message cannot turn the reply or the log line into an exception.
  constexpr auto kReplace = json::error_handler_t::replace;
  res.set_content(env.dump(-1, ' ', false, kReplace), "application/json");
  std::string detail = "action=" + (reply.action.empty() ? std::string("-") : Printable(reply.action, 64));
  // Written as a JSON string, so quotes and line breaks in the name are escaped and the entry
  // stays on one line.
  if (!reply.username.empty()) detail += " user=" + json(reply.username).dump(-1, ' ', false, kReplace);
  detail += " code=" + std::to_string(reply.code);
  if (!reply.note.empty()) detail += " " + reply.note;
  if (reply.code != kCodeOk) detail += " message=" + json(reply.message).dump(-1, ' ', false, kReplace);
  if (!reply.error.empty()) detail += " error=" + json(reply.error).dump(-1, ' ', false, kReplace);
  CurrentRequest().detail = detail;
}

// The fault switch endpoint answers only when enabled, to loopback callers with its token.
bool HttpServer::AdminAllowed(const httplib::Request& req, httplib::Response& res) {
  // Each test that fails writes its own refusal, so a handler that gets false must return without
  // touching the response. While the endpoint is off it answers 404 like an unknown path. An empty
  // configured token refuses everyone instead of matching an empty header.
  if (!opt_.admin) {
    Refuse(res, 404, "not found");
    return false;
  }
  // Looks at the socket's peer, not at X-Forwarded-For, which the caller could fill in freely.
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
    // Parameters are cut off, so "application/json; charset=utf-8" passes. Without a semicolon
    // find() gives npos and the whole value is compared, with case.
    if (ct.substr(0, ct.find(';')) != "application/json") {
      Refuse(res, 415, "Content-Type must be application/json");
      return false;
    }
  }
  return true;
}

// Handlers that take a ContentReader pull the body in themselves, piece by piece; for the others
// the library has read it into req.body before they run.
void HttpServer::Routes() {
  auto& s = *http_;
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) { LogRequest(req, res); });
  s.set_pre_routing_handler(CheckBodyLimits);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    // Rethrowing is the only way to get at the text behind an exception_ptr. Something thrown that
    // is not a std::exception keeps "unknown".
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
    CurrentRequest().detail = "not ready: " + Printable(r.reason);
  });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(), "text/plain; version=0.0.4; charset=utf-8");
  });

  s.Post("/api/task/gui", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { ServeApi(req, res, reader); });
  // The pattern takes exactly one path segment, so a name with a further slash matches no route
  // and ends as 404.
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
    CurrentRequest().bytesIn = req.body.size();
    if (!AdminAllowed(req, res)) return;
    // With exceptions off, a parse failure comes back as a discarded value, which lets bad input
    // be answered with 400 instead of reaching the exception handler as a 500.
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return Refuse(res, 400, "the body must be JSON");
    if (auto st = faults_.Apply(j); !st) return Refuse(res, 400, st.message());
    CurrentRequest().detail = "faults=" + j.dump();
    res.set_content(faults_.State().dump(), "application/json");
  });

  // Runs for error statuses, including those set by Refuse or a handler, so it fills in a body
  // only where there is none and leaves the more exact reasons alone.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      json body = {{"error", res.status == 404 ? "not found" : "request refused"}};
      res.set_content(body.dump(), "application/json");
    }
  });
}

}  // namespace vt::server
