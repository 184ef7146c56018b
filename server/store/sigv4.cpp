/*
 * Builds a presigned S3 URL in one pass: Presign derives the date and scope from the request, lays
 * out the canonical request, hashes it into the string to sign, and signs that with a key chained
 * from the secret. Nothing is sent and no state is kept between calls. The intermediate strings
 * are returned beside the URL, so a mismatch with the store can be traced to its step.
 */
#include "server/store/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "server/common/crypto.h"

namespace vt::server::sigv4 {

std::string UriEncode(std::string_view s, bool keepSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xE9 splits into 14 and 9 and gives
  // "%E9".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string AmzDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // UTC, as the literal Z in the format says; the local tm lets several threads format at once.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  // Built with its length, because the raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = HmacSha256("AWS4" + std::string(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

Presigned Presign(const PresignRequest& req, const Credentials& creds) {
  const std::string amzDate = AmzDate(req.now);
  const std::string date = amzDate.substr(0, 8);
  const std::string scope = date + "/" + req.region + "/s3/aws4_request";

  std::map<std::string, std::string> signedHeaders = req.headers;
  // Set after the copy, so req.host wins over a "host" entry in req.headers.
  signedHeaders["host"] = req.host;
  std::string headerNames, canonicalHeaders;
  for (const auto& [name, value] : signedHeaders) {
    if (!headerNames.empty()) headerNames += ';';
    headerNames += name;
    canonicalHeaders += name + ":" + value + "\n";
  }

  std::map<std::string, std::string> q = req.query;
  q["X-Amz-Algorithm"] = "AWS4-HMAC-SHA256";
  q["X-Amz-Credential"] = creds.accessKey + "/" + scope;
  q["X-Amz-Date"] = amzDate;
  q["X-Amz-Expires"] = std::to_string(req.expiresIn);
  q["X-Amz-SignedHeaders"] = headerNames;
  // Sorted by encoded name; the parameter names used here encode to themselves, so the map's
  // order is that order.
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  const std::string path = UriEncode(req.path.empty() ? "/" : req.path, true);

  Presigned p;
  // Every canonical header line already ends in a newline, so the one added here makes the blank
  // line the format needs before the header names.
  p.canonicalRequest =
      req.method + "\n" + path + "\n" + query + "\n" + canonicalHeaders + "\n" + headerNames + "\nUNSIGNED-PAYLOAD";
  p.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + HexEncode(Sha256(p.canonicalRequest));
  p.signature = HexEncode(HmacSha256(SigningKey(creds.secretKey, date, req.region, "s3"), p.stringToSign));
  // Path and query are the very strings that were signed; encoding them again would break the
  // signature, which comes last because it cannot cover itself.
  p.url = req.scheme + "://" + req.host + path + "?" + query + "&X-Amz-Signature=" + p.signature;
  return p;
}

}  // namespace vt::server::sigv4
