// The storage side of the service: checks of signed storage requests and the commit of a
// received object into the store and the metadata.
#include "server/actions/service.h"
#include "server/actions/service_util.h"

namespace vt::server {

std::optional<StorageRefusal> Service::CheckUpload(UploadForm form, const std::string& sign,
                                                   const std::map<std::string, std::string>& query, UploadTicket& out) {
  int64_t size = 0, uploader = 0;
  if (auto refusal = signer_.CheckUpload(form, sign, query, Now(), size, uploader)) return refusal;
  out.sign = sign;
  out.size = size;
  out.uploader = uploader;
  return std::nullopt;
}

Result<std::pair<int, std::string>> Service::CreateTempFile() { return local_.CreateTempFile(); }

std::unique_ptr<ShardDigest> Service::TakeShardDigest(const UploadTicket& ticket) {
  return digests_.Take(ticket.uploader, ticket.sign, ticket.size);
}

Status Service::CommitObject(const UploadTicket& ticket, const std::string& tmpPath,
                             std::unique_ptr<ShardDigest> digest) {
  // A shard that came while an earlier one of its file was still arriving goes into the file's
  // digest now, after that one, from the bytes just checked.
  if (digest && digest->waiting()) digests_.CatchUp(*digest, tmpPath);
  const int64_t now = Now();
  {
    std::lock_guard lock(mu_);
    if (auto st = local_.Place(tmpPath, ticket.sign); !st) return st;
    Txn txn(db_);
    if (auto st = txn.Begin(); !st) return st;
    auto up = db_.Prepare(
        "INSERT INTO objects(sign, size, storage_id, stored, created_at, updated_at) VALUES(?, ?, ?, 1, ?, ?) "
        "ON CONFLICT(sign) DO UPDATE SET size = excluded.size, stored = 1, updated_at = excluded.updated_at");
    if (!up) return up.error();
    up->Bind(ticket.sign, ticket.size, opt_.storageId, now, now);
    if (auto st = up->Run(); !st) return st;
    // Whoever sent the bytes may later be told the object is held; nobody else is.
    auto who = db_.Prepare("INSERT OR IGNORE INTO object_uploaders(user_id, sign) VALUES(?, ?)");
    if (!who) return who.error();
    who->Bind(ticket.uploader, ticket.sign);
    if (auto st = who->Run(); !st) return st;
    if (auto st = txn.Commit(); !st) return st;
  }
  digests_.Commit(std::move(digest));
  return {};
}

std::optional<StorageRefusal> Service::CheckDownload(const std::string& sign,
                                                     const std::map<std::string, std::string>& query,
                                                     const std::string& authHeader, DownloadTicket& out) {
  if (auto refusal = signer_.CheckDownload(sign, query, authHeader, Now())) return refusal;
  std::lock_guard lock(mu_);
  auto o = db_.Prepare("SELECT size FROM objects WHERE sign = ? AND stored = 1");
  if (!o) return StorageRefusal{IsDbUnavailable(o.message()) ? 503 : 500, "database"};
  o->Bind(sign);
  std::string fault;
  const bool have = o->Step() && ObjectStoredLocked(sign, -1, &fault);
  if (!o->error().empty()) fault = o->error();
  if (!fault.empty()) return StorageRefusal{IsDbUnavailable(fault) ? 503 : 500, "database"};
  if (!have) return StorageRefusal{404, "no such object"};
  out.sign = sign;
  out.size = o->Int(0);
  out.path = local_.Path(sign);
  return std::nullopt;
}

}  // namespace vt::server
