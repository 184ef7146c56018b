/*
 * Turns a task's entry name into an open parent directory plus a leaf name, reached from the
 * download's root descriptor. Folders made on the way are reported to the registry and journal
 * when the context has them. Beside this, it reads policy texts and finds free numbered names.
 */
#include "download/entry_place.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "download/download_journal.h"
#include "download/download_records.h"
#include "utils/strings.h"

namespace vt {

// Matching is exact; unknown text gives nullopt, distinct from Default for empty text.
std::optional<ConflictPolicy> ParseConflictPolicy(std::string_view text) {
  if (text.empty()) return ConflictPolicy::Default;
  if (text == "overwrite") return ConflictPolicy::Overwrite;
  if (text == "keep_both") return ConflictPolicy::KeepBoth;
  if (text == "skip") return ConflictPolicy::Skip;
  return std::nullopt;
}

std::string FreeNumberedName(int dirFd, const std::string& leaf) {
  for (int n = 1; n <= 10000; ++n) {
    std::string name = NumberedName(leaf, n);
    struct stat st {};
    // Links are not followed, so a dangling one counts as taken. Errors other than ENOENT also
    // count as taken.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return name;
  }
  return "";
}

std::string LocalPathText(const std::string& saveDir, const std::string& name) { return JoinPath({saveDir, name}); }

Result<EntryPlace> PlaceEntry(const DownloadContext& ctx, const std::string& name, bool createParents) {
  auto parts = safefs::SplitEntryName(name);
  if (!parts.ok()) return Error(safefs::RefusedNameText(name, parts.message()), ErrorKind::UnsafeName);
  EntryPlace place;
  // "a/b/c.txt" gives parentRel "a/b" and leaf "c.txt"; a single component leaves parentRel empty.
  std::vector<std::string> dirs(parts->begin(), parts->end() - 1);
  place.leaf = parts->back();
  place.parentRel = Join(dirs, "/");
  place.localPath = LocalPathText(ctx.saveDir, Join(*parts, "/"));
  std::vector<std::string> made;
  // Without a registry nothing would give them their final modes later: the usual mode then.
  auto parent = safefs::OpenDirBeneath(ctx.rootFd, dirs, createParents, ctx.dirs ? kNewDirMode : 0777, &made);
  // Recorded before the result is checked, so folders listed in `made` are kept track of even when
  // opening failed.
  if (ctx.dirs && !made.empty()) ctx.dirs->AddCreated(made);
  if (ctx.dirs && ctx.journal) ctx.journal->AddDirs(made);
  if (!parent.ok()) {
    if (!safefs::ThroughLink(parent.error())) return parent.error();
    Error refused("拒绝经由软链接写入 " + place.localPath, ErrorKind::UnsafeName);
    refused.errnum = parent.error().errnum;
    return refused;
  }
  place.parent = std::move(parent).value();
  return place;
}

}  // namespace vt
