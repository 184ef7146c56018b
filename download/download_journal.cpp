/*
 * Records on disk what a running download has unfinished, and uses those records to tidy up after
 * a process that died. A DownloadJournal keeps its temporaries and directories in memory and
 * rewrites its whole file when they change, under one mutex. Its destructor unlinks the file, so a
 * journal whose process is gone marks a download that was cut off. CleanUpAfterEarlierRuns deletes
 * the temporaries such journals name and saves their directories in a separate file, which
 * TakeUnfinishedDirs later hands out once; the clean-up must therefore run first.
 */
#include "download/download_journal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "download/safe_fs.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

constexpr const char* kSuffix = ".journal";
// This ending matches neither ".journal" nor ".journal.tmp", so the clean-up loop leaves these
// files alone until TakeUnfinishedDirs claims them.
constexpr const char* kUnfinished = ".unfinished";

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  // The length test must come first: the subtraction is unsigned and would wrap for a name shorter
  // than the tail.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Plain relative directory names from a journal, or nothing when any is not one.
std::vector<std::string> PlainDirs(const json& j) {
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains("dirs") || !j["dirs"].is_array()) return out;
  for (const auto& d : j["dirs"]) {
    // One bad name discards the whole list, including the names already collected.
    if (!d.is_string() || !safefs::SplitEntryName(d.get<std::string>()).ok()) return {};
    out.push_back(d.get<std::string>());
  }
  return out;
}

// Keeps the unfinished directories of a dead download's journal beside it, for the next download.
void KeepUnfinishedDirs(const std::string& journalPath, const json& j) {
  std::vector<std::string> dirs = PlainDirs(j);
  if (dirs.empty() || !j.contains("task") || !j["task"].is_string()) return;
  // "save_dir" is read here without a check, so the caller must already have made sure that it is
  // present.
  json keep{{"version", 1}, {"task", j["task"]}, {"save_dir", j["save_dir"]}, {"dirs", dirs}};
  // "4021-0.journal" becomes "4021-0.unfinished"; the path must end in kSuffix for the cut to be
  // right.
  const std::string path = journalPath.substr(0, journalPath.size() - std::strlen(kSuffix)) + kUnfinished;
  std::ofstream(path, std::ios::trunc) << keep.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Decides what may be deleted: "a.vtdl-x.part" passes, a plain "a.part" does not.
bool IsOurTempName(const std::string& leaf) {
  return leaf.find(".vtdl-") != std::string::npos && leaf.size() > 5 && leaf.compare(leaf.size() - 5, 5, ".part") == 0;
}

// The files of a directory (names only), without following links.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened reads as empty. The names are all collected before the
  // caller starts deleting, so removals do not disturb the listing.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

bool ProcessAlive(long pid) {
  // kill gives zero and negative numbers a process-group meaning, so they are ruled out first.
  // Signal 0 only tests for existence, and EPERM means that the process exists but belongs to
  // someone else. A pid reused by another program also counts as alive, which keeps the journal.
  if (pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes one temporary named by a journal: beneath the save folder, never through a link.
bool RemoveTemp(const std::string& saveDir, const std::string& rel) {
  auto parts = safefs::SplitEntryName(rel);
  if (!parts.ok() || parts->empty() || !IsOurTempName(parts->back())) return false;
  std::string leaf = parts->back();
  parts->pop_back();
  auto root = safefs::OpenRoot(saveDir);
  if (!root.ok()) return false;
  auto dir = safefs::OpenDirBeneath(root.value.get(), *parts, false);
  if (!dir.ok()) return false;
  struct stat st {};
  // A link or directory that bears a temporary's name is left in place.
  if (::fstatat(dir.value.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlinkat(dir.value.get(), leaf.c_str(), 0) == 0;
}

}  // namespace

std::string DefaultJournalDir() { return JoinPath({Paths().dataDir, "download_journal"}); }

DownloadJournal::DownloadJournal(const std::string& dir, const std::string& taskUuid, const std::string& saveDir)
    : taskUuid_(taskUuid), saveDir_(saveDir) {
  // An empty path_ is what turns the other methods into no-ops.
  if (dir.empty()) return;
  Mkdir(dir);
  static std::atomic<uint64_t> counter{0};
  // The pid separates processes and the counter separates downloads within one, for example
  // "4021-0.journal" and "4021-1.journal".
  path_ = JoinPath({dir, fmt::format("{}-{}{}", ::getpid(), counter.fetch_add(1), kSuffix)});
  std::lock_guard<std::mutex> lock(mu_);
  Write();
}

DownloadJournal::~DownloadJournal() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void DownloadJournal::AddTemp(const std::string& rel) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  temps_.insert(rel);
  Write();
}

void DownloadJournal::RemoveTemp(const std::string& rel) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = temps_.find(rel);
  if (it == temps_.end()) return;
  // Erasing through the iterator drops one copy; erasing by value would drop all equal names,
  // although another holder may still have its own.
  temps_.erase(it);
  Write();
}

void DownloadJournal::AddDirs(const std::vector<std::string>& rels) {
  if (path_.empty() || rels.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  dirs_.insert(rels.begin(), rels.end());
  Write();
}

// The new text goes to a side file that is renamed over the journal, so a kill in between leaves
// the previous journal whole. A failure is only logged, and the download carries on.
void DownloadJournal::Write() {
  json j{{"version", 1},
         {"pid", static_cast<long>(::getpid())},
         {"task", taskUuid_},
         {"save_dir", saveDir_},
         {"temps", json(std::vector<std::string>(temps_.begin(), temps_.end()))},
         {"dirs", json(std::vector<std::string>(dirs_.begin(), dirs_.end()))}};
  const std::string tmp = path_ + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!out) {
      log::Debug("写入下载日志失败 " + tmp);
      return;
    }
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) log::Debug("写入下载日志失败 " + path_ + ": " + std::strerror(errno));
}

int CleanUpAfterEarlierRuns(const std::string& journalDir, const std::string& cacheDir) {
  int removed = 0;
  bool liveDownload = false;
  for (const std::string& name : Names(journalDir)) {
    const std::string path = JoinPath({journalDir, name});
    if (name.size() < std::strlen(kSuffix) ||
        name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) != 0) {
      // A half-written journal of a killed process.
      if (name.size() > 12 && name.compare(name.size() - 12, 12, ".journal.tmp") == 0) ::unlink(path.c_str());
      continue;
    }
    std::ifstream in(path);
    // Parsing without exceptions turns broken text into a discarded value, which then fails the
    // is_object test.
    json j = json::parse(in, nullptr, false);
    const bool shaped = j.is_object() && j.value("version", 0) == 1 && j.contains("pid") &&
                        j["pid"].is_number_integer() && j.contains("save_dir") && j["save_dir"].is_string() &&
                        j.contains("temps") && j["temps"].is_array();
    if (!shaped) {
      log::Warn("忽略无法读取的下载日志 " + path);
      ::unlink(path.c_str());
      continue;
    }
    if (ProcessAlive(j["pid"].get<long>())) {
      // One live process is enough to keep the whole object cache, because journals do not record
      // which cached objects are in use.
      liveDownload = true;
      continue;
    }
    const std::string saveDir = j["save_dir"].get<std::string>();
    bool trusted = !saveDir.empty() && saveDir.front() == '/';
    // All names are checked before any file is removed, so a single bad one means that nothing in
    // this journal is acted on.
    for (const auto& t : j["temps"]) {
      if (!trusted) break;
      if (!t.is_string()) {
        trusted = false;
        break;
      }
      auto parts = safefs::SplitEntryName(t.get<std::string>());
      if (!parts.ok() || !IsOurTempName(parts->back())) trusted = false;
    }
    if (!trusted) {
      log::Warn("忽略指向别处的下载日志 " + path);
    } else {
      for (const auto& t : j["temps"]) {
        // A temporary that is already gone returns false and is not counted.
        if (RemoveTemp(saveDir, t.get<std::string>())) {
          ++removed;
          log::Info("删除上次下载留下的临时文件 " + JoinPath({saveDir, t.get<std::string>()}));
        }
      }
      // Must happen before the journal is unlinked: afterwards nothing else would remember these
      // directories.
      KeepUnfinishedDirs(path, j);
    }
    ::unlink(path.c_str());
  }
  if (!liveDownload) {
    // Nobody downloads now: cached copies of shared objects (and their temporaries) are left
    // over from a download that did not end.
    for (const std::string& name : Names(cacheDir)) {
      const std::string path = JoinPath({cacheDir, name});
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

std::vector<std::string> TakeUnfinishedDirs(const std::string& journalDir, const std::string& taskUuid,
                                            const std::string& saveDir) {
  std::vector<std::string> out;
  if (journalDir.empty()) return out;
  for (const std::string& name : Names(journalDir)) {
    if (!EndsWith(name, kUnfinished)) continue;
    const std::string path = JoinPath({journalDir, name});
    std::ifstream in(path);
    json j = json::parse(in, nullptr, false);
    // Indexing a missing key adds a null, which reads as an empty string. On an array it would
    // throw, hence the is_object test ahead of these calls.
    auto text = [&j](const char* key) { return j[key].is_string() ? j[key].get<std::string>() : std::string(); };
    if (!j.is_object() || text("task") != taskUuid || text("save_dir") != saveDir) continue;
    // Several dead runs of the same task can add to the result, so a directory may appear more
    // than once.
    for (std::string& d : PlainDirs(j)) out.push_back(std::move(d));
    ::unlink(path.c_str());
  }
  return out;
}

}  // namespace vt
