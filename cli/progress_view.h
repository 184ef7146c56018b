// What `vt` shows while a transfer runs: on a terminal, one bar per active file and a total line
// (bytes, speed, ETA) redrawn in place; elsewhere nothing but finished lines. The byte counts of
// active files come from the trackers of the process-wide progress display.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::cli {

struct ActiveFile {
  std::string name;
  int64_t done = 0;
  int64_t total = 0;
};

struct Totals {
  int64_t doneBytes = 0;
  int64_t totalBytes = 0;
  int64_t doneEntries = 0;
  int64_t totalEntries = 0;
  double elapsedSeconds = 0;
};

// "[#########.........]" of `width` cells in all.
std::string Bar(double fraction, int width);
// "0:09", "12:34", "1:02:03"; "--:--" when unknown.
std::string FormatEta(double seconds);
// The frame: at most `maxBars` bar lines (the most recent active files), then the total line.
// Every line fits `columns` and ends with a newline.
std::string RenderFrame(const std::vector<ActiveFile>& active, const Totals& totals, int columns, size_t maxBars = 8);

// The state of one transfer as its events tell it, for the frame and the final summary.
class TransferModel {
 public:
  explicit TransferModel(bool download) : download_(download), start_(Clock::now()) {}

  // Download: the entries as "start-download" lists them. Upload: the tree's regular files.
  void SetEntries(const nlohmann::json& files, int64_t totalEntries);
  // A "download-with-progress" report. Returns true when it finished an entry (done or failed).
  bool OnDownloadReport(const nlohmann::json& report);
  // A "reader-with-progress" entry. Returns true when it finished a file.
  bool OnUploadProgress(const nlohmann::json& entry);

  // The frame for a terminal of `columns` columns, byte counts of active downloads taken from
  // the current progress display.
  std::string Frame(int columns);

  struct Failure {
    std::string name;
    std::string error;
  };
  std::vector<Failure> Failures() const;
  int64_t DoneEntries() const;
  int64_t DoneBytes() const;
  double ElapsedSeconds() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string name;
    int64_t size = 0;
    int64_t progress = 0;  // uploads: from the events
    bool active = false;
    bool finished = false;
    uint64_t order = 0;  // when it became active
  };

  const bool download_;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;          // by name
  std::map<std::string, std::string> signOwner_;  // object sign -> entry name (downloads)
  std::vector<Failure> failures_;
  int64_t totalEntries_ = 0;
  int64_t doneEntries_ = 0;
  int64_t doneBytes_ = 0;  // of finished entries
  int64_t totalBytes_ = 0;
  uint64_t nextOrder_ = 0;
};

}  // namespace vt::cli
