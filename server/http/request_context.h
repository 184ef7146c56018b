// What the HTTP front knows of the request this thread serves, and the small rules every route
// shares: bounded bodies, refusals that end the connection, request text fit for a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <httplib.h>

namespace vt::server {

// Bodies are bounded before any work: the task endpoint reads a few KiB for callers without a
// valid token (sign-in) and a full task list for signed-in callers; the storage upload routes
// stream to disk within the signed size; every other route takes only a small body.
inline constexpr size_t kApiBodyLimit = 16u << 20;
inline constexpr size_t kAnonymousBodyLimit = 8u << 10;
inline constexpr size_t kOtherBodyLimit = 64u << 10;

// What the request log needs to know about the request this thread is serving.
struct RequestContext {
  bool active = false;
  std::chrono::steady_clock::time_point start;
  uint64_t bytesIn = 0;
  std::string detail;
  std::string action;  // the task endpoint's action, for the metrics
};
// The request this thread serves (the library serves each on one thread from head to log line).
RequestContext& CurrentRequest();

// Starts the context of a new request, unless one is already running on this thread.
void BeginRequest();

// The query's parameters; a repeated one has an empty value.
std::map<std::string, std::string> QueryOf(const httplib::Request& req);

// Request-supplied text in a log line: control characters (a decoded %0A in a path, say)
// could forge lines, so they are shown as '?'; the length is bounded.
std::string Printable(const std::string& text, size_t max = 200);

// What a request counts as in the metrics: its action, or its route (never the raw path,
// whose values are the caller's).
std::string MetricsName(const httplib::Request& req);

// A refused request's body (or what else the client sends after it) is never read as the next
// request: the connection ends with the answer.
void Refuse(httplib::Response& res, int status, const std::string& reason);

// The announced body length; a malformed one counts as too large.
uint64_t DeclaredLength(const httplib::Request& req);

bool IsLoopback(const std::string& addr);

// Runs before the library reads any body: only the routes that stream their body themselves
// may announce a large one.
httplib::Server::HandlerResponse CheckBodyLimits(const httplib::Request& req, httplib::Response& res);

}  // namespace vt::server
