/*
 * Derives an upload entry's progress, status and percent from its shards.
 */
#include "transfer/records.h"

#include <cmath>

namespace vt {

using nlohmann::json;

int64_t UploadTaskFile::CalcProgress() {
  int64_t total = 0;
  if (shards) {
    for (const auto& s : *shards) total += s.progress;
  }
  progress = total;
  if (size == progress) status = "complete";
  if (size == 0) {
    // Nothing to transfer: an empty entry is finished.
    percent = 100;
  } else {
    double ratio = static_cast<double>(progress) / static_cast<double>(size);
    // Rounded up: 1 of 1000 bytes gives 1, and 999 gives 100 before the status is complete.
    percent = static_cast<int64_t>(std::ceil(ratio * 100.0));
  }
  return progress;
}

}  // namespace vt
