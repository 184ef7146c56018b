// A download's plan: separators, mode and owner restoration, shared objects, the save folder and
// the entry lists, worked out once from the request before anything is written.
#include <cstdlib>
#include <map>
#include <set>

#include "base/constants.h"
#include "base/log.h"
#include "base/paths.h"
#include "download/downloader.h"
#include "download/safe_fs.h"
#include "transfer/task_layout.h"
#include "utils/strings.h"

namespace vt {

namespace {

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string TaskFolderFallback(const std::string& uuid) {
  std::string fallback = "任务_" + uuid;
  for (char& c : fallback) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fallback;
}

// A folder name that is not hidden: a download into the home folder must not become ~/.ssh or
// ~/.config because the uploader's folder was named so.
std::string VisibleName(const std::string& name, const std::string& uuid) {
  size_t dots = name.find_first_not_of('.');
  if (dots == 0) return name;
  if (dots == std::string::npos) return TaskFolderFallback(uuid);
  return name.substr(dots);
}

// Makes sure a name from the service can serve as one visible folder name under the save path.
std::string FolderName(const std::string& lastElement, const std::string& uuid) {
  if (safefs::IsPlainName(lastElement)) return VisibleName(lastElement, uuid);
  return TaskFolderFallback(uuid);
}

std::string FirstElement(const std::string& name) {
  size_t pos = name.find(kPathSeparator);
  return pos == std::string::npos ? name : name.substr(0, pos);
}

// True for a task of several chosen paths whose every entry's name starts with one of their top
// names: such a task is laid out under the save folder as those names. (A task of several paths
// named the older way, relative to each chosen folder, goes into one folder as before.)
bool SavedUnderTopNames(const std::string& taskPath, const std::string& sep,
                        const std::vector<UploadTaskFile>& entries) {
  const std::vector<std::string> chosen = ChosenPaths(taskPath);
  if (chosen.size() < 2 || entries.empty() || sep.size() != 1) return false;
  const std::vector<std::string> tops = TopNames(chosen, sep[0]);
  const std::set<std::string> names(tops.begin(), tops.end());
  for (const auto& e : entries) {
    if (names.count(FirstElement(e.name)) == 0) return false;
  }
  return true;
}

// Top folders (the first element of a deeper name, or a directory entry) whose names are hidden
// get visible names that no other top name takes.
void RenameHiddenTopFolders(std::vector<UploadTaskFile>& entries, const std::string& uuid) {
  std::set<std::string> tops;
  std::set<std::string> hiddenFolders;
  for (const auto& e : entries) {
    const std::string first = FirstElement(e.name);
    tops.insert(first);
    if (!first.empty() && first[0] == '.' && (e.dir || first.size() < e.name.size())) hiddenFolders.insert(first);
  }
  std::map<std::string, std::string> renamed;
  for (const std::string& hidden : hiddenFolders) {
    const std::string base = VisibleName(hidden, uuid);
    std::string name = base;
    for (int n = 1; tops.count(name) != 0; ++n) name = NumberedName(base, n);
    tops.insert(name);
    renamed[hidden] = name;
    log::Info("隐藏的顶层文件夹 " + hidden + " 保存为 " + name);
  }
  if (renamed.empty()) return;
  for (auto& e : entries) {
    auto it = renamed.find(FirstElement(e.name));
    if (it != renamed.end()) e.name = it->second + e.name.substr(it->first.size());
  }
}

// A task may name one path twice (another client, or a task of older layout): the later file or
// link is kept beside the earlier one (or beside a directory of that name) as "name (1)" instead
// of being written over it. Directories are never renamed (their contents follow their names).
// Returns how many were.
int64_t KeepRepeatedNamesApart(std::vector<UploadTaskFile>& entries) {
  // Only equal names count: a name beneath a link's name is refused when written (never through
  // a link), not renamed here.
  std::set<std::string> taken;
  for (const auto& e : entries) {
    std::string key = NameKey(e.name);
    if (!key.empty() && e.dir) taken.insert(key);
  }
  int64_t renamed = 0;
  for (auto& e : entries) {
    if (e.dir) continue;
    std::string key = NameKey(e.name);
    if (key.empty()) continue;
    if (taken.insert(key).second) continue;
    const size_t slash = key.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : key.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? key : key.substr(slash + 1);
    std::string other;
    for (int n = 1; n <= 10000; ++n) {
      other = parent + NumberedName(leaf, n);
      if (taken.count(other) == 0) break;
    }
    taken.insert(other);
    log::Warn("任务中有重复的名称 " + e.name + "，另存为 " + other);
    std::string local = other;
    if (kPathSeparator != '/')
      for (char& c : local)
        if (c == '/') c = kPathSeparator;
    e.name = local;
    ++renamed;
  }
  return renamed;
}

}  // namespace

std::string NameKey(const std::string& name) {
  auto parts = safefs::SplitEntryName(name);
  return parts.ok() ? Join(*parts, "/") : std::string();
}

std::optional<std::vector<UploadTaskFile>> PlannedEntries(const DownloadPlan& plan) {
  const size_t n = plan.dirs.size() + plan.links.size() + plan.files.size();
  if (n == 0) return std::nullopt;
  std::vector<UploadTaskFile> out(n);
  for (const auto* list : {&plan.dirs, &plan.links, &plan.files})
    for (const PlannedEntry& p : *list)
      if (p.index < n) out[p.index] = p.entry;
  return out;
}

bool RestoreOwnersAllowed() {
  const char* v = std::getenv(kRestoreOwnersEnv);
  return v != nullptr && std::string(v) == "1";
}

DownloadPlan PlanDownload(const DownloadTaskFileRequest& request, const UploadSystemUserInfo& local) {
  DownloadPlan plan;
  const PrepareUploadResponse& task = request.task;
  const UploadSystemUserInfo uploader = task.other.value_or(UploadSystemUserInfo{});
  plan.sep = uploader.sep;
  if (plan.sep.empty()) {
    // Nothing recorded: a path from the root is a slash path, any other path a backslash one; with
    // no path either, the local separator.
    if (task.path.empty())
      plan.sep = std::string(1, kPathSeparator);
    else
      plan.sep = task.path.front() == '/' ? "/" : "\\";
  }
  const std::string localSep(1, kPathSeparator);
  plan.needReplace = plan.sep != localSep;
  plan.needChangeMode =
      task.other && uploader.osName == local.osName && uploader.uid == local.uid && uploader.gid == local.gid;
  // Owners only on the local user's explicit word: a task names whatever ids it likes, and a
  // download run as root would hand its files to them.
  plan.needChangeOwner = plan.needChangeMode && local.osName != "windows" && RestoreOwnersAllowed();

  const std::vector<UploadTaskFile> none;
  const std::vector<UploadTaskFile>& entries = request.files ? *request.files : none;
  for (const auto& e : entries) {
    if (!e.shard) continue;
    for (const auto& s : *e.shard) ++plan.sharedShards[s];
  }
  std::erase_if(plan.sharedShards, [](const auto& kv) { return kv.second < 2; });

  auto convert = [&](const std::string& s) { return plan.needReplace ? ReplaceAll(s, plan.sep, localSep) : s; };

  std::vector<UploadTaskFile> copies;
  copies.reserve(entries.size());
  for (const auto& e : entries) {
    copies.push_back(e);
    copies.back().name = convert(e.name);
  }

  plan.saveDir = request.savePath;
  if (SavedUnderTopNames(task.path, plan.sep, copies)) {
    // Several chosen paths: each keeps its own name directly under the save folder; a folder
    // among them whose name is hidden gets a visible one.
    plan.topNames = true;
    RenameHiddenTopFolders(copies, task.uuid);
  } else if (entries.size() >= 2) {
    plan.folder = FolderName(LastElement(convert(task.path), kPathSeparator), task.uuid);
    plan.saveDir = JoinPath({request.savePath, plan.folder});
  }
  // One file alone lands directly in the save directory; beside other entries it keeps its
  // place among them.
  if (copies.size() == 1 && !copies.front().dir && !copies.front().link)
    copies.front().name = LastElement(copies.front().name, kPathSeparator);
  plan.renamedDuplicates = KeepRepeatedNamesApart(copies);

  for (size_t i = 0; i < copies.size(); ++i) {
    std::vector<PlannedEntry>& list = copies[i].dir ? plan.dirs : copies[i].link ? plan.links : plan.files;
    list.push_back({std::move(copies[i]), i});
  }
  return plan;
}

}  // namespace vt
