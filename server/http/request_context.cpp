/*
 * Keeps one request record per thread and refuses oversized bodies before a route runs.
 * CheckBodyLimits opens the record through BeginRequest; from then on MetricsName, Refuse and the
 * storage routes reach it with CurrentRequest instead of passing it along. Refuse sets the answer
 * and its log detail together, so a refusal also shows up in the record.
 */
#include "server/http/request_context.h"

#include <nlohmann/json.hpp>

#include "server/actions/service.h"
#include "server/common/text.h"
#include "server/http/head_budget.h"

namespace vt::server {

using nlohmann::json;

RequestContext& CurrentRequest() {
  thread_local RequestContext current;
  return current;
}

void BeginRequest() {
  // While active is set a second call changes nothing, so detail and bytesIn gathered so far
  // survive; otherwise nothing of the thread's previous request is carried over.
  if (CurrentRequest().active) return;
  CurrentRequest() = RequestContext{};
  CurrentRequest().active = true;
  CurrentRequest().start = std::chrono::steady_clock::now();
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

std::string Printable(const std::string& text, size_t max) {
  std::string out = TruncateUtf8(ValidUtf8(text), max);
  for (auto& ch : out) {
    // Without the cast, bytes of 0x80 and up would be negative where char is signed, and
    // multi-byte UTF-8 would turn into '?'.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return out;
}

std::string MetricsName(const httplib::Request& req) {
  const std::string& p = req.path;
  if (req.method == "POST" && p == "/api/task/gui")
    return CurrentRequest().action.empty() ? "-" : CurrentRequest().action;
  if (p.rfind("/storage/object/", 0) == 0) return req.method == "PUT" ? "storage_put" : "storage_get";
  if (p.rfind("/storage/form/", 0) == 0) return "storage_form";
  if (p == "/") return "probe";
  if (p == "/healthz" || p == "/readyz" || p == "/metrics") return p.substr(1);
  if (p == "/admin/faults") return "admin";
  return "other";
}

void Refuse(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  // httplib's set_header adds a second header rather than replacing one, so a Connection header
  // set by the caller is left alone.
  if (!res.has_header("Connection")) res.set_header("Connection", "close");
  head_budget::CloseAfterResponse();
  // Unavailable for the moment: a client or balancer may try again after a second.
  if (status == 503) res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
  json body = {{"error", reason}};
  res.set_content(body.dump(), "application/json");
  CurrentRequest().detail +=
      (CurrentRequest().detail.empty() ? "" : " ") + std::string("refused=\"") + Printable(reason) + "\"";
}

uint64_t DeclaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  const std::string v = req.get_header_value("Content-Length");
  // Eighteen digits stay below 10^18, so stoull cannot overflow; a longer or non-digit value
  // becomes UINT64_MAX, which exceeds each limit.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return UINT64_MAX;
  return std::stoull(v);
}

bool IsLoopback(const std::string& addr) { return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1"; }

httplib::Server::HandlerResponse CheckBodyLimits(const httplib::Request& req, httplib::Response& res) {
  head_budget::HeadDone();
  BeginRequest();
  const bool api = req.method == "POST" && req.path == "/api/task/gui";
  const bool upload = (req.method == "PUT" && req.path.rfind("/storage/object/", 0) == 0) ||
                      (req.method == "POST" && req.path.rfind("/storage/form/", 0) == 0);
  // Uploads have no limit here: AdmitUpload and ServeUpload hold them to the ticket's size.
  if (upload) return httplib::Server::HandlerResponse::Unhandled;
  const size_t limit = api ? kApiBodyLimit : kOtherBodyLimit;
  const bool chunked = req.has_header("Transfer-Encoding");
  // A chunked body announces no length to compare, so only the task endpoint may send one. For
  // example, 65537 bytes announced for /healthz give 413 and for an unknown path 404, while 65536
  // pass.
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

}  // namespace vt::server
