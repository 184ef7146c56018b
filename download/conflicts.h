// Which entries of a download would replace something different that already exists under the
// save folder, asked before the download starts so that the user can choose what to do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/requester.h"
#include "download/downloader.h"
#include "utils/json_record.h"
#include "utils/result.h"

namespace vt {

struct DownloadConflict {
  std::string path;  // relative to the save path, with "/" between components
  int64_t existingSize = 0;
  int64_t newSize = 0;
  // Modification times as local "YYYY-MM-DD hh:mm:ss"; the new one only when the task recorded it.
  std::string existingTime;
  std::string newTime;
};

struct ConflictReport {
  int64_t count = 0;                       // every conflict
  std::vector<DownloadConflict> examples;  // the first kMaxConflictExamples of them
};

inline constexpr size_t kMaxConflictExamples = 200;

// The regular files of `plan` whose place under `savePath` holds something else than an identical
// file (same size and MD5): a different file, a link or another non-directory; and the links
// whose place holds anything but a directory or the same link. Nothing is created and no link is
// followed.
ConflictReport FindConflicts(const DownloadPlan& plan, const std::string& savePath);

// The same for a whole task (or, with `filePath`, its one entry of that name) as
// StartDownloadTaskWithPath / StartDownloadTaskFile would download it into `savePath`.
Result<ConflictReport> FindDownloadConflicts(api::Requester& requester, const std::string& uuid,
                                             const std::string& savePath, const std::string& filePath,
                                             const UploadSystemUserInfo& local);

// {"count": N, "conflicts": [{"path", "existing_size", "new_size", "existing_time", "new_time"}, ...]}
template <>
struct RecordFields<DownloadConflict> {
  using R = DownloadConflict;
  static constexpr const char* kName = "DownloadConflict";
  static constexpr auto kFields = std::make_tuple(
      Field("path", &R::path, "Path"), Field("existing_size", &R::existingSize, "ExistingSize"),
      Field("new_size", &R::newSize, "NewSize"), Field("existing_time", &R::existingTime, "ExistingTime"),
      Field("new_time", &R::newTime, "NewTime"));
};
template <>
struct RecordFields<ConflictReport> {
  using R = ConflictReport;
  static constexpr const char* kName = "ConflictReport";
  static constexpr auto kFields =
      std::make_tuple(Field("count", &R::count, "Count"), Field("conflicts", &R::examples, "Conflicts"));
};

}  // namespace vt
