/*
 * Reports which existing entries a download would replace with something different.
 * FindDownloadConflicts fetches the task and its files, plans the download and passes the plan to
 * FindConflicts, which looks up each planned link and file beneath the opened save folder. Entries
 * already identical to the planned ones are left out. The report is a snapshot: nothing is locked,
 * so the folder can change before a download starts.
 */
#include "download/conflicts.h"

#include <chrono>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "download/entry_attrs.h"
#include "download/file_digest.h"
#include "download/safe_fs.h"
#include "download/task_queries.h"
#include "utils/strings.h"
#include "utils/timefmt.h"

namespace vt {

namespace {

// Joins the save folder's sub-folder (if any) and an entry's components, for the report.
std::string RelText(const std::string& folder, const std::vector<std::string>& parts) {
  // Parts {"a","b"} give "a/b", or "f/a/b" when the plan has the sub-folder "f".
  std::string rel = Join(parts, "/");
  return folder.empty() ? rel : folder + "/" + rel;
}

std::string TimeText(time_t seconds) { return LocalYmdHms(std::chrono::system_clock::from_time_t(seconds)); }

// The modification time the uploader recorded, or "".
std::string RecordedTimeText(const UploadTaskFile& e) {
  // Only whole seconds are used; the fraction is dropped from the text.
  auto t = RecordedModTime(e);
  return t ? TimeText(t->tv_sec) : std::string();
}

}  // namespace

ConflictReport FindConflicts(const DownloadPlan& plan, const std::string& savePath) {
  ConflictReport report;
  auto base = safefs::OpenRoot(savePath);
  if (!base.ok()) return report;  // nothing there yet: nothing to replace
  UniqueFd root = std::move(base).value();
  if (!plan.folder.empty()) {
    auto sub = safefs::OpenDirBeneath(root.get(), {plan.folder}, false);
    if (!sub.ok()) return report;
    // From here entries are looked up relative to the sub-folder, which is why RelText puts its
    // name back in front.
    root = std::move(sub).value();
  }
  auto add = [&](const std::vector<std::string>& parts, const struct stat& st, const UploadTaskFile& e,
                 int64_t newSize) {
    // Each conflict is counted, but only the first kMaxConflictExamples are described, so count
    // can exceed the number of examples. An existing entry that is not a regular file is shown
    // with size 0.
    ++report.count;
    if (report.examples.size() < kMaxConflictExamples)
      report.examples.push_back({RelText(plan.folder, parts),
                                 S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0, newSize,
                                 TimeText(st.st_mtim.tv_sec), RecordedTimeText(e)});
  };
  // Links are checked before files, so they take the example slots first.
  for (const PlannedEntry& planned : plan.links) {
    const UploadTaskFile& e = planned.entry;
    auto parts = safefs::SplitEntryName(e.name);
    if (!parts.ok()) continue;
    // "a/b/c" gives the directories {"a","b"} and the last component "c", which is examined
    // without being followed if it is a symlink.
    std::vector<std::string> dirs(parts->begin(), parts->end() - 1);
    auto parent = safefs::OpenDirBeneath(root.get(), dirs, false);
    // Without an openable parent directory no existing entry can be examined, so nothing is
    // reported.
    if (!parent.ok()) continue;
    struct stat st {};
    // A missing entry has nothing to replace, and a directory standing where a link should go is
    // not counted.
    if (::fstatat(parent->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // An existing symlink that already points to the recorded target is no conflict; without a
    // string target to compare, it is reported.
    if (S_ISLNK(st.st_mode) && e.other && e.other->is_object() && e.other->contains("target") &&
        (*e.other)["target"].is_string()) {
      const std::string& target = (*e.other)["target"].get_ref<const std::string&>();
      // readlinkat cuts long targets without an error, so the buffer has one spare byte to reveal
      // them: for target "ab", a link to "abc" returns 3 instead of 2 and counts as different.
      std::string buf(target.size() + 1, '\0');
      ssize_t n = ::readlinkat(parent->get(), parts->back().c_str(), buf.data(), buf.size());
      if (n >= 0 && static_cast<size_t>(n) == target.size() && buf.compare(0, target.size(), target) == 0) continue;
    }
    add(*parts, st, e, 0);
  }
  for (const PlannedEntry& planned : plan.files) {
    const UploadTaskFile& e = planned.entry;
    auto parts = safefs::SplitEntryName(e.name);
    if (!parts.ok()) continue;  // refused when downloaded; replaces nothing
    std::vector<std::string> dirs(parts->begin(), parts->end() - 1);
    auto parent = safefs::OpenDirBeneath(root.get(), dirs, false);
    if (!parent.ok()) continue;
    struct stat st {};
    if (::fstatat(parent->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // an empty one is removed as before; a full one fails the entry
    // Sizes are compared first, so a file is read and digested only when its size matches.
    // Anything not regular, such as a symlink, goes straight to the report.
    if (S_ISREG(st.st_mode) && st.st_size == e.size) {
      // If the file cannot be opened, or became a symlink since the fstatat, the descriptor is
      // invalid and the entry is reported instead of being taken as identical.
      UniqueFd existing(::openat(parent->get(), parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (existing.valid() && DigestOf(existing.get(), e.size) == e.sign) continue;
    }
    add(*parts, st, e, e.size);
  }
  return report;
}

Result<ConflictReport> FindDownloadConflicts(api::Requester& requester, const std::string& uuid,
                                             const std::string& savePath, const std::string& filePath,
                                             const UploadSystemUserInfo& local) {
  TaskFilter tf;
  tf.uuid = uuid;
  tf.exactUuid = true;
  // One record is enough, since the filter asks for this exact uuid.
  tf.pagination = {1, 1};
  auto tasks = GetTaskList(requester, tf);
  if (!tasks.ok()) return tasks.error().WithLead("获取任务信息失败: ");
  // The record list may be absent as well as empty; both mean the task was not found, and the
  // check must precede front().
  if (!tasks->records || tasks->records->empty()) return Error("未找到指定的任务");
  // Checked before the file list is fetched, so an unfinished task costs no further requests.
  if (UploadNotFinished(tasks->records->front())) return Error(kTaskNotFinished);
  auto files = FetchAllTaskFiles(requester, uuid);
  if (!files.ok()) return files.error().WithLead("获取任务文件失败: ");

  DownloadTaskFileRequest request;
  request.task = tasks->records->front();
  request.savePath = savePath;
  // An empty filePath selects the whole task; otherwise the full name must match exactly, and only
  // the first match is taken.
  if (filePath.empty()) {
    request.files = std::move(*files);
  } else {
    std::vector<UploadTaskFile> one;
    for (auto& f : *files) {
      if (f.name == filePath) {
        one.push_back(std::move(f));
        break;
      }
    }
    if (one.empty()) return Error("任务中没有找到文件 " + filePath);
    request.files = std::move(one);
  }
  // `request` carries either all files or the single match, so the report covers just what was
  // asked for.
  ConflictReport report = FindConflicts(PlanDownload(request, local), savePath);
  log::Info(fmt::format("检查同名文件: 任务 {} 保存到 {}: {} 个冲突", log::TaskCode(uuid), savePath, report.count));
  return report;
}

}  // namespace vt
