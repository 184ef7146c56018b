#include "download/entry_place.h"

#include <vector>

#include <fmt/format.h>

#include "download/download_records.h"
#include "utils/strings.h"

namespace vt {

std::string LocalPathText(const std::string& saveDir, const std::string& name) { return JoinPath({saveDir, name}); }

PlaceResult PlaceEntry(const DownloadContext& ctx, const std::string& name, bool createParents) {
  PlaceResult r;
  auto parts = safefs::SplitEntryName(name);
  if (!parts.ok()) {
    r.failure = PlaceFailure::Refused;
    r.message = fmt::format("拒绝不安全的名称 {}: {}", DumpText(nlohmann::json(name)), parts.message());
    return r;
  }
  std::vector<std::string> dirs(parts->begin(), parts->end() - 1);
  r.place.leaf = parts->back();
  r.place.localPath = LocalPathText(ctx.saveDir, Join(*parts, "/"));
  auto parent = safefs::OpenDirBeneath(ctx.rootFd, dirs, createParents);
  if (!parent.ok()) {
    if (parent.error.throughLink) {
      r.failure = PlaceFailure::ThroughLink;
      r.message = "拒绝经由软链接写入 " + r.place.localPath;
    } else {
      r.failure = PlaceFailure::Io;
      r.message = parent.error.Text();
    }
    return r;
  }
  r.place.parent = std::move(parent.value);
  return r;
}

}  // namespace vt
