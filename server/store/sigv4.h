// AWS Signature Version 4 query-string signing ("presigned URLs") for an S3-compatible store,
// path-style, with the payload left unsigned: a client can use the URL as it is with any HTTP
// library. The host header is always signed; further headers (an upload's content-length, the
// service's own copy source) are signed when asked. Written on OpenSSL's HMAC-SHA256.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vt::server::sigv4 {

struct Credentials {
  std::string accessKey;
  std::string secretKey;
};

struct PresignRequest {
  std::string method;                        // GET, PUT, HEAD, DELETE
  std::string scheme;                        // http or https
  std::string host;                          // as the client will send it: "127.0.0.1:7480", "s3.example.com"
  std::string path;                          // unencoded, starting with '/': "/bucket/key"
  std::string region;                        // credential scope region
  int64_t now = 0;                           // signing time, Unix seconds
  int64_t expiresIn = 0;                     // 1..604800 seconds
  std::map<std::string, std::string> query;  // further query parameters (signed too)
  // Further headers to sign besides host, lower-case names: the request must carry exactly
  // these values.
  std::map<std::string, std::string> headers;
};

// RFC 3986 unreserved characters kept, everything else %XX (upper case); '/' kept when asked.
std::string UriEncode(std::string_view s, bool keepSlash);
// "20130524T000000Z" for a Unix time.
std::string AmzDate(int64_t unixSeconds);
// HMAC chain "AWS4"+secret -> date -> region -> service -> "aws4_request" (raw bytes).
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
std::string HmacSha256(std::string_view key, std::string_view message);

struct Presigned {
  std::string url;
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
};
// The whole URL: scheme://host/path?X-Amz-...&X-Amz-Signature=...
Presigned Presign(const PresignRequest& req, const Credentials& creds);

}  // namespace vt::server::sigv4
