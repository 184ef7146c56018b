/*
 * Issues storage URLs and verifies the requests that come back, using one HMAC key and no record
 * of what was issued. The instruction builders sign an object's fields and place them in URL,
 * query or header; the checks rebuild the same signature from the request's own parameters and
 * compare. Signing and checking must therefore agree on the exact message text. Open has to
 * succeed before either is used, and SetPublicUrl before instructions are built.
 */
#include "server/store/url_signer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "server/common/crypto.h"
#include "utils/md5.h"

namespace vt::server {

using ojson = nlohmann::ordered_json;

// A missing file and one that is not exactly 32 bytes long are treated alike: a new random key is
// made and replaces it. URLs signed under a previous key then stop verifying.
Status UrlSigner::Open(const std::string& keyPath) {
  key_.clear();
  {
    std::ifstream in(keyPath, std::ios::binary);
    if (in) key_.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (key_.size() != 32) {
    auto k = RandomBytes(32);
    if (!k) return k.error();
    key_ = *k;
    // The key goes to a temporary file that is renamed over the real one, so keyPath never names a
    // half-written key.
    int fd = ::open((keyPath + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error("write " + keyPath + ": " + std::strerror(errno));
    bool ok = ::write(fd, key_.data(), key_.size()) == static_cast<ssize_t>(key_.size());
    // fsync comes first in the expression so that it runs even after a failed write; it must
    // precede the rename, or a crash could leave the new name without its bytes.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename((keyPath + ".tmp").c_str(), keyPath.c_str()) != 0) {
      return Error("write " + keyPath + ": " + std::strerror(errno));
    }
  }
  return {};
}

void UrlSigner::SetPublicUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  publicUrl_ = std::move(url);
}

// The message reads like "v2|put|raw|SIGN|10|1700000000|7" for 10 bytes and account 7. Since the
// form is part of it, a signature for a raw upload does not pass as a multipart one. Changing any
// field or its order invalidates URLs already handed out.
std::string UrlSigner::SignUpload(UploadForm form, const std::string& sign, int64_t size, int64_t expires,
                                  int64_t uploader) const {
  const char* f = form == UploadForm::Multipart ? "multipart" : "raw";
  return HmacSha256Hex(key_, std::string("v2|put|") + f + "|" + sign + "|" + std::to_string(size) + "|" +
                                 std::to_string(expires) + "|" + std::to_string(uploader));
}

// `part` separates the two signatures of one download: "get" goes into the query and "get-auth"
// into the header, so neither value can stand in for the other.
std::string UrlSigner::SignDownload(const char* part, const std::string& sign, int64_t expires) const {
  return HmacSha256Hex(key_, std::string("v1|") + part + "|" + sign + "|" + std::to_string(expires));
}

namespace {

std::optional<int64_t> ParsePositive(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  // Eighteen digits at most: 999999999999999999 still fits in int64_t, so stoll below cannot
  // throw. Zero is accepted; a plus or minus sign is not.
  if (it == q.end() || it->second.empty() || it->second.size() > 18) return std::nullopt;
  if (!std::all_of(it->second.begin(), it->second.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(it->second);
}

// An absent parameter reads as empty, so callers refuse both with one test.
std::string Param(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

}  // namespace

ojson UrlSigner::UploadInstructions(UploadForm form, const std::string& sign, int64_t size, int64_t expires,
                                    int64_t uploader) const {
  ojson instructions;
  const std::string sig = SignUpload(form, sign, size, expires, uploader);
  if (form == UploadForm::Raw) {
    instructions["upload_url"] = publicUrl_ + "/storage/object/" + sign;
    instructions["upload_method"] = "PUT";
    instructions["upload_query"] = ojson{{kQueryExpires, std::to_string(expires)},
                                         {kQuerySize, std::to_string(size)},
                                         {kQueryUploader, std::to_string(uploader)},
                                         {kQuerySignature, sig}};
    instructions["upload_file_content"] = "raw";
  } else {
    // Part of the signature rides in the URL, the rest in the query the client adds.
    instructions["upload_url"] = publicUrl_ + "/storage/form/" + sign + "?" + kQueryExpires + "=" +
                                 std::to_string(expires) + "&" + kQuerySize + "=" + std::to_string(size) + "&" +
                                 kQueryUploader + "=" + std::to_string(uploader);
    instructions["upload_method"] = "POST";
    // The client has to add this to the URL's existing query; without it CheckUpload refuses the
    // request.
    instructions["upload_query"] = ojson{{kQuerySignature, sig}};
    instructions["upload_file_content"] = "multipart";
  }
  instructions["upload_file_field"] = kUploadFileField;
  return instructions;
}

// A download needs both parts: the query carries the expiry and one signature, the header the
// other. The URL alone is refused by CheckDownload.
ojson UrlSigner::DownloadInstructions(const std::string& sign, int64_t expires) const {
  ojson other;
  other["download_url"] = publicUrl_ + "/storage/object/" + sign;
  other["download_header"] =
      ojson{{kDownloadAuthHeader, kDownloadAuthScheme + SignDownload("get-auth", sign, expires)}};
  other["download_query"] =
      ojson{{kQueryExpires, std::to_string(expires)}, {kQuerySignature, SignDownload("get", sign, expires)}};
  return other;
}

// Returns nullopt when the request is accepted. `size` and `uploader` are written only then, so a
// caller must not read them after a refusal.
std::optional<StorageRefusal> UrlSigner::CheckUpload(UploadForm form, const std::string& sign,
                                                     const std::map<std::string, std::string>& query, int64_t now,
                                                     int64_t& size, int64_t& uploader) const {
  if (!IsMd5Sign(sign)) return StorageRefusal{400, "bad object name"};
  auto expires = ParsePositive(query, kQueryExpires);
  auto signedSize = ParsePositive(query, kQuerySize);
  auto signedUploader = ParsePositive(query, kQueryUploader);
  const std::string sig = Param(query, kQuerySignature);
  if (!expires || !signedSize || !signedUploader || sig.empty()) {
    return StorageRefusal{403, "missing or malformed signature"};
  }
  // The expiry second itself still counts: with expires 1000, a request at 1000 passes and one at
  // 1001 is refused. The value is the client's until the signature below confirms it.
  if (*expires < now) return StorageRefusal{403, "URL expired"};
  if (!ConstantTimeEqual(sig, SignUpload(form, sign, *signedSize, *expires, *signedUploader))) {
    return StorageRefusal{403, "signature mismatch"};
  }
  size = *signedSize;
  uploader = *signedUploader;
  return std::nullopt;
}

std::optional<StorageRefusal> UrlSigner::CheckDownload(const std::string& sign,
                                                       const std::map<std::string, std::string>& query,
                                                       const std::string& authHeader, int64_t now) const {
  if (!IsMd5Sign(sign)) return StorageRefusal{400, "bad object name"};
  auto expires = ParsePositive(query, kQueryExpires);
  const std::string sig = Param(query, kQuerySignature);
  if (!expires || sig.empty()) return StorageRefusal{403, "missing or malformed signature"};
  if (*expires < now) return StorageRefusal{403, "URL expired"};
  const std::string scheme = kDownloadAuthScheme;
  // rfind with position 0 is a prefix test; the scheme string includes its trailing space, so what
  // follows it is the bare signature.
  if (authHeader.rfind(scheme, 0) != 0) return StorageRefusal{403, "missing storage authorization"};
  // Both signatures are compared before either result is used, and the refusal does not tell which
  // one was wrong.
  const bool sigOk = ConstantTimeEqual(sig, SignDownload("get", sign, *expires));
  const bool authOk = ConstantTimeEqual(authHeader.substr(scheme.size()), SignDownload("get-auth", sign, *expires));
  if (!sigOk || !authOk) return StorageRefusal{403, "signature mismatch"};
  return std::nullopt;
}

}  // namespace vt::server
