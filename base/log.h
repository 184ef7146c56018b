// The process-wide logger: discards everything until Configure() replaces it once at start-up;
// then every line goes to the JSON log, the plain-text log and standard output.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include <sys/types.h>

#include "utils/result.h"

namespace vt::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };
const char* LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

void Write(Level level, const std::string& msg, const std::source_location& loc);

inline void Debug(const std::string& msg, std::source_location loc = std::source_location::current()) {
  Write(Level::Debug, msg, loc);
}
inline void Info(const std::string& msg, std::source_location loc = std::source_location::current()) {
  Write(Level::Info, msg, loc);
}
inline void Warn(const std::string& msg, std::source_location loc = std::source_location::current()) {
  Write(Level::Warn, msg, loc);
}
inline void Error(const std::string& msg, std::source_location loc = std::source_location::current()) {
  Write(Level::Error, msg, loc);
}

// The debug flag: set once by Configure() when the marker is a regular file, never cleared.
bool DebugEnabled();

// A task code as lines above debug level show it: its last two digits ("****56"). The code
// opens the task to whoever holds it, and logs travel (support requests, shared machines).
std::string TaskCode(const std::string& code);
// Whether lines at `level` are written at all (lets callers skip building costly debug text).
bool Enabled(Level level);

// Looks up the debug marker, sets the level, and installs the three outputs. Called once by start-up.
void Configure(const std::string& jsonLogPath, const std::string& plainLogPath, const std::string& debugMarker);

// Whether log lines are also written to standard output (on by default). A terminal program whose
// standard output is its product (the `vt` command) turns it off before Configure().
void SetStdoutEcho(bool on);

// "dir/file.cpp:line" of a source location (the file's last directory and name).
std::string CallerText(const std::source_location& loc);

// One JSON line (with the trailing "\n") as written to the JSON log.
std::string JsonLine(Level level, const std::string& ts, const std::string& caller, const std::string& msg);

// A size-rotating file writer: rotated files get the UTC time before the last extension,
// at most `maxBackups` are kept and none older than `maxAgeDays`.
class RotatingFile {
 public:
  struct Options {
    long long maxSize = 1024LL * 1024;
    int maxBackups = 5;
    int maxAgeDays = 30;
  };
  RotatingFile(std::string path, Options opts);
  RotatingFile(std::string path) : RotatingFile(std::move(path), Options{}) {}
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status Write(const std::string& bytes);
  // Name a rotation at `utcStamp` would get ("vt-gui-<stamp>.log", "vt-gui.log-<stamp>.json").
  std::string BackupName(const std::string& utcStamp) const;
  // Removes rotated files beyond the limits; runs after a rotation, outside the write lock.
  void Prune();

 private:
  Status OpenLocked();
  Status RotateLocked();

  std::string path_;
  Options opts_;
  std::mutex mu_;
  int fd_ = -1;
  long long size_ = 0;
  mode_t mode_ = 0600;  // logs hold names, paths and codes: the owner's only
};

// Test support: captures every line (all levels) while alive, restoring the previous logger after.
class Capture {
 public:
  struct Line {
    Level level;
    std::string msg;
    std::string caller;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> Lines() const;
  bool Has(Level level, const std::string& msg) const;
  bool HasSubstring(const std::string& part) const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<void> previous_;
};

}  // namespace vt::log
