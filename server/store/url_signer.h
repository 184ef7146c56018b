// Storage URLs: what the service hands out for an object's upload or download, and the check of
// a storage request against it (HMAC-SHA256 under a key kept in the data directory). Kept apart
// so that another store's presigned URLs can take its place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/common/options.h"
#include "utils/result.h"

namespace vt::server {

// Storage URL parameters.
inline constexpr const char* kQueryExpires = "vt-expires";
inline constexpr const char* kQuerySize = "vt-size";
inline constexpr const char* kQuerySignature = "vt-signature";
inline constexpr const char* kQueryUploader = "vt-uploader";
inline constexpr const char* kDownloadAuthHeader = "Authorization";
inline constexpr const char* kDownloadAuthScheme = "VT-Storage ";
inline constexpr const char* kUploadFileField = "vt_object";

// What a storage request failed on: an HTTP status and a short reason (for the log and body).
struct StorageRefusal {
  int status = 400;
  std::string reason;
};

class UrlSigner {
 public:
  // Loads the key from keyPath, or makes one and writes it there (0600).
  Status Open(const std::string& keyPath);
  void SetPublicUrl(std::string url);

  // The upload instructions ("upload_url", "upload_method", ...) for one object.
  // The account it is issued to is signed in with it, so that the storage can tell who sent
  // the bytes.
  nlohmann::ordered_json UploadInstructions(UploadForm form, const std::string& sign, int64_t size, int64_t expires,
                                            int64_t uploader) const;
  // The download instructions ("download_url", "download_header", "download_query").
  nlohmann::ordered_json DownloadInstructions(const std::string& sign, int64_t expires) const;

  // Checks a storage request's signature; on success `size` is the signed size and `uploader`
  // the account the URL was issued to (uploads).
  std::optional<StorageRefusal> CheckUpload(UploadForm form, const std::string& sign,
                                            const std::map<std::string, std::string>& query, int64_t now, int64_t& size,
                                            int64_t& uploader) const;
  std::optional<StorageRefusal> CheckDownload(const std::string& sign, const std::map<std::string, std::string>& query,
                                              const std::string& authHeader, int64_t now) const;

 private:
  std::string SignUpload(UploadForm form, const std::string& sign, int64_t size, int64_t expires,
                         int64_t uploader) const;
  std::string SignDownload(const char* part, const std::string& sign, int64_t expires) const;

  std::string key_;
  std::string publicUrl_;
};

}  // namespace vt::server
