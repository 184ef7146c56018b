// A small journal of each running download under the data directory: its task, its save folder
// and the temporary files it has there at the moment. A process that is killed mid-download
// leaves its journal behind; the next start removes what that journal names (only our own
// temporary names, only beneath its save folder, never through a link) and the cached objects
// that no live download refers to. Finished verified files need no journal: a new download of
// the same task re-checks them by size and MD5 and fetches only the rest.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vt {

// ~/.vt/download_journal
std::string DefaultJournalDir();

class DownloadJournal {
 public:
  // Writes the journal file in `dir` (created when missing); an empty `dir` keeps no journal.
  DownloadJournal(const std::string& dir, const std::string& taskUuid, const std::string& saveDir);
  // Removes the journal file: the download has ended and cleaned up after itself.
  ~DownloadJournal();
  DownloadJournal(const DownloadJournal&) = delete;
  DownloadJournal& operator=(const DownloadJournal&) = delete;

  // A temporary file at `rel` (relative to the save folder) exists from now on / no longer.
  void AddTemp(const std::string& rel);
  void RemoveTemp(const std::string& rel);
  // Directories this download made (relative), which get their final modes only at its end: a
  // killed download leaves them owner-only, and the next download of the task into the same
  // folder takes them over (TakeUnfinishedDirs) to give them their modes.
  void AddDirs(const std::vector<std::string>& rels);

 private:
  void Write();  // under mu_

  std::mutex mu_;
  std::string path_;
  std::string taskUuid_;
  std::string saveDir_;
  std::multiset<std::string> temps_;
  std::set<std::string> dirs_;
};

// Keeps one temporary file in the journal for its lifetime (declare before the file's guard, so
// that the file is gone first).
class JournalTemp {
 public:
  JournalTemp(DownloadJournal* j, std::string rel) : j_(j), rel_(std::move(rel)) {
    if (j_) j_->AddTemp(rel_);
  }
  ~JournalTemp() {
    if (j_) j_->RemoveTemp(rel_);
  }
  JournalTemp(const JournalTemp&) = delete;
  JournalTemp& operator=(const JournalTemp&) = delete;

 private:
  DownloadJournal* j_;
  std::string rel_;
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

// Those directories for a download of `taskUuid` into `saveDir`; what is taken is forgotten.
std::vector<std::string> TakeUnfinishedDirs(const std::string& journalDir, const std::string& taskUuid,
                                            const std::string& saveDir);

}  // namespace vt
