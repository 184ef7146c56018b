// Before an upload: how much of it the service already holds for this account, by the whole-file
// signs of the files (the digest pass the upload itself makes) and the service's read-only action
// "reusable_files". A service without that action leaves the answer unknown.
#pragma once

#include <cstdint>
#include <string>

#include "api/requester.h"
#include "transfer/digest_cache.h"
#include "transfer/records.h"
#include "utils/json_record.h"
#include "utils/result.h"

namespace vt::upload {

struct UploadPreview {
  int64_t files = 0;      // regular files of the tree
  int64_t totalSize = 0;  // their bytes
  // Whether the service said which content it holds; without it the figures below are those of
  // sending everything.
  bool known = false;
  int64_t heldFiles = 0;  // files the service holds already
  int64_t heldSize = 0;
  int64_t sendFiles = 0;  // files to be sent
  int64_t sendSize = 0;
  std::string reason;  // why it is unknown ("" when known)
  // "即将上传 346 个文件，总大小 2 GB，其中 1.2 GB 需要上传" (or "... 需要上传的大小未知").
  std::string text;
};

// The whole-file sign of a file the upload would send: opened as the upload opens it (checked to
// be the regular file of the entry's size, a link not followed) and read once by the upload's own
// digest pass. The one place the preview takes a sign from: a file whose stamp the digest cache
// (when given) knows is not read, and what a pass reads is kept there for the upload that follows.
Result<std::string> UploadFileSign(const UploadTaskFile& e, DigestCache* digests);

// Digests the tree's regular files (`workers` at once) and asks the service. Fails only when a
// file cannot be read; a service that cannot answer gives known false with the reason.
Result<UploadPreview> PreviewUpload(api::Requester& requester, const FileTree& tree, DigestCache* digests = nullptr,
                                    int workers = 4);

// The confirm box's sentence for the figures of `p`.
std::string PreviewText(const UploadPreview& p);

}  // namespace vt::upload

namespace vt {
template <>
struct RecordFields<upload::UploadPreview> {
  using R = upload::UploadPreview;
  static constexpr const char* kName = "UploadPreview";
  static constexpr auto kFields =
      std::make_tuple(Field("files", &R::files, "Files"), Field("totalSize", &R::totalSize, "TotalSize"),
                      Field("known", &R::known, "Known"), Field("heldFiles", &R::heldFiles, "HeldFiles"),
                      Field("heldSize", &R::heldSize, "HeldSize"), Field("sendFiles", &R::sendFiles, "SendFiles"),
                      Field("sendSize", &R::sendSize, "SendSize"), Field("reason", &R::reason, "Reason"),
                      Field("text", &R::text, "Text"));
};
}  // namespace vt
