/*
 * Lends configured libcurl handles to requests and turns failed transfers into errors that the
 * retry rule can judge. A HandleLease picks a HandleSlot, either the thread's kept one or its own,
 * and PrepareHandle resets it, so a request sets its options, and installs a TlsHandshakeLimit,
 * after taking the lease. The socket callbacks record each opened socket in the slot's book, which
 * the handshake limit reads during the transfer. TransportError queries the handle for errno,
 * timings and peer address, so it must run before the lease ends. Kept handles are thread-local
 * and need no lock; the stall limits are shared under a mutex.
 */
#include "api/http_common.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "api/transport.h"
#include "base/constants.h"

namespace vt::http {

void GlobalInit() {
  static std::once_flag once;
  // Threads that arrive while the first call is running block until it has finished, so none goes
  // on with libcurl half set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string LibraryToken() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Prefers the version of the library loaded at run time; LIBCURL_VERSION is that of the headers
  // compiled against and may differ.
  return std::string("libcurl/") + (info && info->version ? info->version : LIBCURL_VERSION);
}

std::string ClientUserAgent() {
  return std::string("vt-") + kClientSource + "/" + kClientVersion + " " + LibraryToken();
}

void RestrictToHttp(CURL* h) {
#if LIBCURL_VERSION_NUM >= 0x075500
  // The string options exist from libcurl 7.85.0 (0x075500) on. Redirects have a protocol list of
  // their own, so both options are set in either branch.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
}

CurlPtr NewHandle() {
  GlobalInit();
  CurlPtr h(curl_easy_init());
  if (h) {
    RestrictToHttp(h.get());
    // Without this libcurl may use SIGALRM to time out name lookups, which does not work reliably
    // in a process with several threads.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  }
  return h;
}

UrlParts SplitUrl(const std::string& url) {
  UrlParts out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  // Flags of 0 mean no scheme is guessed: "example.com/x" is refused and every part stays empty.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    out.parsed = true;
    // A part the URL lacks comes back as "". The text is allocated by libcurl, hence curl_free,
    // which accepts null.
    auto part = [u](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text != nullptr) value = text;
      curl_free(text);
      return value;
    };
    out.scheme = part(CURLUPART_SCHEME, 0);
    for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.host = part(CURLUPART_HOST, 0);
    out.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  return out;
}

bool IsHttpUrl(const std::string& url) {
  const UrlParts parts = SplitUrl(url);
  // A refused URL has an empty scheme, so `parsed` needs no separate check.
  return (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty();
}

std::string UrlHost(const std::string& url) {
  std::string out = SplitUrl(url).host;
  // "[::1]" becomes "::1", the form inet_pton expects in IsLoopbackHost.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void UseEnvironmentProxy(CURL* h, const std::string& url) {
  // libcurl reads the proxy variables itself when no proxy option is set; only the loopback
  // exemption has to be added.
  if (IsLoopbackHost(UrlHost(url))) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
}

size_t AppendToString(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  size_t n = size * nmemb;
  // A string of exactly kMaxBodyBytes is still accepted. A chunk that would cross the limit is
  // dropped whole, so what was stored before stays intact.
  if (out->size() + n > kMaxBodyBytes) return 0;  // aborts with CURLE_WRITE_ERROR
  out->append(data, n);
  return n;
}

namespace {

// Runs once per address libcurl tries, after name resolution, so a host name that resolves to a
// local address is caught too. CURL_SOCKET_BAD surfaces as a failed connect, much like a peer's
// refusal; refusedLocal tells the two apart.
curl_socket_t OnOpenSocket(void* p, curlsocktype, struct curl_sockaddr* addr) {
  auto* book = static_cast<SocketBook*>(p);
  if (book->refuseLocal && IsLocalAddress(&addr->addr)) {
    book->refusedLocal = true;
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  // The serial is raised before it is stored, so the first socket gets 1 and counts as newer than
  // a starting mark of 0.
  if (fd != CURL_SOCKET_BAD) book->open.emplace_back(fd, ++book->serial);
  return fd;
}

int OnCloseSocket(void* p, curl_socket_t fd) {
  auto* book = static_cast<SocketBook*>(p);
  // The entry goes before the close, since the system may hand out the same descriptor number
  // again at once and a stale entry would then describe a foreign socket.
  std::erase_if(book->open, [fd](const auto& s) { return s.first == fd; });
  return ::close(fd);
}

// A handle as every request starts with it: libcurl's defaults, http and https only, no signals,
// sockets in the book.
void PrepareHandle(CURL* h, SocketBook& book) {
  // The reset clears options but keeps live connections, the DNS cache and TLS sessions. The
  // book's `open` and `serial` therefore stay as well; just the two per-request flags are cleared.
  curl_easy_reset(h);
  book.refuseLocal = false;
  book.refusedLocal = false;
  RestrictToHttp(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &book);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &book);
}

}  // namespace

// The handle and the book its callbacks point to; the handle (and with it every connection, whose
// close callback uses the book) goes first.
struct HandleSlot {
  CURL* h = nullptr;
  SocketBook book;
  bool lent = false;
  HandleSlot() {
    GlobalInit();
    h = curl_easy_init();
  }
  ~HandleSlot() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
  // libcurl holds the address of `book` in its callbacks, so a slot must stay where it was built.
  HandleSlot(const HandleSlot&) = delete;
  HandleSlot& operator=(const HandleSlot&) = delete;
};

namespace {

struct ThreadHandle {
  int scopes = 0;
  std::unique_ptr<HandleSlot> slot;
};
// The slot is created by the first lease inside a scope, so a scope without requests costs no
// handle.
thread_local ThreadHandle tThread;

}  // namespace

ReuseScope::ReuseScope() { ++tThread.scopes; }

// Nested scopes share one handle: going from 2 to 1 keeps it, going from 1 to 0 closes it with its
// connections.
ReuseScope::~ReuseScope() {
  // A lease taken inside the scope has ended with it (leases are scoped to one request).
  if (--tThread.scopes == 0) tThread.slot.reset();
}

HandleLease::HandleLease() {
  if (tThread.scopes > 0) {
    if (!tThread.slot) tThread.slot = std::make_unique<HandleSlot>();
    // A kept slot that is already lent, or whose curl_easy_init failed, is passed over and the
    // lease builds its own. That one's handle can be null too, so callers test the lease before
    // use.
    if (!tThread.slot->lent && tThread.slot->h != nullptr) slot_ = tThread.slot.get();
  }
  if (slot_ == nullptr) {
    own_ = std::make_unique<HandleSlot>();
    slot_ = own_.get();
  }
  slot_->lent = true;
  if (slot_->h != nullptr) PrepareHandle(slot_->h, slot_->book);
}

HandleLease::~HandleLease() {
  slot_->lent = false;
  // Nothing of this request (pointers into its stack frame above all) stays on a kept handle.
  if (!own_ && slot_->h != nullptr) PrepareHandle(slot_->h, slot_->book);
}

CURL* HandleLease::get() const { return slot_->h; }

SocketBook& HandleLease::sockets() { return slot_->book; }

// The handle keeps a pointer to this object, which must therefore outlive the transfer. The
// connection and time-out flags are not cleared here, so each request needs a fresh object.
void TlsHandshakeLimit::Install(HandleLease& lease) {
  h_ = lease.get();
  book_ = &lease.sockets();
  // Marks where this request begins: with a serial of 3 here, sockets numbered 4 and up belong to
  // it, while older ones are idle connections kept from earlier requests.
  since_ = book_->serial;
  curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &TlsHandshakeLimit::OnProgress);
  curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
  // Progress reporting is off by default, and libcurl would then never call OnProgress.
  curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
}

bool TlsHandshakeLimit::AnySocketConnected() const {
  for (const auto& [fd, serial] : book_->open) {
    if (serial <= since_) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // getpeername fails while a connect is still pending. Several sockets may be open when libcurl
    // tries addresses in parallel; one connected is enough.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// Returning non-zero makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, a code that does not name
// the cause; timedOut_ records it for the caller.
int TlsHandshakeLimit::OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<TlsHandshakeLimit*>(p);
  char* scheme = nullptr;
  curl_off_t appConnectUs = 0;
  curl_easy_getinfo(self->h_, CURLINFO_SCHEME, &scheme);
  // The scheme can be null early in a transfer, and libcurl versions differ in its letter case.
  if (scheme == nullptr || strcasecmp(scheme, "https") != 0) return 0;
  curl_easy_getinfo(self->h_, CURLINFO_APPCONNECT_TIME_T, &appConnectUs);
  if (appConnectUs > 0) return 0;  // handshake done
  auto now = std::chrono::steady_clock::now();
  if (!self->connected_) {
    if (!self->AnySocketConnected()) return 0;
    // The clock starts when a callback first sees the connection, not at the connect itself. With
    // a limit of 10000 ms and a connection seen at 0.3 s, the first call after 10.3 s aborts.
    self->connected_ = true;
    self->connectedAt_ = now;
    return 0;
  }
  if (now - self->connectedAt_ > std::chrono::milliseconds(self->limitMs_)) {
    self->timedOut_ = true;
    return 1;
  }
  return 0;
}

namespace {

std::mutex gStallMu;
StallLimits gStall;

}  // namespace

void SetStallLimits(const StallLimits& limits) {
  std::lock_guard<std::mutex> lock(gStallMu);
  gStall = limits;
}

// Returns a copy, so a caller works with one consistent set even if SetStallLimits runs meanwhile.
StallLimits CurrentStallLimits() {
  std::lock_guard<std::mutex> lock(gStallMu);
  return gStall;
}

namespace {

// "POST" becomes "Post". The first character is kept as given, so "get" stays "get".
std::string Capitalised(const std::string& method) {
  if (method.empty()) return method;
  std::string m;
  m.push_back(method[0]);
  for (size_t i = 1; i < method.size(); ++i)
    m.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  return m;
}

// host:port the request went to (or would have gone to).
std::string RemoteAddress(CURL* h, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  // Prefers the peer address libcurl recorded, which can differ from the URL's host after a
  // redirect or through a proxy; without one, the URL's own host and port are used.
  if (h && curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && ip[0] != '\0' &&
      curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
    std::string addr = ip;
    // An IPv6 address comes without brackets: "::1" and port 8080 give "[::1]:8080". In the
    // fallback below the host already carries them.
    if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
    return addr + ":" + std::to_string(port);
  }
  const UrlParts parts = SplitUrl(url);
  return parts.port.empty() ? parts.host : parts.host + ":" + parts.port;
}

}  // namespace

Error TransportError(CURL* h, CURLcode code, const char* errbuf, const std::string& method, const std::string& url) {
  std::string prefix = fmt::format("{} \"{}\": ", Capitalised(method), url);
  long osErrno = 0;
  if (h) curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  long connectCode = 0;
  curl_off_t connectTime = 0;
  if (h) {
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  }
  std::string addr = RemoteAddress(h, url);

  // An errno of 0 means the system gave no reason, and it counts as refused. Others, such as
  // EHOSTUNREACH, fall through to kind Other.
  if (code == CURLE_COULDNT_CONNECT && (osErrno == ECONNREFUSED || osErrno == 0)) {
    return Error(prefix + "dial tcp " + addr + ": connect: connection refused", ErrorKind::ConnectRefused);
  }
  // A connect time of 0 means no connection was completed, so the time-out belongs to dialling.
  // This test must precede the next one, which takes every remaining time-out as a stall.
  if (code == CURLE_OPERATION_TIMEDOUT && connectTime == 0) {
    return Error(prefix + "dial tcp " + addr + ": i/o timeout", ErrorKind::ConnectTimeout);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    std::string why = (errbuf && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(code);
    return Error(prefix + "read tcp " + addr + ": i/o timeout (stalled: " + why + ")", ErrorKind::Stalled);
  }
  // ECONNRESET counts under any result code; the text search covers send and receive failures
  // where errno was not reported.
  if (osErrno == ECONNRESET || (code == CURLE_RECV_ERROR && errbuf && std::strstr(errbuf, "reset") != nullptr) ||
      (code == CURLE_SEND_ERROR && errbuf && std::strstr(errbuf, "reset") != nullptr)) {
    const char* op = code == CURLE_SEND_ERROR ? "write" : "read";
    // isRetryableError searches messages for these exact words, so changing the wording here
    // changes what is retried when the kind is Other.
    return Error(prefix + fmt::format("{} tcp {}: {}: connection reset by peer", op, addr, op),
                 ErrorKind::ConnectionReset);
  }
  if (code == CURLE_PARTIAL_FILE) {
    // An answer cut short by the peer's close: a process that died or restarted while it wrote,
    // as good as a reset (the action may have run, as with a reset after the request was sent).
    return Error(prefix + "unexpected EOF (reply cut short by " + addr + ")", ErrorKind::ConnectionReset);
  }
  if (code == CURLE_GOT_NOTHING) {
    // The peer closed the connection before any byte of an answer: a process that died or
    // restarted under the request, as good as a reset.
    return Error(prefix + "EOF (empty reply from " + addr + ")", ErrorKind::ConnectionReset);
  }
  std::string detail = (errbuf && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(code);
  return Error(prefix + detail, ErrorKind::Other);
}

bool isRetryableError(const Error* err) {
  if (err == nullptr) return false;
  switch (err->kind) {
    case ErrorKind::ConnectTimeout:
    case ErrorKind::ConnectRefused:
    case ErrorKind::ConnectionReset:
    case ErrorKind::Stalled:
    case ErrorKind::ServiceUnavailable:
      return true;
    case ErrorKind::StorageFull:
    case ErrorKind::Unreachable:
    case ErrorKind::Cancelled:
    case ErrorKind::DiskFull:
    case ErrorKind::PermissionDenied:
    case ErrorKind::UnsafeName:
      return false;
    // Kind Other, like any kind not listed above, is decided by the message text below.
    case ErrorKind::Other:
      break;
  }
  const std::string& t = err->message;
  // The "dial tcp" condition keeps an "i/o timeout" during a read from matching by text; such an
  // error is retried through its kind, Stalled.
  bool dial = t.find("dial tcp") != std::string::npos;
  return (dial && t.find("i/o timeout") != std::string::npos) ||
         (dial && t.find("connection refused") != std::string::npos) ||
         t.find("connection reset by peer") != std::string::npos;
}

}  // namespace vt::http
