// Comparing a local folder with a task, and repairing it: every entry's kind, size, content
// (MD5), link target and, when the task was uploaded by this system and account, its mode; and
// what the folder holds that the task does not. Repair fetches only what differs, through the
// download's own placing and verified fetching code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "api/requester.h"
#include "download/download_records.h"
#include "transfer/records.h"
#include "utils/events.h"
#include "utils/json_record.h"
#include "utils/result.h"

namespace vt {

class DigestCache;
class PendingSigns;

// The whole-file sign of a regular file the caller opened and looked at (`st`): the one place
// verification takes a file's digest from. A file whose stamp the digest cache knows (when given,
// through `signs`) is not read; one that is read has its signs kept there. "" when reading fails.
std::string LocalFileSign(int fd, const struct stat& st, PendingSigns* signs);

// One way in which the folder differs from the task. `kind` is one of the kFolderDiff* texts.
struct FolderDifference {
  std::string kind;
  std::string path;  // relative to the folder, "/" between components
  int64_t localSize = 0;
  int64_t taskSize = 0;
  std::string localTarget;  // link_target: what the link on disk points to
  std::string taskTarget;
  int64_t localMode = 0;  // mode: permission bits on disk and in the task
  int64_t taskMode = 0;
  std::string localType;  // type: what stands there ("directory", "file", "link", "other")
  std::string taskType;
  // Where the entry stands in the task's list (for repair); -1 for an extra.
  int64_t entryIndex = -1;
};

inline constexpr const char* kFolderDiffMissing = "missing";
inline constexpr const char* kFolderDiffContent = "content";
inline constexpr const char* kFolderDiffSize = "size";
inline constexpr const char* kFolderDiffType = "type";
inline constexpr const char* kFolderDiffLinkTarget = "link_target";
inline constexpr const char* kFolderDiffMode = "mode";
inline constexpr const char* kFolderDiffExtra = "extra";

// Number of differences of one kind.
struct FolderDiffCount {
  std::string kind;
  int64_t count = 0;
};

struct FolderVerification {
  std::string taskUuid;
  std::string folder;    // the folder compared (the save folder of a download of the task)
  int64_t entries = 0;   // entries of the task compared
  int64_t matching = 0;  // of them, those that match
  bool modesCompared = false;
  bool extrasLooked = false;                  // only a task of several entries has a folder of its own
  std::vector<FolderDifference> differences;  // in the task's order, then the extras by name
  std::vector<FolderDiffCount> counts;        // kinds that occur, in the order of the list above
};

// One line of text for a difference ("missing: docs/a.txt").
std::string DifferenceText(const FolderDifference& d);
// "12 entries: 9 match, 3 differ (1 missing, 2 content)" and "... all match".
std::string VerificationSummary(const FolderVerification& v);

struct VerifyOptions {
  int workers = 4;                 // files digested at once
  DigestCache* digests = nullptr;  // signs kept by earlier reads of unchanged files
};

// Compares the task's entries with what lies under `dir`, where a download of the task into `dir`
// puts them (a task of several entries in its folder under `dir`; `dir` may also name that folder
// itself). Nothing is followed through a link and nothing is changed. Errors: a folder that does
// not exist, an entry name that could not be placed under it (absolute, "..").
Result<FolderVerification> VerifyFolder(const PrepareUploadResponse& task, const std::vector<UploadTaskFile>& entries,
                                        const std::string& dir, const UploadSystemUserInfo& local,
                                        const VerifyOptions& opts = {});

// The task (by its exact code) and all its entries, from the service.
struct TaskWithEntries {
  PrepareUploadResponse task;
  std::vector<UploadTaskFile> entries;
};
// Errors: "未找到指定的任务" for no such task; the service's failure otherwise.
Result<TaskWithEntries> LoadTaskWithEntries(api::Requester& requester, const std::string& uuid);

struct RepairOptions {
  bool deleteExtra = false;  // remove what the folder holds beyond the task (only inside it)
  std::string cacheDir;      // object cache directory; empty: the data directory's
  std::string journalDir;    // where the repair journals its temporaries; empty: none
  int workers = 5;
  EventSink* events = nullptr;  // "download-with-progress" of what is fetched again; may be null
  // Signs kept by earlier reads (used by both verifications), and where those of the files
  // written go; may be null.
  DigestCache* digests = nullptr;
};

struct FolderRepair {
  FolderVerification before;
  FolderVerification after;
  int64_t filesFetched = 0;    // files downloaded again whole
  int64_t filesPatched = 0;    // files of which only the differing objects were fetched
  int64_t objectsFetched = 0;  // objects fetched for patched files
  int64_t bytesFetched = 0;    // bytes of those objects
  int64_t linksSet = 0;
  int64_t modesSet = 0;
  int64_t dirsMade = 0;
  int64_t extrasRemoved = 0;
  std::vector<std::string> failures;  // what could not be repaired, one text each
};

// Verifies, fetches only what differs (a file of the task's size object by object where the
// task gives its object boundaries, else the whole file, replacing what is there), sets links and
// modes again, removes extras when asked, and verifies again. Nothing is written outside the
// folder or through a link. A directory that is not empty where the task has something else is
// removed only with deleteExtra.
Result<FolderRepair> RepairFolder(api::Requester& requester, const PrepareUploadResponse& task,
                                  const std::vector<UploadTaskFile>& entries, const std::string& dir,
                                  const UploadSystemUserInfo& local, const RepairOptions& opts);

template <>
struct RecordFields<FolderDifference> {
  using R = FolderDifference;
  static constexpr const char* kName = "FolderDifference";
  static constexpr auto kFields = std::make_tuple(
      Field("kind", &R::kind, "Kind"), Field("path", &R::path, "Path"), Field("local_size", &R::localSize, "LocalSize"),
      Field("task_size", &R::taskSize, "TaskSize"), Field("local_target", &R::localTarget, "LocalTarget"),
      Field("task_target", &R::taskTarget, "TaskTarget"), Field("local_mode", &R::localMode, "LocalMode"),
      Field("task_mode", &R::taskMode, "TaskMode"), Field("local_type", &R::localType, "LocalType"),
      Field("task_type", &R::taskType, "TaskType"));
};
template <>
struct RecordFields<FolderDiffCount> {
  using R = FolderDiffCount;
  static constexpr const char* kName = "FolderDiffCount";
  static constexpr auto kFields = std::make_tuple(Field("kind", &R::kind, "Kind"), Field("count", &R::count, "Count"));
};
template <>
struct RecordFields<FolderVerification> {
  using R = FolderVerification;
  static constexpr const char* kName = "FolderVerification";
  static constexpr auto kFields =
      std::make_tuple(Field("task_uuid", &R::taskUuid, "TaskUuid"), Field("folder", &R::folder, "Folder"),
                      Field("entries", &R::entries, "Entries"), Field("matching", &R::matching, "Matching"),
                      Field("modes_compared", &R::modesCompared, "ModesCompared"),
                      Field("extras_looked", &R::extrasLooked, "ExtrasLooked"),
                      Field("differences", &R::differences, "Differences"), Field("counts", &R::counts, "Counts"));
};
template <>
struct RecordFields<FolderRepair> {
  using R = FolderRepair;
  static constexpr const char* kName = "FolderRepair";
  static constexpr auto kFields = std::make_tuple(
      Field("before", &R::before, "Before"), Field("after", &R::after, "After"),
      Field("files_fetched", &R::filesFetched, "FilesFetched"),
      Field("files_patched", &R::filesPatched, "FilesPatched"),
      Field("objects_fetched", &R::objectsFetched, "ObjectsFetched"),
      Field("bytes_fetched", &R::bytesFetched, "BytesFetched"), Field("links_set", &R::linksSet, "LinksSet"),
      Field("modes_set", &R::modesSet, "ModesSet"), Field("dirs_made", &R::dirsMade, "DirsMade"),
      Field("extras_removed", &R::extrasRemoved, "ExtrasRemoved"), Field("failures", &R::failures, "Failures"));
};

}  // namespace vt
