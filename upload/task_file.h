// One regular-file entry of an upload in two steps: made ready (opened, checked, signed, asked
// about), then sent, so that a worker can make its next entry ready while one is sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transfer/records.h"
#include "upload/early_asks.h"
#include "upload/object_transfer.h"
#include "upload/pipeline.h"
#include "upload/source_file.h"
#include "utils/fd.h"
#include "utils/result.h"

namespace vt::upload {

// Takes the service's shard-size rule from a "prepare_upload" answer ("shard_sizes", optional).
void TakeShardSizes(const std::string& reply);

// An entry up to its send: its file open and checked, its signs, the service's answer about it.
struct PreparedFile {
  UniqueFd fd;
  FileIdentity id;
  std::optional<FileStamp> stamp;
  std::optional<KeptSigns> kept;
  bool fromCache = false;
  bool held = false;  // the service has the content: nothing to send
  // The service's answer about the first shard (`firstSign`, `firstSize`), asked beside the entry.
  std::optional<Result<std::string>> firstAsked;
  std::string firstSign;
  int64_t firstSize = 0;
  // A large file's shards asked about while it was read (cancelled when the entry is done with).
  struct EarlyAsksHold {
    std::shared_ptr<EarlyAsks> asks;
    EarlyAsksHold() = default;
    EarlyAsksHold(const EarlyAsksHold&) = delete;
    EarlyAsksHold& operator=(const EarlyAsksHold&) = delete;
    ~EarlyAsksHold() {
      if (asks) asks->Cancel();
    }
  } early;
  UploadTaskFile answer;  // the service's record of the entry
};

Status PrepareFile(const UploadEnv& env, UploadTaskFile& e, ShardBuffer& buffer, bool useCache, WorkerAids* aids,
                   PreparedFile& f);

// The end of an entry whose first attempt was prepared (`prepared`: its outcome): sent, or read
// again from the start when the digest cache's signs were not borne out.
Status FinishTaskFile(const UploadEnv& env, UploadTaskFile& e, const UploadTaskFile& before, ShardBuffer& buffer,
                      Status prepared, PreparedFile& f, std::function<Status()>* rest, WorkerAids* aids);

}  // namespace vt::upload
