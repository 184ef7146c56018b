// The part of a file complete from its start, kept for a download that continues after a kill:
// recorded as objects arrive (each record after a sync), checked again when a later run takes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/download_context.h"
#include "download/download_journal.h"
#include "download/file_digest.h"
#include "download/objects_at_once.h"
#include "transfer/records.h"
#include "utils/result.h"

namespace vt {

// Records the part of a file complete from its start, for a download that continues after a kill,
// each record only after the file was synced. The sync waits for the disk (about 0.1 s for 64 MiB),
// which the next objects need not do: it runs on a thread beside the transfer, and what is offered
// while one runs is recorded by the next (the latest offer wins).
class PrefixRecorder {
 public:
  PrefixRecorder(DownloadJournal* journal, int fd, std::string localPath)
      : journal_(journal), fd_(fd), localPath_(std::move(localPath)) {}
  ~PrefixRecorder() { Finish(false); }
  PrefixRecorder(const PrefixRecorder&) = delete;
  PrefixRecorder& operator=(const PrefixRecorder&) = delete;

  // The first `p.objects.size()` objects are written.
  void Offer(PartialFile p);
  // Waits for the record under way, and with `recordLast` for the last one offered too; then the
  // number of objects recorded.
  size_t Finish(bool recordLast);

 private:
  void Loop();
  void Record(const PartialFile& p);

  DownloadJournal* journal_;
  int fd_;
  std::string localPath_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<PartialFile> offered_;
  size_t recorded_ = 0;
  bool started_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// The kept start of a partial file, read back object by object: each object must match the sign
// the service gives for it (the record's sizes only say where objects end). The bytes feed the
// whole file's digest too. False at the first object that does not match or cannot be read.
bool CheckKeptObjects(int fd, const PartialFile& p, const std::vector<std::string>& objects, RunningFileDigest& whole,
                      std::vector<ObjectSpan>& spans, int64_t& offset);

// A partial file is kept for a later continuation unless the user cancelled or its content was
// found wrong (any of its objects, or the file).
bool KeepsPartial(const Status& s, const UploadTaskFile& entry, const std::vector<std::string>& objects,
                  const DownloadContext& ctx);

}  // namespace vt
