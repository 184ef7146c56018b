/*
 * Configures libcurl handles for service calls and storage transfers, and judges their replies and
 * failures. ServiceCallTransport and StorageTransport only fill in an options value; nothing
 * reaches libcurl until ApplyTransportOptions writes it to a leased handle. Some failures are
 * recorded during the transfer, in the lease's socket state and in CappedText, and PerformFailure
 * reads those records afterwards to give a more exact message than the curl code would. The
 * remaining functions are stateless checks on statuses, headers and addresses.
 */
#include "api/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace vt::http {

namespace {

constexpr int64_t kSlowestObjectBytesPerSecond = 32 * 1024;
constexpr long kObjectDeadlineSlackMs = 60 * 1000;

// Only literals are recognised; inet_pton does not resolve names, so a host name other than those
// IsLoopbackHost accepts gives false.
bool IsLocalHostText(const std::string& host) {
  if (IsLoopbackHost(host)) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 16) == 0xA9FE;  // 169.254/16
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LINKLOCAL(&v6);
  return false;
}

}  // namespace

TransportOptions ServiceCallTransport() {
  TransportOptions o;
  o.proxy = ProxyRule::Environment;
  o.redirects = RedirectRule::Any;
  o.connectTimeoutMs = 30000;
  o.tlsHandshakeTimeoutMs = 10000;
  o.userAgent = ClientUserAgent();
  return o;
}

// Time at the slowest accepted rate plus a minute: 8 MiB is 256 s at 32 KiB/s, so 256,000 + 60,000
// = 316,000 ms. Whole seconds and the remainder are computed apart, because multiplying a huge
// size by 1000 first could overflow.
long ObjectDeadlineMs(int64_t objectSize) {
  // A negative size counts as 0 and gets the 60,000 ms of slack alone.
  int64_t size = std::max<int64_t>(objectSize, 0);
  // Saturates for absurd sizes rather than overflowing.
  int64_t ms = size / kSlowestObjectBytesPerSecond * 1000 +
               (size % kSlowestObjectBytesPerSecond) * 1000 / kSlowestObjectBytesPerSecond;
  return static_cast<long>(std::min<int64_t>(ms, int64_t{1} << 40) + kObjectDeadlineSlackMs);
}

TransportOptions StorageTransport(int64_t objectSize) {
  TransportOptions o;
  o.proxy = ProxyRule::None;
  o.redirects = RedirectRule::SameScheme;
  o.stallLimit = true;
  // The total limit grows with the object, while the stall limit catches a transfer that stops
  // moving long before that.
  o.totalTimeoutMs = ObjectDeadlineMs(objectSize);
  o.userAgent = LibraryToken();
  return o;
}

void ApplyTransportOptions(HandleLease& lease, const std::string& url, const TransportOptions& o) {
  CURL* c = lease.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  const std::string& agent = o.userAgent.empty() ? LibraryToken() : o.userAgent;
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());  // libcurl copies it

  switch (o.proxy) {
    case ProxyRule::Environment:
      UseEnvironmentProxy(c, url);
      break;
    case ProxyRule::None:
      // Left unset, libcurl would read the proxy environment variables itself; "*" exempts all
      // hosts from proxying.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      break;
  }

  // libcurl does not follow redirects by default, so zero leaves that off.
  if (o.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.maxRedirects);
  }
  if (o.redirects == RedirectRule::SameScheme) {
    std::string scheme = SplitUrl(url).scheme;
    // A URL with another or no scheme may be redirected only to https.
    if (scheme != "http" && scheme != "https") scheme = "https";
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
#else
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, scheme == "http" ? CURLPROTO_HTTP : CURLPROTO_HTTPS);
#endif
    // Checked where the sockets are opened, so that a name that resolves to such an address is
    // caught as well as an address literal.
    lease.sockets().refuseLocal = !IsLocalHostText(UrlHost(url));
  }

  if (o.connectTimeoutMs > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, o.connectTimeoutMs);
  if (o.totalTimeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.totalTimeoutMs);
  if (o.stallLimit) {
    StallLimits l = CurrentStallLimits();
    // Both values are needed: libcurl aborts once the speed stays below the limit for that many
    // seconds.
    if (l.bytesPerSecond > 0 && l.seconds > 0) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, l.bytesPerSecond);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, l.seconds);
    }
  }
  // A half-open connection (after a sleep or a network change) is noticed.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 10L);
}

size_t AppendCapped(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* out = static_cast<CappedText*>(userdata);
  size_t n = size * nmemb;
  // A chunk that would pass the cap is refused whole: with a cap of 16,384 and 16,000 bytes held,
  // 500 more abort the transfer and the text stays at 16,000.
  if (out->text.size() + n > out->cap) {
    out->overCap = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  out->text.append(data, n);
  return n;
}

Error PerformFailure(HandleLease& lease, CURLcode code, const char* errbuf, const std::string& method,
                     const std::string& url, const CappedText* reply) {
  // A refused socket would otherwise surface as an ordinary connection failure, so this is checked
  // first.
  if (lease.sockets().refusedLocal) {
    return Error(fmt::format("{} \"{}\": 存储地址重定向到本机或链路本地地址，已拒绝", method, url));
  }
  // libcurl reports only a write error when AppendCapped returns 0; the flag shows that the cap
  // was the cause.
  if (reply != nullptr && reply->overCap && code == CURLE_WRITE_ERROR) {
    return Error(fmt::format("{} \"{}\": reply larger than {} bytes", method, url, reply->cap));
  }
  return TransportError(lease.get(), code, errbuf, method, url);
}

bool IsRetriedStatus(long status) { return status == 500 || status == 502 || status == 503 || status == 504; }

bool StorageRefusesForSpace(long status, const std::string& body) {
  if (status == 507) return true;
  // Below 400 the body is not searched, so stored content that happens to contain such a code is
  // not taken for a refusal.
  if (status < 400) return false;
  for (const char* code : {"<Code>QuotaExceeded</Code>", "<Code>InsufficientStorage</Code>",
                           "<Code>InsufficientCapacity</Code>", "<Code>XMinioStorageFull</Code>"}) {
    if (body.find(code) != std::string::npos) return true;
  }
  return false;
}

bool IsHeaderToken(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // strchr also finds the terminating zero, so a NUL character has to be excluded separately.
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  });
}

bool IsValidHeaderValue(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Line breaks would end the header early. Tab is allowed, and bytes from 0x80 up pass, so
    // UTF-8 text is accepted.
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string CanonicalHeaderKey(const std::string& s) {
  // A name that is not a token is returned unchanged; otherwise "content-TYPE" becomes
  // "Content-Type".
  if (!IsHeaderToken(s)) return s;
  std::string out = s;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool IsLocalAddress(const struct sockaddr* addr) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
    // An IPv4 address can arrive in IPv6 form, as ::ffff:127.0.0.1. Its last four bytes are put
    // together and tested like a plain IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v4 = (uint32_t{a.s6_addr[12]} << 24) | (uint32_t{a.s6_addr[13]} << 16) | (uint32_t{a.s6_addr[14]} << 8) |
                    uint32_t{a.s6_addr[15]};
      return (v4 >> 24) == 127 || (v4 >> 16) == 0xA9FE;
    }
  }
  return false;
}

}  // namespace vt::http
