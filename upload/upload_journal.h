// The record of an upload whose task is registered but not yet completed: the task, the tree that
// was registered and the files already done. An upload that stops before its end (killed, the
// window closed, the link gone, cancelled) leaves it behind, and the upload can then be continued
// as the same task, with the same code: files done are not sent again, and of the others only the
// shards the service does not hold yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::upload {

// ~/.vt/upload_journal
std::string DefaultUploadJournalDir();

struct InterruptedUpload {
  std::string taskUuid;
  int64_t taskId = 0;
  int64_t storageId = 0;
  std::vector<std::string> paths;  // the chosen paths
  nlohmann::json tree;             // the file tree that was registered
  std::set<std::string> done;      // full paths of the files done
  int64_t files = 0;               // regular files of the tree
  int64_t totalSize = 0;
  int64_t updatedAt = 0;  // seconds since the epoch
};

class UploadJournal {
 public:
  // Writes the record in `dir` (created when missing); an empty `dir` keeps none. The task is
  // marked as being uploaded by this process until the journal goes: a second upload of the same
  // task at the same time gets a journal that is not `claimed()` and keeps nothing.
  UploadJournal(std::string dir, InterruptedUpload upload);
  ~UploadJournal();
  UploadJournal(const UploadJournal&) = delete;
  UploadJournal& operator=(const UploadJournal&) = delete;

  bool claimed() const { return claimed_; }

  void FileDone(const std::string& fullPath);
  // The task is completed: nothing is left to continue.
  void Finish();

 private:
  void Write();  // under mu_

  std::mutex mu_;
  std::string path_;
  InterruptedUpload upload_;
  bool claimed_ = false;
};

// The task is being uploaded by this process now (its record is not an interrupted one).
bool IsUploadRunning(const std::string& taskUuid);

// Every record that reads back whole, newest first, but those of uploads running in this process;
// one that does not read back is removed with a log line.
std::vector<InterruptedUpload> ListInterruptedUploads(const std::string& dir);
std::optional<InterruptedUpload> FindInterruptedUpload(const std::string& dir, const std::string& taskUuid);
// Gives the upload up (its task stays unfinished on the service, which lets it expire).
bool DiscardInterruptedUpload(const std::string& dir, const std::string& taskUuid);

// Records not written for more than `maxAgeSeconds` are removed, each with a log line (only plain
// files named "CODE.upload", never through a link, never one this process is uploading). Returns
// how many went.
int ExpireInterruptedUploads(const std::string& dir, int64_t maxAgeSeconds);

}  // namespace vt::upload
