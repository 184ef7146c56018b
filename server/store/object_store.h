// Where object bytes live, behind one interface: files under the data directory named by their
// MD5 (the default, served by this service's own storage endpoints), or an S3-compatible store
// that clients reach with presigned URLs (s3_object_store.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/common/options.h"
#include "utils/result.h"

namespace vt::server {

class UrlSigner;

// Whether the store takes objects now.
struct StoreState {
  enum class Kind { Ready, Full, Unreachable };
  Kind kind = Kind::Ready;
  std::string detail;  // why it is not ready
};

// One object in a listing of the store.
struct StoredObject {
  std::string name;
  int64_t size = 0;
  std::string etag;         // the store's MD5 of it ("" where the store keeps none)
  int64_t ageSeconds = -1;  // since it was written (-1: unknown)
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual Status Open(const std::string& dataDir) = 0;
  // Whether the object is there with this size, as far as a cheap check can tell.
  virtual bool Has(const std::string& sign, int64_t size) const = 0;
  // The name in the store of the copy `uploader` sends. Local: the sign (the service checks the
  // bytes before they take that name). Remote: the sign and the account, so that nobody can
  // overwrite, or claim by its digest, a copy another account sent. The methods below take
  // names; the metadata keeps the name of the copy that is kept.
  virtual std::string NameFor(const std::string& sign, int64_t uploader) const = 0;
  // The store's own word that it holds exactly this object under `name` (asked before an object
  // the service never saw is registered): false when it does not, an error when the store
  // cannot be asked.
  virtual Result<bool> Confirm(const std::string& name, const std::string& sign, int64_t size) const = 0;
  // Copies the upload `name` to a name no client URL names, so that its uploader cannot change it
  // afterwards, provided it is exactly this object, and checks the copy there; returns that name,
  // or "" when `name` is missing or holds other bytes (nothing is kept then). `name` itself stays:
  // the caller removes it once the kept name is recorded. Local: the name itself (written only by
  // this service).
  virtual Result<std::string> Keep(const std::string& name, const std::string& sign, int64_t size) = 0;
  // The name Keep moves `name` to (`name` itself where nothing is moved).
  virtual std::string KeptName(const std::string& name) const = 0;
  // An object already gone counts as removed.
  virtual Status Remove(const std::string& name) = 0;
  // Several at once (a store may take them in one request): the names removed, and why the
  // others were not.
  struct Removed {
    std::vector<std::string> names;
    std::string fault;  // "" when every one was removed
  };
  virtual Removed RemoveAll(const std::vector<std::string>& names) {
    Removed out;
    for (const auto& name : names) {
      if (auto st = Remove(name); !st) {
        out.fault = st.message();
      } else {
        out.names.push_back(name);
      }
    }
    return out;
  }
  // Streams the objects of `names` in order through MD5; "" when one is missing or unreadable.
  virtual std::string ContentMd5(const std::vector<std::string>& names) const = 0;
  // Whether clients store objects elsewhere (the service then registers an object only once
  // Confirm says it is there).
  virtual bool Remote() const = 0;
  // The "upload_*" instructions for one object, and the "download_*" ones.
  // `uploader` is the account the URL is issued to.
  virtual nlohmann::ordered_json UploadInstructions(UploadForm form, const std::string& sign, int64_t size, int64_t now,
                                                    int64_t expires, int64_t uploader) const = 0;
  virtual nlohmann::ordered_json DownloadInstructions(const std::string& name, int64_t now, int64_t expires) const = 0;
  // Asks the store whether it answers and has room (a readiness check: may take a round trip).
  virtual StoreState State() const = 0;
  // Every object the store holds (for the check command; the service's probe objects left out).
  virtual Result<std::vector<StoredObject>> List() const = 0;
};

class LocalObjectStore : public ObjectStore {
 public:
  // Storage URLs point at this service and carry signatures of `signer`.
  explicit LocalObjectStore(const UrlSigner& signer) : signer_(signer) {}
  // Creates objects/ and tmp/ under dataDir and clears what an interrupted upload left in tmp/.
  Status Open(const std::string& dataDir) override;

  std::string Path(const std::string& sign) const;
  // Whether the object's file is there with this size.
  bool Has(const std::string& sign, int64_t size) const override;
  std::string NameFor(const std::string& sign, int64_t) const override { return sign; }
  Result<bool> Confirm(const std::string& name, const std::string&, int64_t size) const override {
    return Has(name, size);
  }
  Result<std::string> Keep(const std::string& name, const std::string&, int64_t) override { return name; }
  std::string KeptName(const std::string& name) const override { return name; }
  bool Remote() const override { return false; }
  nlohmann::ordered_json UploadInstructions(UploadForm form, const std::string& sign, int64_t size, int64_t now,
                                            int64_t expires, int64_t uploader) const override;
  nlohmann::ordered_json DownloadInstructions(const std::string& sign, int64_t now, int64_t expires) const override;
  // A fresh temporary file (created exclusively): its descriptor and path.
  Result<std::pair<int, std::string>> CreateTempFile();
  // Moves a checked temporary file into place under the object's name.
  Status Place(const std::string& tmpPath, const std::string& sign);
  Status Remove(const std::string& sign) override;
  std::string ContentMd5(const std::vector<std::string>& signs) const override;
  // Full when the file system of the objects has less than `bytes` free.
  void SetMinFree(int64_t bytes) { minFree_ = bytes; }
  StoreState State() const override;
  Result<std::vector<StoredObject>> List() const override;

 private:
  const UrlSigner& signer_;
  std::string objectsDir_;
  std::string tmpDir_;
  std::atomic<uint64_t> tmpCounter_{0};
  int64_t minFree_ = 0;
};

}  // namespace vt::server
