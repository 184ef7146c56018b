// What every HTTP exchange of the client shares: libcurl set-up, the product token, the
// protocol restriction, and transport errors worded so that the retry rule can read them.
#pragma once

#include <memory>
#include <string>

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

// A fresh easy handle (one per request), restricted to http and https, redirects included.
CurlPtr NewHandle();
void RestrictToHttp(CURL* h);

// True when the URL's scheme is http or https (case-insensitive) and it has a host.
bool IsHttpUrl(const std::string& url);

// Turns a failed transfer into an error in the wording of the program's HTTP client:
//   Post "<url>": dial tcp <host:port>: connect: connection refused      (kind ConnectRefused)
//   Post "<url>": dial tcp <host:port>: i/o timeout                      (kind ConnectTimeout)
//   Post "<url>": read tcp ...: read: connection reset by peer           (kind ConnectionReset)
// and anything else as: Post "<url>": <libcurl's description>           (kind Other)
Error TransportError(CURL* h, CURLcode code, const char* errbuf, const std::string& method, const std::string& url);

// True exactly for a connection attempt that timed out or was refused, and a reset by the peer
// at any stage; judged by the error's kind and, as the program's error texts allow, its text.
bool isRetryableError(const Error* err);
inline bool isRetryableError(const Error& err) { return isRetryableError(&err); }

}  // namespace vt::http
