#include "server/store/s3_object_store.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include "utils/md5.h"

namespace vt::server {

namespace {

// Presigned URLs live at most a week; the service's own requests need only a minute.
constexpr int64_t kMaxExpiry = 604800;
constexpr int64_t kOwnRequestExpiry = 60;
// The object that readiness checks write, and how long such a write may take.
constexpr const char* kProbeKey = ".vantor-ready";
constexpr long kProbeSeconds = 5;
// Kept copies live under this prefix, which no client URL names.
constexpr const char* kKeptPrefix = "kept/";

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// A libcurl write callback that keeps a whole answer body (`user` is a std::string).
size_t AppendBody(char* data, size_t s, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, s * n);
  return s * n;
}

std::string QueryParam(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = amp + 1;
  }
  return {};
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// A thread keeps one handle, and with it its connection to the store, from request to request:
// an object's confirmation (a HEAD, the copy, a HEAD, the DELETE) and the next call's requests
// go over one kept connection instead of a new TCP connection each. The handle is reset to
// libcurl's defaults before and after each request (nothing of one request reaches the next); a
// request made while the thread's handle is in use gets a handle of its own.
class StoreHandle {
 public:
  StoreHandle() {
    Kept& kept = ThreadKept();
    if (!kept.lent && kept.h) {
      slot_ = &kept;
      kept.lent = true;
      curl_easy_reset(kept.h.get());
    } else {
      own_.reset(curl_easy_init());
    }
  }
  ~StoreHandle() {
    if (slot_ == nullptr) return;
    curl_easy_reset(slot_->h.get());
    slot_->lent = false;
  }
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;
  CURL* get() const { return slot_ != nullptr ? slot_->h.get() : own_.get(); }

 private:
  struct Kept {
    std::unique_ptr<CURL, CurlDeleter> h{curl_easy_init()};
    bool lent = false;
  };
  static Kept& ThreadKept() {
    thread_local Kept kept;
    return kept;
  }
  Kept* slot_ = nullptr;
  std::unique_ptr<CURL, CurlDeleter> own_;
};

struct Reply {
  long status = 0;
  int64_t length = -1;
  std::string etag;
  std::string error;      // transport failure
  std::string errorBody;  // the start of an error answer's body (when no sink takes the body)
};

// A store's refusal for want of space: 507, or an S3 error code that says so (RGW's and AWS's
// quotas, a full cluster).
bool RefusedForSpace(const Reply& r) {
  if (r.status == 507) return true;
  if (r.status < 400) return false;
  for (const char* code :
       {"<Code>QuotaExceeded</Code>", "<Code>InsufficientStorage</Code>", "<Code>InsufficientCapacity</Code>"}) {
    if (r.errorBody.find(code) != std::string::npos) return true;
  }
  return false;
}

// The text of the first <tag>...</tag> at or after `from`; `from` moves past it.
std::optional<std::string> XmlText(const std::string& xml, const std::string& tag, size_t& from, size_t end) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t b = xml.find(open, from);
  if (b == std::string::npos || b >= end) return std::nullopt;
  b += open.size();
  size_t e = xml.find(close, b);
  if (e == std::string::npos || e > end) return std::nullopt;
  from = e + close.size();
  return xml.substr(b, e - b);
}

std::string XmlUnescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"},
                                                          {"&gt;", ">"},    {"&#34;", "\""}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + std::strlen(to))) {
      s.replace(p, std::strlen(from), to);
    }
  }
  return s;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Md5Hex(const std::string& s) {
  Md5 md5;
  md5.Update(s);
  return md5.HexDigest();
}

// Content-MD5's form of a digest given in hex: base64 of its bytes.
std::string Base64OfHex(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An ETag as the store's MD5 in lower-case hex: without its quotes.
std::string NormalEtag(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  std::transform(etag.begin(), etag.end(), etag.begin(), [](unsigned char c) { return std::tolower(c); });
  return etag;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    if (name == "etag") r->etag = value;
  }
  return size * n;
}

// One request to a presigned URL; the body, when any, goes to `sink` (nullptr: dropped).
// `headers` ("name: value") are sent as they are (the signed ones among them).
Reply Perform(const std::string& method, const std::string& url, size_t (*sink)(char*, size_t, size_t, void*) = nullptr,
              void* sinkData = nullptr, long timeLimitSeconds = 0, const std::vector<std::string>& headers = {},
              const std::string* body = nullptr) {
  Reply r;
  StoreHandle h;
  CURL* c = h.get();
  if (c == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  if (timeLimitSeconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, timeLimitSeconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  for (const auto& line : headers) headerList.reset(curl_slist_append(headerList.release(), line.c_str()));
  if (headerList) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  // Without a sink the body is dropped, but for the start of it, which says why a request was
  // refused (S3 error codes).
  static auto keepStart = +[](char* data, size_t s, size_t n, void* user) -> size_t {
    constexpr size_t kKept = 4096;
    auto* body = static_cast<std::string*>(user);
    body->append(data, std::min(s * n, kKept - std::min(kKept, body->size())));
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink ? sink : keepStart);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink ? sinkData : &r.errorBody);
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // The URL carries a signature: only the method and the failure are reported.
    r.error = std::string(method) + " to the object store failed: " + (err[0] ? err : curl_easy_strerror(code));
    return r;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (r.status < 300) r.errorBody.clear();
  curl_off_t len = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  r.length = len;
  return r;
}

}  // namespace

Result<S3Location> ParseS3Location(const std::string& uri) {
  const std::string prefix = "s3://";
  if (uri.rfind(prefix, 0) != 0) return Error("--object-store: expected s3://BUCKET?endpoint=URL&region=R");
  std::string rest = uri.substr(prefix.size());
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  S3Location loc;
  loc.bucket = rest;
  // Bucket names as S3 allows them: they go into the path unescaped.
  if (loc.bucket.size() < 3 || loc.bucket.size() > 63 || !std::all_of(loc.bucket.begin(), loc.bucket.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      })) {
    return Error("--object-store: the bucket name must be 3-63 characters of a-z, 0-9, '-' and '.'");
  }
  const std::string endpoint = QueryParam(query, "endpoint");
  if (auto r = QueryParam(query, "region"); !r.empty()) loc.region = r;
  auto sep = endpoint.find("://");
  if (sep == std::string::npos) return Error("--object-store: endpoint=http://HOST[:PORT] is required");
  loc.scheme = endpoint.substr(0, sep);
  if (loc.scheme != "http" && loc.scheme != "https") return Error("--object-store: the endpoint must be http or https");
  loc.host = endpoint.substr(sep + 3);
  while (!loc.host.empty() && loc.host.back() == '/') loc.host.pop_back();
  if (loc.host.empty() || loc.host.find_first_of("/?#@ ") != std::string::npos) {
    return Error("--object-store: the endpoint must be scheme://host[:port] without a path");
  }
  loc.publicScheme = loc.scheme;
  loc.publicHost = loc.host;
  if (const std::string pub = QueryParam(query, "public_endpoint"); !pub.empty()) {
    auto psep = pub.find("://");
    if (psep == std::string::npos) return Error("--object-store: public_endpoint must be http(s)://HOST[:PORT]");
    loc.publicScheme = pub.substr(0, psep);
    loc.publicHost = pub.substr(psep + 3);
    while (!loc.publicHost.empty() && loc.publicHost.back() == '/') loc.publicHost.pop_back();
    if ((loc.publicScheme != "http" && loc.publicScheme != "https") || loc.publicHost.empty() ||
        loc.publicHost.find_first_of("/?#@ ") != std::string::npos) {
      return Error("--object-store: public_endpoint must be http(s)://HOST[:PORT] without a path");
    }
  }
  if (!std::all_of(loc.region.begin(), loc.region.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
    return Error("--object-store: bad region");
  }
  return loc;
}

Result<sigv4::Credentials> S3ObjectStore::CredentialsFromEnvironment() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  sigv4::Credentials c{env("S3_ACCESS_KEY"), env("S3_SECRET_KEY")};
  if (c.accessKey.empty() || c.secretKey.empty()) c = {env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY")};
  if (c.accessKey.empty() || c.secretKey.empty()) {
    return Error(
        "--object-store needs S3_ACCESS_KEY and S3_SECRET_KEY (or AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY) in the environment");
  }
  return c;
}

std::optional<sigv4::Credentials> S3ObjectStore::UploadCredentialsFromEnvironment() {
  const char* access = std::getenv("S3_UPLOAD_ACCESS_KEY");
  const char* secret = std::getenv("S3_UPLOAD_SECRET_KEY");
  if (!access || !*access || !secret || !*secret) return std::nullopt;
  return sigv4::Credentials{access, secret};
}

std::string S3ObjectStore::Url(const std::string& method, const std::string& key, int64_t now, int64_t expiresIn,
                               bool forClient, const std::map<std::string, std::string>& headers) const {
  return SignedUrl(creds_, method, key, now, expiresIn, forClient, headers);
}

std::string S3ObjectStore::SignedUrl(const sigv4::Credentials& creds, const std::string& method, const std::string& key,
                                     int64_t now, int64_t expiresIn, bool forClient,
                                     const std::map<std::string, std::string>& headers) const {
  sigv4::PresignRequest req;
  req.method = method;
  req.scheme = forClient ? where_.publicScheme : where_.scheme;
  req.host = forClient ? where_.publicHost : where_.host;
  req.path = "/" + where_.bucket + (key.empty() ? "" : "/" + key);
  req.region = where_.region;
  req.now = now;
  req.expiresIn = std::clamp<int64_t>(expiresIn, 1, kMaxExpiry);
  req.headers = headers;
  return sigv4::Presign(req, creds).url;
}

Status S3ObjectStore::Open(const std::string&) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int64_t now = UnixNow();
  Reply head = Perform("HEAD", Url("HEAD", "", now, kOwnRequestExpiry));
  if (!head.error.empty()) return Error(head.error);
  if (head.status == 404) {
    Reply make = Perform("PUT", Url("PUT", "", now, kOwnRequestExpiry));
    if (!make.error.empty()) return Error(make.error);
    if (make.status != 200 && make.status != 409) {
      return Error("object store: creating bucket " + where_.bucket + " answered HTTP " + std::to_string(make.status));
    }
  } else if (head.status != 200) {
    return Error("object store: bucket " + where_.bucket + " answered HEAD with HTTP " + std::to_string(head.status));
  }
  if (uploadCreds_) {
    // A credential that may read could copy any object into an upload: it must be refused
    // even the answer "no such key".
    Reply probe = Perform(
        "GET", SignedUrl(*uploadCreds_, "GET", std::string(kKeptPrefix) + "probe", now, kOwnRequestExpiry, false, {}));
    if (!probe.error.empty()) return Error(probe.error);
    if (probe.status != 403) {
      return Error("object store: the upload credential (S3_UPLOAD_ACCESS_KEY) may read bucket " + where_.bucket +
                   " (GET answered HTTP " + std::to_string(probe.status) +
                   "); give it only s3:PutObject outside kept/, without ACLs");
    }
  }
  return {};
}

std::string S3ObjectStore::KeptName(const std::string& name) const {
  return name.rfind(kKeptPrefix, 0) == 0 ? name : kKeptPrefix + name;
}

Result<std::string> S3ObjectStore::Keep(const std::string& name, const std::string& sign, int64_t size) {
  const std::string kept = KeptName(name);
  if (kept == name) return name;
  // A server-side copy by the service's own credential: the kept key is written by nobody
  // else. The uploader may still PUT other bytes to its own key meanwhile, so what counts is
  // what this copy wrote: its result's ETag (the MD5 of the bytes copied from a single-part
  // PUT), and the length where it landed. The store is asked, too, to copy only while the
  // upload's ETag is the sign, which stores that honour it check in the same step (Ceph 16.2's
  // RGW ignores it on a copy within its zone).
  const std::string source = "/" + where_.bucket + "/" + sigv4::UriEncode(name, true);
  const std::string expectedEtag = "\"" + sign + "\"";
  const std::map<std::string, std::string> signedHeaders = {{"x-amz-copy-source", source},
                                                            {"x-amz-copy-source-if-match", expectedEtag}};
  std::string body;
  auto collect = +[](char* data, size_t s, size_t n, void* user) -> size_t {
    constexpr size_t kKept = 4096;
    auto* b = static_cast<std::string*>(user);
    b->append(data, std::min(s * n, kKept - std::min(kKept, b->size())));
    return s * n;
  };
  Reply copy = Perform("PUT", Url("PUT", kept, UnixNow(), kOwnRequestExpiry, false, signedHeaders), collect, &body, 0,
                       {"x-amz-copy-source: " + source, "x-amz-copy-source-if-match: " + expectedEtag});
  if (!copy.error.empty()) return Error(copy.error);
  copy.errorBody = body;
  if (RefusedForSpace(copy)) {
    return Error("object store has no room for the copy to the kept key (HTTP " + std::to_string(copy.status) + ")",
                 ErrorKind::StorageFull);
  }
  // 404: nothing was uploaded there; 412: other bytes were.
  if (copy.status == 404 || copy.status == 412) return std::string();
  // A copy can fail after its 200 is sent: the body then holds an error, not the result.
  size_t from = 0;
  auto copiedEtag = XmlText(body, "ETag", from, body.size());
  if (copy.status != 200 || body.find("<CopyObjectResult") == std::string::npos || !copiedEtag) {
    return Error("object store answered the copy to the kept key with HTTP " + std::to_string(copy.status) +
                 (copy.status == 200 ? " without its result" : ""));
  }
  bool exact = NormalEtag(XmlUnescape(*copiedEtag)) == sign;
  if (exact) {
    auto there = Confirm(kept, sign, size);
    if (!there) return there.error();
    exact = *there;
  }
  if (!exact) {
    // Other bytes (or another size) were uploaded: nothing is kept. A copy that cannot be
    // deleted now is never taken for the object, which it is not.
    (void)Remove(kept);
    return std::string();
  }
  return kept;
}

Result<bool> S3ObjectStore::Confirm(const std::string& name, const std::string& sign, int64_t size) const {
  Reply r = Perform("HEAD", Url("HEAD", name, UnixNow(), kOwnRequestExpiry));
  if (!r.error.empty()) return Error(r.error);
  if (r.status == 404) return false;
  if (r.status != 200) return Error("object store answered HEAD with HTTP " + std::to_string(r.status));
  return r.length == size && NormalEtag(r.etag) == sign;
}

Status S3ObjectStore::Remove(const std::string& name) {
  Reply r = Perform("DELETE", Url("DELETE", name, UnixNow(), kOwnRequestExpiry));
  if (!r.error.empty()) return Error(r.error);
  // S3 answers 204 whether or not the key was there; some stores answer 404 for a missing one.
  if (r.status != 204 && r.status != 200 && r.status != 404) {
    return Error("object store answered a delete with HTTP " + std::to_string(r.status));
  }
  return {};
}

sigv4::PresignRequest S3ObjectStore::BucketRequest(const std::string& method) const {
  sigv4::PresignRequest req;
  req.method = method;
  req.scheme = where_.scheme;
  req.host = where_.host;
  req.path = "/" + where_.bucket;
  req.region = where_.region;
  req.now = UnixNow();
  req.expiresIn = kOwnRequestExpiry;
  return req;
}

S3ObjectStore::Removed S3ObjectStore::RemoveAll(const std::vector<std::string>& names) {
  constexpr size_t kPerRequest = 1000;
  Removed out;
  for (size_t from = 0; from < names.size(); from += kPerRequest) {
    const std::vector<std::string> part(
        names.begin() + static_cast<std::ptrdiff_t>(from),
        names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), from + kPerRequest)));
    // Quiet: the answer lists only the keys that could not be deleted (a key already gone is
    // deleted as far as S3 is concerned).
    std::string request = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
    for (const auto& name : part) request += "<Object><Key>" + XmlEscape(name) + "</Key></Object>";
    request += "</Delete>";
    const std::string md5 = Base64OfHex(Md5Hex(request));
    sigv4::PresignRequest req = BucketRequest("POST");
    req.query = {{"delete", ""}};
    req.headers = {{"content-md5", md5}};
    std::string body;
    Reply r = Perform("POST", sigv4::Presign(req, creds_).url, AppendBody, &body, 0,
                      {"Content-MD5: " + md5, "Content-Type: application/xml"}, &request);
    if (!r.error.empty() || r.status != 200 || body.find("<DeleteResult") == std::string::npos) {
      out.fault = !r.error.empty() ? r.error
                                   : "object store answered a delete of " + std::to_string(part.size()) +
                                         " objects with HTTP " + std::to_string(r.status);
      continue;
    }
    std::set<std::string> failed;
    for (size_t at = body.find("<Error>"); at != std::string::npos; at = body.find("<Error>", at + 1)) {
      const size_t end = body.find("</Error>", at);
      size_t p = at;
      if (auto key = XmlText(body, "Key", p, end == std::string::npos ? body.size() : end)) {
        failed.insert(XmlUnescape(*key));
      }
      size_t q = at;
      auto code = XmlText(body, "Code", q, end == std::string::npos ? body.size() : end);
      out.fault = "object store could not delete some objects (" + (code ? *code : std::string("no code")) + ")";
    }
    for (const auto& name : part) {
      if (failed.count(name) == 0) out.names.push_back(name);
    }
  }
  return out;
}

std::string S3ObjectStore::ContentMd5(const std::vector<std::string>& names) const {
  Md5 md5;
  auto feed = +[](char* data, size_t s, size_t n, void* user) -> size_t {
    static_cast<Md5*>(user)->Update(data, s * n);
    return s * n;
  };
  for (const auto& s : names) {
    Reply r = Perform("GET", Url("GET", s, UnixNow(), 3600), feed, &md5);
    if (!r.error.empty() || r.status != 200) return {};
  }
  return md5.HexDigest();
}

nlohmann::ordered_json S3ObjectStore::UploadInstructions(UploadForm, const std::string& sign, int64_t size, int64_t now,
                                                         int64_t expires, int64_t uploader) const {
  // Always the raw form: the whole signature rides in the URL and nothing may be added to it.
  // The length is signed, so the URL stores exactly the object's size.
  nlohmann::ordered_json in;
  in["upload_url"] = SignedUrl(uploadCreds_ ? *uploadCreds_ : creds_, "PUT", NameFor(sign, uploader), now,
                               expires - now, true, {{"content-length", std::to_string(size)}});
  in["upload_method"] = "PUT";
  in["upload_query"] = nlohmann::ordered_json::object();
  in["upload_file_content"] = "raw";
  in["upload_file_field"] = "file";
  return in;
}

nlohmann::ordered_json S3ObjectStore::DownloadInstructions(const std::string& name, int64_t now,
                                                           int64_t expires) const {
  nlohmann::ordered_json out;
  out["download_url"] = Url("GET", name, now, expires - now, true);
  out["download_header"] = nlohmann::ordered_json::object();
  out["download_query"] = nlohmann::ordered_json::object();
  return out;
}

StoreState S3ObjectStore::State() const {
  Reply r = Perform("PUT", Url("PUT", kProbeKey, UnixNow(), kOwnRequestExpiry), nullptr, nullptr, kProbeSeconds);
  if (!r.error.empty()) return {StoreState::Kind::Unreachable, r.error};
  // A quota counted in objects refuses even this empty write; one counted in bytes does not, and
  // shows only when a real write is refused.
  if (RefusedForSpace(r)) {
    return {StoreState::Kind::Full,
            "object store refused a write for want of space (HTTP " + std::to_string(r.status) + ")"};
  }
  if (r.status < 200 || r.status > 299) {
    return {StoreState::Kind::Unreachable, "object store answered a write with HTTP " + std::to_string(r.status)};
  }
  return {};
}

Result<std::vector<StoredObject>> S3ObjectStore::List() const {
  std::vector<StoredObject> out;
  std::string token;
  for (int page = 0; page < 1'000'000; ++page) {
    sigv4::PresignRequest req = BucketRequest("GET");
    req.query = {{"list-type", "2"}, {"max-keys", "1000"}};
    if (!token.empty()) req.query["continuation-token"] = token;
    std::string body;
    Reply r = Perform("GET", sigv4::Presign(req, creds_).url, AppendBody, &body);
    if (!r.error.empty()) return Error(r.error);
    if (r.status != 200) return Error("object store answered a listing with HTTP " + std::to_string(r.status));
    size_t at = 0;
    while (true) {
      size_t b = body.find("<Contents>", at);
      if (b == std::string::npos) break;
      size_t e = body.find("</Contents>", b);
      if (e == std::string::npos) return Error("object store: a listing entry without its end");
      StoredObject l;
      size_t p = b;
      auto key = XmlText(body, "Key", p, e);
      p = b;
      auto size = XmlText(body, "Size", p, e);
      p = b;
      auto etag = XmlText(body, "ETag", p, e);
      if (!key || !size) return Error("object store: a listing entry without Key or Size");
      l.name = XmlUnescape(*key);
      l.size = std::strtoll(size->c_str(), nullptr, 10);
      l.etag = etag ? NormalEtag(XmlUnescape(*etag)) : "";
      if (l.name != kProbeKey) out.push_back(std::move(l));
      at = e;
    }
    size_t p = 0;
    auto truncated = XmlText(body, "IsTruncated", p, body.size());
    p = 0;
    auto next = XmlText(body, "NextContinuationToken", p, body.size());
    if (!truncated || *truncated != "true" || !next || next->empty()) break;
    token = XmlUnescape(*next);
  }
  return out;
}

}  // namespace vt::server
