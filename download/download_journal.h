// A small journal of each running download under the data directory: its task, its save folder
// and the temporary files it has there at the moment. A process that is killed mid-download
// leaves its journal behind; the next start removes what that journal names (only our own
// temporary names, only beneath its save folder, never through a link) and the cached objects
// that no live download refers to. Finished verified files need no journal: a new download of
// the same task re-checks them by size and MD5 and fetches only the rest.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vt {

// ~/.vt/download_journal
std::string DefaultJournalDir();

// A file whose download stopped midway and can be continued: its temporary beside the final name,
// and the objects at its start that were written and synced to the disk before this was recorded.
// Nothing here is a sign: a continuing download checks each kept object against the sign the
// service gives for it.
struct PartialFile {
  std::string temp;              // relative to the save folder, in the same folder as `name`
  std::string name;              // the entry's name relative to the save folder
  std::string sign;              // the whole file's sign
  int64_t size = 0;              // the whole file's size
  std::vector<int64_t> objects;  // sizes of the kept objects, in file order
  int64_t Bytes() const;
};

// The partial files of one interrupted download, for the page and `vt download`.
struct InterruptedDownload {
  std::string taskUuid;
  std::string saveDir;    // where the entries go (the save path, or the task's folder beneath it)
  std::string savePath;   // the folder the user chose
  std::string policy;     // the conflict policy's text
  std::string entry;      // the one entry downloaded, as the service names it; empty for the task
  int64_t totalSize = 0;  // the task's size
  int64_t keptBytes = 0;  // what the partial files hold
  std::vector<PartialFile> files;
};

class DownloadJournal {
 public:
  // Writes the journal file in `dir` (created when missing); an empty `dir` keeps no journal.
  DownloadJournal(const std::string& dir, const std::string& taskUuid, const std::string& saveDir);
  // Removes the journal file: the download has ended and cleaned up after itself (End, if not yet).
  ~DownloadJournal();
  DownloadJournal(const DownloadJournal&) = delete;
  DownloadJournal& operator=(const DownloadJournal&) = delete;

  // A temporary file at `rel` (relative to the save folder) exists from now on / no longer.
  void AddTemp(const std::string& rel);
  // RemoveTemp only once the file is gone or still named by another AddTemp: it is not written at once.
  void RemoveTemp(const std::string& rel);
  // Directories this download made (relative), which get their final modes only at its end: a
  // killed download leaves them owner-only, and the next download of the task into the same
  // folder takes them over (TakeUnfinishedDirs) to give them their modes.
  void AddDirs(const std::vector<std::string>& rels);

  // The download has ended: the partial files it keeps go into their own record for a download
  // that continues them, and the journal file is removed. Nothing is journalled after it.
  void End();

  // What a continuing download needs to know of the download itself; `entry` names the one entry
  // of a download of a single entry (continued as that entry alone), empty for a whole task.
  void SetResumeDetails(const std::string& savePath, const std::string& policy, int64_t totalSize,
                        const std::string& entry = "");
  // A partial file's kept objects (after they were synced); replaces its earlier record.
  void RecordPartial(const PartialFile& p);
  // The partial file is finished, given up or removed.
  void DropPartial(const std::string& temp);
  // Partial files of an earlier run, kept on by this download (as temporaries that may be continued).
  void AdoptPartials(const std::vector<PartialFile>& files);

 private:
  void Write();  // under mu_

  std::mutex mu_;
  std::string path_;
  std::string taskUuid_;
  std::string saveDir_;
  std::multiset<std::string> temps_;
  std::set<std::string> dirs_;
  std::string savePath_;
  std::string policy_;
  std::string entry_;
  int64_t totalSize_ = 0;
  std::map<std::string, PartialFile> partials_;  // by temporary
};

// Keeps one temporary file in the journal for its lifetime (declare before the file's guard, so
// that the file is gone first).
class JournalTemp {
 public:
  JournalTemp(DownloadJournal* j, std::string rel) : j_(j), rel_(std::move(rel)) {
    if (j_) j_->AddTemp(rel_);
  }
  ~JournalTemp() {
    if (j_ && !keep_) j_->RemoveTemp(rel_);
  }
  // The file stays (a partial file to continue later): it stays in the journal too.
  void Keep() { keep_ = true; }
  JournalTemp(const JournalTemp&) = delete;
  JournalTemp& operator=(const JournalTemp&) = delete;

 private:
  DownloadJournal* j_;
  std::string rel_;
  bool keep_ = false;
};

// The partial files an earlier run left for one download, taken by name as its entries come up.
class ResumableFiles {
 public:
  ResumableFiles() = default;
  explicit ResumableFiles(std::vector<PartialFile> files);
  // The partial file of the entry `name`, once.
  std::optional<PartialFile> Take(const std::string& name);
  int64_t Bytes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PartialFile> byName_;
};

// Start-up clean-up after earlier runs. Journals of processes that are gone: the temporaries
// they name are removed, then the journal. A journal that cannot be read, names a save folder
// that is not an absolute path, or a temporary that is not one of our names beneath it, is not
// trusted: it is removed with a log line and nothing it names is touched. When no live download
// is left, the files in the object cache directory are removed too. Returns the number of files
// removed.
// The directories a dead download made and never finished are kept aside (only plain relative
// names) for the next download of that task into that folder.
int CleanUpAfterEarlierRuns(const std::string& journalDir, const std::string& cacheDir);

// Directories a download made and could not finish (an entry in them failed), kept aside the same
// way for the next download (or retry) of `taskUuid` into `saveDir`.
void KeepDirsUnfinished(const std::string& journalDir, const std::string& taskUuid, const std::string& saveDir,
                        const std::vector<std::string>& dirs);

// Those directories for a download of `taskUuid` into `saveDir`; what is taken is forgotten.
std::vector<std::string> TakeUnfinishedDirs(const std::string& journalDir, const std::string& taskUuid,
                                            const std::string& saveDir);

// A dead or ended download's partial files are kept (a killed one's by the start-up clean-up) in a
// record of their own beside the journals; a record that cannot be read, or a file in it that is
// not one of our temporaries beneath its save folder, is ignored with a log line.
// The partial files kept for a download of `taskUuid` into `saveDir`, handed to `into` (which keeps
// them from now on) and forgotten here.
std::vector<PartialFile> TakePartialFiles(const std::string& journalDir, const std::string& taskUuid,
                                          const std::string& saveDir, DownloadJournal& into);
// Every interrupted download with partial files kept, oldest first.
std::vector<InterruptedDownload> ListInterruptedDownloads(const std::string& journalDir);
// Removes the partial files kept for a download of `taskUuid` into `saveDir` and their record;
// returns how many files were removed.
int DiscardInterruptedDownload(const std::string& journalDir, const std::string& taskUuid, const std::string& saveDir);

// Partial files kept longer than `maxAgeSeconds` (by their record's last write) are removed with
// their record, each with a log line; so are records of unfinished directories that old. Only
// our temporary names beneath the record's save folder are touched, never through a link. Returns
// the number of files removed.
int ExpireInterruptedDownloads(const std::string& journalDir, int64_t maxAgeSeconds);

}  // namespace vt
