// What verification and repair share: the task's entries placed under the folder compared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "download/download_context.h"
#include "download/verify.h"

namespace vt {

struct PlacedEntry {
  std::shared_ptr<const UploadTaskFile> entry;  // with local separators, as the download names it
  size_t index = 0;                             // in the task's list
  std::vector<std::string> parts;               // components below the folder
  std::string rel;                              // the same joined by "/"
};

struct PlacedTask {
  std::string folder;      // where the entries lie
  std::string folderName;  // the task's own folder under the save path ("" for none)
  bool modes = false;      // the task came from this system and account
  bool owners = false;
  SharedShards sharedShards;
  std::vector<PlacedEntry> entries;  // in the task's order
};

// The download's plan of the task under `dir`; refuses a name that could not be placed.
Result<PlacedTask> PlaceTask(const PrepareUploadResponse& task, const std::vector<UploadTaskFile>& entries,
                             const std::string& dir, const UploadSystemUserInfo& local);
Result<FolderVerification> VerifyPlaced(const PlacedTask& placed, const std::string& taskUuid,
                                        const VerifyOptions& opts);

}  // namespace vt
