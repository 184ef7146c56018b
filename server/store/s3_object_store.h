// Objects in an S3-compatible store (Ceph RGW, Swift's s3api, AWS S3...): clients PUT and GET
// with presigned URLs, the service only asks the store (HEAD) before it registers an object,
// moves the kept copy to a key no client URL names, reads objects back for whole-file checks
// and deletes what nothing references.
//
// Upload URLs are best signed with a second credential that may only put objects (bucket
// policy: s3:PutObject, no read, no ACL, not under kept/): a presigned PUT cannot stop its holder
// from adding unsigned x-amz-* headers, and with the service's own credential an
// "x-amz-copy-source" turns an upload into a copy of any object of the bucket.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/store/object_store.h"
#include "server/store/sigv4.h"

namespace vt::server {

struct S3Location {
  std::string bucket;
  std::string scheme;  // http or https
  std::string host;    // host[:port] as in the endpoint URL
  std::string region = "us-east-1";
  // Where clients reach the store (public_endpoint=, default the endpoint): the URLs handed to
  // them name and sign this host, while the service's own requests go to `host`.
  std::string publicScheme;
  std::string publicHost;
};

// "s3://BUCKET?endpoint=http://host:port&region=R&public_endpoint=https://host" (endpoint
// required, region and public_endpoint optional).
Result<S3Location> ParseS3Location(const std::string& uri);

class S3ObjectStore : public ObjectStore {
 public:
  // Credentials come from S3_ACCESS_KEY/S3_SECRET_KEY, else AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY.
  // `uploadCreds` signs the clients' upload URLs (none: the service's own credential does).
  S3ObjectStore(S3Location where, sigv4::Credentials creds, std::optional<sigv4::Credentials> uploadCreds = {})
      : where_(std::move(where)), creds_(std::move(creds)), uploadCreds_(std::move(uploadCreds)) {}
  static Result<sigv4::Credentials> CredentialsFromEnvironment();
  // S3_UPLOAD_ACCESS_KEY/S3_UPLOAD_SECRET_KEY, when both are set.
  static std::optional<sigv4::Credentials> UploadCredentialsFromEnvironment();
  bool HasUploadCredential() const { return uploadCreds_.has_value(); }

  // Checks that the store answers and makes the bucket when it is missing; with an upload
  // credential, also that this credential cannot read the bucket (else it is refused).
  Status Open(const std::string& dataDir) override;
  // The metadata is the record of what the store holds: an object is registered only after
  // Confirm and removed from the store only after its record, so no round trip is made here.
  bool Has(const std::string&, int64_t) const override { return true; }
  // HEAD: the length must be the size and the ETag (the MD5 of a single-part PUT) the sign.
  std::string NameFor(const std::string& sign, int64_t uploader) const override {
    return sign + "/" + std::to_string(uploader);
  }
  Result<bool> Confirm(const std::string& name, const std::string& sign, int64_t size) const override;
  // "kept/" + name: a server-side copy from the upload's key that the store makes only while
  // that key's ETag is the sign (x-amz-copy-source-if-match: the check and the copy are one
  // step), checked there by HEAD for size and ETag. One kept key per upload's key, so that
  // confirmations of two accounts at once never write the same key.
  Result<std::string> Keep(const std::string& name, const std::string& sign, int64_t size) override;
  std::string KeptName(const std::string& name) const override;
  Status Remove(const std::string& name) override;
  // S3's multi-object delete: up to 1,000 names a request.
  Removed RemoveAll(const std::vector<std::string>& names) override;
  std::string ContentMd5(const std::vector<std::string>& names) const override;
  bool Remote() const override { return true; }
  nlohmann::ordered_json UploadInstructions(UploadForm form, const std::string& sign, int64_t size, int64_t now,
                                            int64_t expires, int64_t uploader) const override;
  nlohmann::ordered_json DownloadInstructions(const std::string& name, int64_t now, int64_t expires) const override;

  // A zero-byte PUT of a probe object, with a short time limit: a store that cannot write (full,
  // refusing, stalled) is not ready even when it still answers reads.
  StoreState State() const override;

  // Every object of the bucket (ListObjectsV2, page by page); ETags in lower case.
  Result<std::vector<StoredObject>> List() const override;

  // A presigned URL for one request on an object key ("" for the bucket itself), signed by the
  // service's own credential, for the service's own use, or for a client (the public endpoint);
  // `headers` are signed too (lower-case names).
  std::string Url(const std::string& method, const std::string& key, int64_t now, int64_t expiresIn,
                  bool forClient = false, const std::map<std::string, std::string>& headers = {}) const;

 private:
  // A request on the bucket itself (listing, multi-object delete), signed for the service's own use.
  sigv4::PresignRequest BucketRequest(const std::string& method) const;
  std::string SignedUrl(const sigv4::Credentials& creds, const std::string& method, const std::string& key, int64_t now,
                        int64_t expiresIn, bool forClient, const std::map<std::string, std::string>& headers) const;

  S3Location where_;
  sigv4::Credentials creds_;
  std::optional<sigv4::Credentials> uploadCreds_;
};

}  // namespace vt::server
