/*
 * Sends each log message through one replaceable process-wide logger to a JSON file, a plain file
 * and standard output. The free functions take a shared copy of the current logger and call it
 * outside the slot's mutex; Configure and Capture swap another logger in. FileLogger formats a
 * message once for each file and hands the bytes to a RotatingFile, which opens itself on first
 * use, rotates before a write that would pass the size limit, and then prunes old backups. Each
 * RotatingFile guards its descriptor, size and mode with its own mutex.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/fd.h"
#include "utils/timefmt.h"

namespace vt::log {
namespace fs = std::filesystem;

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string CallerText(const std::source_location& loc) {
  std::string file = loc.file_name();
  auto last = file.rfind('/');
  if (last != std::string::npos && last > 0) {
    // Keeps the last directory and the name: "/src/base/log.cpp" becomes "base/log.cpp". A path
    // with a single slash, such as "base/log.cpp", has no earlier one and stays whole.
    auto prev = file.rfind('/', last - 1);
    file = file.substr(prev == std::string::npos ? 0 : prev + 1);
  }
  return file + ":" + std::to_string(loc.line());
}

std::string JsonLine(Level level, const std::string& ts, const std::string& caller, const std::string& msg) {
  auto str = [](const std::string& s) {
    // Non-ASCII stays UTF-8; bytes that are not UTF-8 (odd file names) become U+FFFD, never an exception.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Put together by hand so that the keys keep this order; a nlohmann::json object would sort them
  // by name.
  std::string out = "{\"level\":\"";
  out += LevelName(level);
  out += "\",\"ts\":" + str(ts) + ",\"caller\":" + str(caller) + ",\"msg\":" + str(msg) + "}\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// RotatingFile

namespace {

// Splits "dir/vt-gui.log.json" into ("dir/vt-gui.log", ".json").
std::pair<std::string, std::string> SplitExt(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot inside a directory name is no extension: "logs.d/app" gives ("logs.d/app", "").
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

}  // namespace

RotatingFile::RotatingFile(std::string path, Options opts) : path_(std::move(path)), opts_(opts) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& stamp) const {
  auto [stem, ext] = SplitExt(path_);
  return stem + "-" + stamp + ext;
}

// Appends to an existing file or creates a new one, and sets fd_, size_ and mode_ to match. The
// caller holds mu_ and has no descriptor open, as fd_ is overwritten without a close.
Status RotatingFile::OpenLocked() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      fd_ = fd;
      // Counting starts at the present length, so the size limit also covers what earlier runs
      // wrote.
      size_ = st.st_size;
      // A log left readable by others (by older versions) becomes the owner's only.
      mode_ = st.st_mode & 0700;
      if ((st.st_mode & 07777) != mode_) ::fchmod(fd, mode_);
      return Status::Ok();
    }
    // Could not append: fall through and try to start a fresh file.
  }
  auto dir = fs::path(path_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (!ec) fs::permissions(dir, static_cast<fs::perms>(0744), ec);
      if (ec) return vt::Error("can't make directories for new logfile: " + ec.message());
    }
  }
  // The umask can take bits from the mode given here, and open ignores that mode if the file
  // already exists; the fchmod after it sets the mode exactly.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_);
  if (fd < 0) return vt::Error(fmt::format("can't open new logfile: {}", std::strerror(errno)));
  ::fchmod(fd, mode_);
  fd_ = fd;
  size_ = 0;
  return Status::Ok();
}

// Closes the full file, renames it to its backup name and opens a successor. If the rename or the
// open fails, fd_ stays -1, so the next Write begins again with OpenLocked.
Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) mode_ = st.st_mode & 0700;  // the successor keeps the owner's bits
    ::close(fd_);
    fd_ = -1;
  }
  std::string backup = BackupName(RotationTimestamp(std::chrono::system_clock::now()));
  // ENOENT means the log was removed or moved meanwhile; there is nothing to keep, and a new file
  // can be opened at once.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT)
    return vt::Error(fmt::format("can't rename log file: {}", std::strerror(errno)));
  return OpenLocked();
}

Status RotatingFile::Write(const std::string& bytes) {
  bool rotated = false;
  Status st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto len = static_cast<long long>(bytes.size());
    // A message larger than the limit could not fit even in an empty file, so it is refused before
    // any rotation.
    if (len > opts_.maxSize)
      return vt::Error(fmt::format("write length {} exceeds maximum file size {}", len, opts_.maxSize));
    if (fd_ < 0) {
      st = OpenLocked();
      if (!st.ok()) return st;
    }
    // Reaching the limit exactly is allowed: with 1048576 bytes, a file of 1048000 still takes 576
    // more, while 577 rotates first. A message is therefore not split across two files.
    if (size_ + len > opts_.maxSize) {
      st = RotateLocked();
      if (!st.ok()) return st;
      rotated = true;
    }
    st = WriteAll(fd_, bytes.data(), bytes.size());
    if (st.ok()) size_ += len;
  }
  // mu_ is released by now, so other threads can go on logging while the directory is scanned.
  if (rotated) Prune();
  return st;
}

void RotatingFile::Prune() {
  auto [stem, ext] = SplitExt(path_);
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix = fs::path(stem).filename().string() + "-";
  struct Backup {
    fs::path path;
    SysTime time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  // The error_code forms do not throw on a file system error; a directory that cannot be read ends
  // the loop, and the backups found so far are still judged.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name must be longer than prefix and extension together, which keeps the substr length
    // below from wrapping around. The prefixes also keep the two logs apart:
    // "vt-gui.log-<stamp>.json" does not begin with "vt-gui-".
    if (name.size() <= prefix.size() + ext.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!ext.empty() && name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    auto t = ParseRotationTimestamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
    // A name whose middle part is not a rotation time is not a backup and is left in place.
    if (!t) continue;
    backups.push_back({it->path(), *t});
  }
  // Newest first, so an index equals the number of backups sorted ahead of it.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * opts_.maxAgeDays;
  for (size_t i = 0; i < backups.size(); ++i) {
    // With maxBackups 5, indexes 0 to 4 stay and index 5 onward goes. A value of 0 turns off that
    // limit, here and for the age below.
    bool tooMany = opts_.maxBackups > 0 && static_cast<int>(i) >= opts_.maxBackups;
    bool tooOld = opts_.maxAgeDays > 0 && backups[i].time < cutoff;
    if (tooMany || tooOld) fs::remove(backups[i].path, ec);
  }
}

// ---------------------------------------------------------------------------------------------
// Loggers

namespace {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(Level level, const std::string& msg, const std::source_location& loc) = 0;
};

class DiscardLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(Level, const std::string&, const std::source_location&) override {}
};

// Goes straight to standard error, because reporting through the logger would lead back to the
// file that just failed.
void ReportWriteError(const std::string& what) {
  std::string line = fmt::format("{} write error: {}\n", LogTimestamp(std::chrono::system_clock::now()), what);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::atomic<bool> g_stdoutEcho{true};

}  // namespace

std::string TaskCode(const std::string& code) {
  // Codes of one or two characters are masked whole, since showing the last two would reveal all
  // of them.
  if (code.size() <= 2) return std::string(code.size(), '*');
  return std::string(code.size() - 2, '*') + code.substr(code.size() - 2);
}

namespace {

// One message, one line: a name holding a newline or a terminal control cannot forge or hide
// lines of the plain log (the JSON log escapes them by itself).
std::string PlainLine(const std::string& msg) {
  std::string out;
  out.reserve(msg.size() + 1);
  for (size_t i = 0; i < msg.size(); ++i) {
    const auto c = static_cast<unsigned char>(msg[i]);
    // The byte after the last one reads as 0, so a final 0xc2 matches no control and is copied
    // unchanged.
    const auto next = i + 1 < msg.size() ? static_cast<unsigned char>(msg[i + 1]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u{:04x}", next);  // a C1 control (U+0080..U+009F) in UTF-8
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\n';
  return out;
}

class FileLogger final : public Logger {
 public:
  FileLogger(Level level, const std::string& jsonPath, const std::string& plainPath)
      : level_(level), json_(jsonPath), plain_(plainPath) {}

  bool Enabled(Level level) const override { return level >= level_; }

  void Write(Level level, const std::string& msg, const std::source_location& loc) override {
    // The free Write function passes messages on without asking Enabled, so the level has to be
    // applied here.
    if (level < level_) return;
    auto now = std::chrono::system_clock::now();
    Status st = json_.Write(JsonLine(level, LogTimestamp(now), CallerText(loc), msg));
    // A failure in one file is reported and the other outputs still get the message.
    if (!st.ok()) ReportWriteError(st.message());
    std::string plain = PlainLine(msg);
    st = plain_.Write(plain);
    if (!st.ok()) ReportWriteError(st.message());
    if (!g_stdoutEcho.load(std::memory_order_relaxed)) return;
    // WriteAll may need several writes, and the lock keeps lines from different threads from
    // mixing.
    std::lock_guard<std::mutex> lock(stdout_mu_);
    (void)WriteAll(STDOUT_FILENO, plain.data(), plain.size());
  }

 private:
  Level level_;
  RotatingFile json_;
  RotatingFile plain_;
  std::mutex stdout_mu_;
};

std::atomic<bool> g_debug{false};

std::shared_ptr<Logger>& LoggerSlot() {
  // Never destroyed: workers may still log while the process exits.
  static auto* slot = new std::shared_ptr<Logger>(std::make_shared<DiscardLogger>());
  return *slot;
}
std::mutex& LoggerMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The returned copy keeps the logger alive until the caller is done, even if Swap replaces it
// meanwhile, and file writes do not hold up the slot's mutex.
std::shared_ptr<Logger> Current() {
  std::lock_guard<std::mutex> lock(LoggerMu());
  return LoggerSlot();
}

// Returns the logger that was installed before, which Capture keeps in order to put it back.
std::shared_ptr<Logger> Swap(std::shared_ptr<Logger> next) {
  std::lock_guard<std::mutex> lock(LoggerMu());
  std::swap(LoggerSlot(), next);
  return next;
}

}  // namespace

void Write(Level level, const std::string& msg, const std::source_location& loc) { Current()->Write(level, msg, loc); }

bool DebugEnabled() { return g_debug.load(); }

bool Enabled(Level level) { return Current()->Enabled(level); }

void SetStdoutEcho(bool on) { g_stdoutEcho.store(on, std::memory_order_relaxed); }

void Configure(const std::string& jsonLogPath, const std::string& plainLogPath, const std::string& debugMarker) {
  struct stat st {};
  if (::stat(debugMarker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) g_debug = true;
  Level level = g_debug ? Level::Debug : Level::Info;
  // The level is fixed in the new logger here. Neither file is touched yet: a path that cannot be
  // opened shows up at the first message, on standard error.
  Swap(std::make_shared<FileLogger>(level, jsonLogPath, plainLogPath));
}

// ---------------------------------------------------------------------------------------------
// Capture

struct Capture::State : Logger {
  mutable std::mutex mu;
  std::vector<Line> lines;
  // Accepts each level, so callers that ask Enabled before building debug text do build it during
  // a capture. DebugEnabled reads a separate flag and is not affected.
  bool Enabled(Level) const override { return true; }
  void Write(Level level, const std::string& msg, const std::source_location& loc) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back({level, msg, CallerText(loc)});
  }
};

// state_ is built before it is swapped in, so messages from other threads can arrive at once.
Capture::Capture() : state_(std::make_shared<State>()) { previous_ = Swap(state_); }

// previous_ was made from a shared_ptr to Logger, so casting back to that type is valid. Nested
// captures must end in reverse order, or an outer one would remove the logger of an inner one
// still in use.
Capture::~Capture() { Swap(std::static_pointer_cast<Logger>(previous_)); }

std::vector<Capture::Line> Capture::Lines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Copied under the lock, so the result stays valid while other threads keep adding lines.
  return state_->lines;
}

bool Capture::Has(Level level, const std::string& msg) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const Line& l) { return l.level == level && l.msg == msg; });
}

bool Capture::HasSubstring(const std::string& part) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const Line& l) { return l.msg.find(part) != std::string::npos; });
}

void Capture::Clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->lines.clear();
}

}  // namespace vt::log
