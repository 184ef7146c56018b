// The one place where a request's use of the network is decided: proxies, time-outs, stall
// limits, redirects and the reply cap of service calls, shard uploads and object fetches, and the
// checks of header names and values that a service or storage hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <curl/curl.h>

#include "api/http_common.h"

namespace vt::http {

enum class ProxyRule {
  Environment,  // the environment's proxies (libcurl reads them), loopback always direct
  None,         // never a proxy, whatever the environment says
};

enum class RedirectRule {
  Any,        // http and https, as libcurl follows them
  SameScheme  // only to the scheme of the first URL, and to a loopback or link-local address
              // only when the first URL is itself there
};

struct TransportOptions {
  ProxyRule proxy = ProxyRule::None;
  RedirectRule redirects = RedirectRule::SameScheme;
  long maxRedirects = 10;
  long connectTimeoutMs = 0;       // 0: libcurl's own
  long tlsHandshakeTimeoutMs = 0;  // 0: none (see TlsHandshakeLimit; the caller installs it)
  long totalTimeoutMs = 0;         // this attempt in all; 0: none. Running out is Stalled
  bool stallLimit = false;         // the low-speed limit of CurrentStallLimits()
  size_t maxReplyBytes = kMaxBodyBytes;
  std::string userAgent;  // empty: libcurl's product token
};

// Service calls: the environment's proxies, 30 s to connect, 10 s for the TLS handshake,
// redirects as libcurl follows them, the client's user agent; the time limit is set per attempt
// from what is left of the call's total.
TransportOptions ServiceCallTransport();
// Storage requests (shard uploads, object fetches) of an object of `objectSize` bytes: no proxy,
// the stall limit, redirects by RedirectRule::SameScheme, libcurl's product token, and a deadline
// from the size (size / 32 KiB/s + 60 s) so that a storage just above the stall floor cannot hold
// an object for ever.
TransportOptions StorageTransport(int64_t objectSize);
// The per-object deadline of StorageTransport, in milliseconds.
long ObjectDeadlineMs(int64_t objectSize);

// Sets the options on the lease's handle for a request to `url`, with TCP keep-alive probes.
void ApplyTransportOptions(HandleLease& lease, const std::string& url, const TransportOptions& options);

// A reply body collected up to a cap (CURLOPT_WRITEFUNCTION AppendCapped, data this struct):
// past it the transfer stops with CURLE_WRITE_ERROR and `overCap` is set.
struct CappedText {
  std::string text;
  size_t cap = kMaxBodyBytes;
  bool overCap = false;
};
size_t AppendCapped(char* data, size_t size, size_t nmemb, void* userdata);

// The error of a failed perform on the lease's handle: a connection the redirect rule refused
// (final, never retried), a reply over the cap, or http::TransportError.
Error PerformFailure(HandleLease& lease, CURLcode code, const char* errbuf, const std::string& method,
                     const std::string& url, const CappedText* reply = nullptr);

// A 500, 502, 503 or 504: a service, balancer or store in trouble for a while (retried).
bool IsRetriedStatus(long status);
// A store that refuses for want of space: 507, or an S3 error code saying so (quota, capacity).
bool StorageRefusesForSpace(long status, const std::string& body);

// Header checks for what a service or storage names: a token of RFC 9110 for names and methods,
// no control character but tab in values.
bool IsHeaderToken(const std::string& s);
bool IsValidHeaderValue(const std::string& s);
// "content-type" -> "Content-Type"; a name that is not a token is returned as it is.
std::string CanonicalHeaderKey(const std::string& s);

// Loopback (127.0.0.0/8, ::1, "localhost") or link-local (169.254.0.0/16, fe80::/10), also as
// IPv4-mapped IPv6.
bool IsLocalAddress(const struct sockaddr* addr);

}  // namespace vt::http
