// What every HTTP exchange of the client shares: libcurl set-up, the product token, the
// protocol restriction, and transport errors worded so that the retry rule can read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "utils/result.h"

namespace vt::http {

// curl_global_init exactly once per process (thread-safe).
void GlobalInit();

// libcurl's own product token, e.g. "libcurl/7.88.1".
std::string LibraryToken();
// "vt-gui/1.0.0 " followed by the library's product token.
std::string ClientUserAgent();

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A fresh easy handle, restricted to http and https, redirects included.
CurlPtr NewHandle();
void RestrictToHttp(CURL* h);

// The sockets a handle has open, kept by its open/close callbacks for as long as the handle lives:
// libcurl keeps a connection's close callback with the connection, which outlives the request
// that opened it when the handle is reused. `serial` counts the sockets opened so far.
struct SocketBook {
  std::vector<std::pair<curl_socket_t, uint64_t>> open;  // socket, its serial
  uint64_t serial = 0;
  // This request may not connect to loopback or link-local addresses (a redirect of a remote
  // storage); reset with every request.
  bool refuseLocal = false;
  bool refusedLocal = false;  // a connection was refused so
};

struct HandleSlot;

// Keeps one easy handle for the calling thread while it lives (a transfer worker): every request
// the thread makes meanwhile (service calls, storage requests) reuses the handle with its open
// connections, DNS cache and TLS sessions. The handle and its connections are closed when the
// outermost scope of the thread ends. Without a scope each request gets a handle of its own.
class ReuseScope {
 public:
  ReuseScope();
  ~ReuseScope();
  ReuseScope(const ReuseScope&) = delete;
  ReuseScope& operator=(const ReuseScope&) = delete;
};

// A handle for one request, on the thread that takes it (never to be handed to another thread):
// the thread's kept handle when a ReuseScope is open and the handle is not lent already (a request
// made from within another's callback), else a fresh one closed with the lease. The handle is
// reset to libcurl's defaults when it is lent and again when it is given back, so that no option,
// header list, body, callback or data pointer of one request reaches the next; then restricted
// to http and https, with signals off and the socket book's callbacks installed.
class HandleLease {
 public:
  HandleLease();
  ~HandleLease();
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* get() const;
  explicit operator bool() const { return get() != nullptr; }
  SocketBook& sockets();
  // Whether this lease holds the thread's kept handle (tests).
  bool kept() const { return own_ == nullptr; }

 private:
  HandleSlot* slot_ = nullptr;
  std::unique_ptr<HandleSlot> own_;
};

// A URL's parts as libcurl reads it: the scheme in lower case, the host as written (an IPv6
// address in brackets), the port or the scheme's default. `parsed` false: libcurl refused the URL.
struct UrlParts {
  bool parsed = false;
  std::string scheme;
  std::string host;
  std::string port;
};
UrlParts SplitUrl(const std::string& url);

// True when the URL's scheme is http or https (case-insensitive) and it has a host.
bool IsHttpUrl(const std::string& url);

// The URL's host name as libcurl parses it (IPv6 without brackets); empty when unparsable.
std::string UrlHost(const std::string& url);
// "localhost" (any case, optionally with a trailing dot), 127.0.0.0/8 and ::1.
bool IsLoopbackHost(const std::string& host);

// Proxies as taken from the environment (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY, read by
// libcurl itself), except that a loopback host is always reached directly, as the usual
// environment-proxy rule of HTTP clients says.
void UseEnvironmentProxy(CURL* h, const std::string& url);

// Write callback appending to a std::string passed as CURLOPT_WRITEDATA / CURLOPT_HEADERDATA.
// Stops the transfer (CURLE_WRITE_ERROR) once the string would grow past kMaxBodyBytes.
inline constexpr size_t kMaxBodyBytes = 64u * 1024 * 1024;
size_t AppendToString(char* data, size_t size, size_t nmemb, void* userdata);

// libcurl's connect time-out covers the TCP connection and the TLS handshake together, and it
// reports the connect time only once both are done. This puts a separate limit on the handshake
// alone: it watches the sockets the lease's handle opens during this request to see when TCP is
// connected (a reused connection opens none and has no handshake), and checks the time in the
// progress callback, which libcurl calls several times a second at first and at least about once
// a second while connecting. Install it before the transfer; after a failed perform, TimedOut()
// says whether this limit was the cause. Only https URLs are limited.
class TlsHandshakeLimit {
 public:
  explicit TlsHandshakeLimit(long limitMs) : limitMs_(limitMs) {}
  TlsHandshakeLimit(const TlsHandshakeLimit&) = delete;
  TlsHandshakeLimit& operator=(const TlsHandshakeLimit&) = delete;
  void Install(HandleLease& lease);
  bool TimedOut() const { return timedOut_; }
  // The error text for a handshake that took too long.
  static constexpr const char* kMessage = "net/http: TLS handshake timeout";

 private:
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  bool AnySocketConnected() const;

  CURL* h_ = nullptr;
  const SocketBook* book_ = nullptr;
  uint64_t since_ = 0;  // sockets with a greater serial were opened for this request
  long limitMs_;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point connectedAt_{};
  bool connected_ = false;
};

// Limits against links that connect and then stall (a storage that stops sending, a half-open
// TCP connection after a sleep or a network change): a transfer moving fewer than
// `bytesPerSecond` for `seconds` fails as Stalled, which is retried like a reset; a service call
// also ends after `serviceCallSeconds` in all. Process-wide; set from the settings at start-up.
struct StallLimits {
  long bytesPerSecond = 1024;
  long seconds = 30;
  long serviceCallSeconds = 120;
};
void SetStallLimits(const StallLimits& limits);
StallLimits CurrentStallLimits();

// Turns a failed transfer into an error in the wording of the program's HTTP client:
//   Post "<url>": dial tcp <host:port>: connect: connection refused      (kind ConnectRefused)
//   Post "<url>": dial tcp <host:port>: i/o timeout                      (kind ConnectTimeout)
//   Post "<url>": read tcp ...: read: connection reset by peer           (kind ConnectionReset)
//   Get "<url>": read tcp <host:port>: i/o timeout (stalled: <libcurl>)  (kind Stalled)
//   Post "<url>": EOF (empty reply from <host:port>)                     (kind ConnectionReset)
// and anything else as: Post "<url>": <libcurl's description>           (kind Other)
Error TransportError(CURL* h, CURLcode code, const char* errbuf, const std::string& method, const std::string& url);

// True exactly for a connection attempt that timed out or was refused, a reset by the peer at
// any stage, a stalled transfer and a 5xx or non-JSON answer of a service or balancer (never for
// a full store); judged by the error's kind and, as the program's error texts allow, its text.
bool isRetryableError(const Error* err);
inline bool isRetryableError(const Error& err) { return isRetryableError(&err); }

}  // namespace vt::http
