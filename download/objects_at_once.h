// Several objects of one file fetched at once, each written at its place in the file as it
// arrives, the whole-file digest still taken in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/download_context.h"
#include "download/file_digest.h"
#include "transfer/records.h"
#include "utils/result.h"

namespace vt {

// Where one object of the file lies, and whether it passed its own check already (an object
// that did not is checked through the whole file's digest).
struct ObjectSpan {
  std::string sign;
  int64_t start = 0;
  int64_t size = 0;
  bool checked = false;
};

// A file of several objects, none of them shared, takes up to this many at once: each is written
// at its place in the file as it arrives, while the service is already asked about the next ones.
inline constexpr size_t kObjectsAtOnce = 4;
// Answers to "download_file_object" asked for at once ahead of the objects handed out.
inline constexpr size_t kAsksAhead = 4;

// Objects `first`.. of the file from `offset` on, up to kObjectsAtOnce at once. The whole-file
// digest follows the file in order as its objects complete; `grown(i)` is told each time object i
// joins the part of the file that is complete from its start. `offset` ends past what that part
// holds. The service is asked about up to kAsksAhead objects at once ahead of those in flight;
// `link` hears how long each GET waited.
Status LoadObjectsAtOnce(const std::vector<std::string>& objects, size_t first, const UploadTaskFile& entry,
                         const DownloadContext& ctx, int outFd, int64_t& offset, RunningFileDigest& whole,
                         std::vector<ObjectSpan>& spans, const std::function<void(size_t index)>& grown,
                         LinkJudge& link);

}  // namespace vt
