/*
 * Records on disk what a download has left in its save folder, so that a later run can remove or
 * continue it. A running download rewrites its .journal file as its state changes; a clean end, or
 * the start-up clean-up after a killed process, turns that into a .resume record for partial
 * files, and the clean-up also puts unfinished directories into an .unfinished record. A later
 * download takes over the records that match its task and save folder, while others are listed,
 * discarded or expired. New records are written before the ones they replace are deleted, so a
 * kill in between doesn't lose track of the files. Names read back are checked before anything on
 * disk is touched.
 */
#include "download/download_journal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "download/local_file.h"
#include "download/safe_fs.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

constexpr const char* kSuffix = ".journal";
constexpr const char* kUnfinished = ".unfinished";
constexpr const char* kResume = ".resume";

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Plain relative directory names from a journal, or nothing when any is not one.
std::vector<std::string> PlainDirs(const json& j) {
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains("dirs") || !j["dirs"].is_array()) return out;
  for (const auto& d : j["dirs"]) {
    // One bad name discards the whole list, including names already collected, so a damaged record
    // is never used in part.
    if (!d.is_string() || !safefs::SplitEntryName(d.get<std::string>()).ok()) return {};
    out.push_back(d.get<std::string>());
  }
  return out;
}

// Writes a journal record whole (never through a link or a half-written temporary left beside
// it); not synced, as the records always were: they are rewritten as the download goes on.
Status SaveRecord(const std::string& path, const json& record) {
  // The replace handler matters because file names need not be valid UTF-8: with the default
  // handler dump() would throw on such bytes, here they become replacement characters.
  return WriteFileAtomic(path, record.dump(-1, ' ', false, json::error_handler_t::replace), 0600, Durability::Unsynced);
}

// Keeps the unfinished directories of a dead download's journal beside it, for the next download.
void KeepUnfinishedDirs(const std::string& journalPath, const json& j) {
  std::vector<std::string> dirs = PlainDirs(j);
  if (dirs.empty() || !j.contains("task") || !j["task"].is_string()) return;
  // save_dir is read without a check here; the clean-up has already made sure that it is a string
  // before the journal gets this far.
  json keep{{"version", 1}, {"task", j["task"]}, {"save_dir", j["save_dir"]}, {"dirs", dirs}};
  // The record keeps the journal's stem, so "4711-0.journal" gives "4711-0.unfinished".
  const std::string path = journalPath.substr(0, journalPath.size() - std::strlen(kSuffix)) + kUnfinished;
  if (Status st = SaveRecord(path, keep); !st.ok()) log::Warn("写入下载日志失败 " + st.message());
}

bool IsOurTempName(const std::string& leaf) { return IsTempName(leaf); }

// The names in a directory; none when it cannot be read (a journal directory not made yet).
std::vector<std::string> Names(const std::string& dir) {
  auto names = DirectoryNames(dir);
  return names.ok() ? std::move(names).value() : std::vector<std::string>{};
}

bool ProcessAlive(long pid) {
  // Zero and negative values must not reach kill(), where they stand for process groups or for
  // every process that may be signalled.
  if (pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return true;
  // Signal 0 delivers nothing and only tests for existence. EPERM also means alive: the process
  // exists but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes one temporary named by a journal: beneath the save folder, never through a link.
bool RemoveTemp(const std::string& saveDir, const std::string& rel) {
  auto parts = safefs::SplitEntryName(rel);
  // Only the last component has to be one of our temporary names; the components before it are the
  // directories that lead to it.
  if (!parts.ok() || parts->empty() || !IsOurTempName(parts->back())) return false;
  std::string leaf = parts->back();
  parts->pop_back();
  auto root = safefs::OpenRoot(saveDir);
  if (!root.ok()) return false;
  auto dir = safefs::OpenDirBeneath(root->get(), *parts, false);
  if (!dir.ok()) return false;
  struct stat st {};
  // The entry is examined without following a link, and anything but a regular file is left alone.
  // Both this test and the unlink go through the opened directory, not through a path resolved
  // again from the top.
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlinkat(dir->get(), leaf.c_str(), 0) == 0;
}

json PartialJson(const PartialFile& p) {
  return json{{"temp", p.temp}, {"name", p.name}, {"sign", p.sign}, {"size", p.size}, {"objects", p.objects}};
}

// A partial file as a record names it, or nothing when any part of it is not what we write: our
// temporary name, beside the entry's name, both plain relative names; a digest; sizes that fit.
std::optional<PartialFile> ReadPartial(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PartialFile p;
  p.temp = text("temp");
  p.name = text("name");
  p.sign = text("sign");
  auto temp = safefs::SplitEntryName(p.temp);
  auto name = safefs::SplitEntryName(p.name);
  if (!temp.ok() || !name.ok() || temp->empty() || name->empty() || !IsOurTempName(temp->back())) return std::nullopt;
  // Everything before the last component must agree: "a/b/TEMP" fits "a/b/movie" but not
  // "a/movie". The final rename therefore stays within one directory.
  if (std::vector<std::string>(temp->begin(), temp->end() - 1) !=
      std::vector<std::string>(name->begin(), name->end() - 1))
    return std::nullopt;
  if (!IsMd5Sign(p.sign) || !j.contains("size") || !j["size"].is_number_integer()) return std::nullopt;
  p.size = j["size"].get<int64_t>();
  // A partial file without a single kept object has nothing to continue, so an empty list is
  // refused like a size of zero.
  if (p.size <= 0 || !j.contains("objects") || !j["objects"].is_array() || j["objects"].empty()) return std::nullopt;
  int64_t sum = 0;
  for (const auto& o : j["objects"]) {
    if (!o.is_number_integer() || o.get<int64_t>() <= 0) return std::nullopt;
    sum += o.get<int64_t>();
    // The kept objects may fill the file but not exceed it: with size 100, objects of 60 and 40
    // pass, while 60 and 50 reach 110 and reject the whole entry.
    if (sum > p.size) return std::nullopt;
    p.objects.push_back(o.get<int64_t>());
  }
  return p;
}

void WriteResumeRecord(const std::string& path, const json& head, const std::vector<PartialFile>& files) {
  json rec = head;
  rec["partials"] = json::array();
  for (const auto& p : files) rec["partials"].push_back(PartialJson(p));
  if (Status st = SaveRecord(path, rec); !st.ok()) log::Warn("写入续传记录失败 " + st.message());
}

// One record of kept partial files, read strictly: the record as a whole, and each file in it.
struct ResumeRecord {
  std::string path;
  InterruptedDownload d;
};

// A record with a bad head is deleted and yields nothing. A bad file entry is merely skipped, so
// the result can hold an empty file list, which callers have to expect.
std::optional<ResumeRecord> ReadResumeRecord(const std::string& path) {
  std::ifstream in(path);
  json j = json::parse(in, nullptr, false);
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The object test must stay first, since the calls after it rely on j being an object; a failed
  // parse gives a discarded value and stops here too.
  if (!j.is_object() || j.value("version", 0) != 1 || text("task").empty() || text("save_dir").empty() ||
      text("save_dir").front() != '/' || !j.contains("partials") || !j["partials"].is_array()) {
    log::Warn("忽略无法读取的续传记录 " + path);
    ::unlink(path.c_str());
    return std::nullopt;
  }
  ResumeRecord r;
  r.path = path;
  r.d.taskUuid = text("task");
  r.d.saveDir = text("save_dir");
  // Without a recorded save path the folder the entries went into takes its place, so savePath is
  // not empty in the result.
  r.d.savePath = text("save_path").empty() ? r.d.saveDir : text("save_path");
  r.d.policy = text("policy");
  r.d.entry = text("entry");
  r.d.totalSize = j.contains("total_size") && j["total_size"].is_number_integer() ? j["total_size"].get<int64_t>() : 0;
  for (const auto& e : j["partials"]) {
    auto p = ReadPartial(e);
    if (!p) {
      log::Warn("忽略续传记录中无效的文件 " + path);
      continue;
    }
    r.d.keptBytes += p->Bytes();
    r.d.files.push_back(std::move(*p));
  }
  return r;
}

std::vector<ResumeRecord> ResumeRecords(const std::string& journalDir) {
  std::vector<ResumeRecord> out;
  if (journalDir.empty()) return out;
  std::vector<std::string> names = Names(journalDir);
  // Sorting makes the result independent of the order in which the directory happens to return its
  // names. The comparison is by text, so "10-0.resume" comes before "9-0.resume".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!EndsWith(name, kResume)) continue;
    if (auto r = ReadResumeRecord(JoinPath({journalDir, name}))) out.push_back(std::move(*r));
  }
  return out;
}

std::string RecordPathBeside(const std::string& journalPath, const char* suffix) {
  return journalPath.substr(0, journalPath.size() - std::strlen(kSuffix)) + suffix;
}

}  // namespace

std::string DefaultJournalDir() { return JoinPath({Paths().dataDir, "download_journal"}); }

DownloadJournal::DownloadJournal(const std::string& dir, const std::string& taskUuid, const std::string& saveDir)
    : taskUuid_(taskUuid), saveDir_(saveDir) {
  // An empty path_ is the sign for "no journal": the methods that change the journal return at
  // once on it, so callers need no test of their own.
  if (dir.empty()) return;
  Mkdir(dir);
  static std::atomic<uint64_t> counter{0};
  // The pid keeps processes apart and the counter keeps apart several journals of one process, as
  // in "4711-0.journal" and "4711-1.journal". The clean-up reads the pid from the front of such a
  // name when only a temporary of the record is left.
  path_ = JoinPath({dir, fmt::format("{}-{}{}", ::getpid(), counter.fetch_add(1), kSuffix)});
  std::lock_guard<std::mutex> lock(mu_);
  // The journal is written before there is any temporary to name, so a clean-up in another process
  // can already see that a download is live and leave the object cache alone.
  Write();
}

int64_t PartialFile::Bytes() const {
  int64_t n = 0;
  for (int64_t o : objects) n += o;
  return n;
}

DownloadJournal::~DownloadJournal() { End(); }

// Can be called more than once: the first call clears path_, so the destructor finds nothing left
// to do after an explicit End.
void DownloadJournal::End() {
  std::lock_guard<std::mutex> lock(mu_);
  if (path_.empty()) return;
  std::vector<PartialFile> kept;
  for (const auto& [temp, p] : partials_) {
    // A partial file counts as kept only while its temporary is still registered. A JournalTemp
    // destroyed without Keep has taken its registration back, so its file isn't offered for
    // continuing.
    if (temps_.count(temp) > 0) kept.push_back(p);
  }
  if (!kept.empty()) {
    // Partial files stay for a download that continues them; the record says which.
    WriteResumeRecord(RecordPathBeside(path_, kResume),
                      json{{"version", 1},
                           {"task", taskUuid_},
                           {"save_dir", saveDir_},
                           {"save_path", savePath_},
                           {"policy", policy_},
                           {"entry", entry_},
                           {"total_size", totalSize_}},
                      kept);
  }
  ::unlink(path_.c_str());
  // From here on the object behaves like one that was built without a journal directory.
  path_.clear();
}

void DownloadJournal::SetResumeDetails(const std::string& savePath, const std::string& policy, int64_t totalSize,
                                       const std::string& entry) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  savePath_ = savePath;
  policy_ = policy;
  entry_ = entry;
  totalSize_ = totalSize;
  // Written at once, because after a kill the clean-up can copy these details into the resume
  // record only from the journal file.
  Write();
}

// This does not register the temporary itself. AddTemp or AdoptPartials has to do that as well, or
// End and the clean-up will pass over the partial file.
void DownloadJournal::RecordPartial(const PartialFile& p) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  partials_[p.temp] = p;
  Write();
}

void DownloadJournal::DropPartial(const std::string& temp) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Dropping a name that has no record is harmless and saves the rewrite, so callers may drop
  // without knowing whether anything was recorded.
  if (partials_.erase(temp) > 0) Write();
}

void DownloadJournal::AdoptPartials(const std::vector<PartialFile>& files) {
  if (path_.empty() || files.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& p : files) {
    // Adoption registers a temporary once, even if it is adopted again. A JournalTemp for the same
    // file then raises the count to 2 and its end brings it back to 1, so an adopted file remains
    // continuable until DropPartial removes its record.
    if (partials_.count(p.temp) == 0) temps_.insert(p.temp);
    partials_[p.temp] = p;
  }
  Write();
}

ResumableFiles::ResumableFiles(std::vector<PartialFile> files) {
  for (auto& p : files) {
    std::string name = p.name;
    // Should two partial files carry the same entry name, the later one replaces the earlier.
    byName_[name] = std::move(p);
  }
}

// Lookup and removal happen under one lock, so two threads asking for the same entry can't both
// get its partial file and write to it.
std::optional<PartialFile> ResumableFiles::Take(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  PartialFile p = std::move(it->second);
  byName_.erase(it);
  return p;
}

// Counts only what has not been taken yet, so the figure shrinks as entries are handed out.
int64_t ResumableFiles::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t n = 0;
  for (const auto& [name, p] : byName_) n += p.Bytes();
  return n;
}

void DownloadJournal::AddTemp(const std::string& rel) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  temps_.insert(rel);
  // Rewritten before returning, so that a kill right afterwards still leaves the name on record
  // for the clean-up.
  Write();
}

void DownloadJournal::RemoveTemp(const std::string& rel) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing through the iterator removes one registration; erasing by value would drop every copy
  // in the multiset, including one that another holder still relies on.
  auto it = temps_.find(rel);
  if (it == temps_.end()) return;
  // The temporary is already gone (renamed to its name or removed), so a journal left naming it
  // makes the next start remove nothing: the file is rewritten at the next change, not now.
  temps_.erase(it);
}

void DownloadJournal::AddDirs(const std::vector<std::string>& rels) {
  if (path_.empty() || rels.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A directory reported twice is stored once, and the whole batch costs a single rewrite.
  dirs_.insert(rels.begin(), rels.end());
  Write();
}

// Writes the complete state each time, never a change on its own, so the newest file is sufficient
// by itself. A failure is only logged and the download goes on; the next change tries again with
// everything.
void DownloadJournal::Write() {
  json j{{"version", 1},
         {"pid", static_cast<long>(::getpid())},
         {"task", taskUuid_},
         {"save_dir", saveDir_},
         {"temps", json(std::vector<std::string>(temps_.begin(), temps_.end()))},
         {"dirs", json(std::vector<std::string>(dirs_.begin(), dirs_.end()))},
         {"save_path", savePath_},
         {"policy", policy_},
         {"entry", entry_},
         {"total_size", totalSize_},
         {"partials", json::array()}};
  for (const auto& [temp, p] : partials_) j["partials"].push_back(PartialJson(p));
  if (Status st = SaveRecord(path_, j); !st.ok()) log::Debug("写入下载日志失败 " + st.message());
}

namespace {

// A journal of a download that ended without removing it: its temporaries are removed, except
// those with kept objects (put on record for a download that continues them), and its unfinished
// directories are kept for the next download. How many temporaries went.
int SettleDeadJournal(const std::string& path, const json& j) {
  // The caller has checked the types of save_dir and temps and deletes the journal afterwards, so
  // whatever is worth keeping must be on record when this returns.
  int removed = 0;
  const std::string saveDir = j["save_dir"].get<std::string>();
  bool trusted = !saveDir.empty() && saveDir.front() == '/';
  // All names are checked before the first removal: a single bad one makes the whole journal
  // untrusted, and then not even its well-formed temporaries are removed.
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
    // Temporaries with kept objects stay for a download that continues them; the rest go.
    std::map<std::string, PartialFile> partials;
    if (j.contains("partials") && j["partials"].is_array()) {
      for (const auto& e : j["partials"]) {
        if (auto p = ReadPartial(e))
          partials[p->temp] = std::move(*p);
        else
          log::Warn("忽略下载日志中无效的续传文件 " + path);
      }
    }
    std::vector<PartialFile> kept;
    for (const auto& t : j["temps"]) {
      // The list of temporaries decides. A partial entry whose temporary isn't listed is not
      // carried over, just as End does it for a download that finished normally.
      auto it = partials.find(t.get<std::string>());
      if (it != partials.end()) {
        kept.push_back(it->second);
        continue;
      }
      if (RemoveTemp(saveDir, t.get<std::string>())) {
        ++removed;
        log::Info("删除上次下载留下的临时文件 " + JoinPath({saveDir, t.get<std::string>()}));
      }
    }
    if (!kept.empty()) {
      auto text = [&j](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
      };
      log::Info(fmt::format("保留上次下载中断的 {} 个文件，以便继续下载 {}", kept.size(), saveDir));
      // This has the same name End would have used, so if the process died after End wrote its
      // record but before the journal went, that record is replaced and not doubled.
      WriteResumeRecord(
          RecordPathBeside(path, kResume),
          json{{"version", 1},
               {"task", text("task")},
               {"save_dir", saveDir},
               {"save_path", text("save_path")},
               {"policy", text("policy")},
               {"entry", text("entry")},
               {"total_size",
                j.contains("total_size") && j["total_size"].is_number_integer() ? j["total_size"].get<int64_t>() : 0}},
          kept);
    }
    KeepUnfinishedDirs(path, j);
  }
  return removed;
}

}  // namespace

int CleanUpAfterEarlierRuns(const std::string& journalDir, const std::string& cacheDir) {
  int removed = 0;
  bool liveDownload = false;
  for (const std::string& name : Names(journalDir)) {
    const std::string path = JoinPath({journalDir, name});
    if (name.size() < std::strlen(kSuffix) ||
        name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) != 0) {
      // A half-written record of a killed process ("PID-N.journal.tmp-XXXXXX", the same for a
      // resume record, or "PID-N.journal.tmp" of an older version); a live process may be writing
      // its own at this moment.
      if (EndsWith(name, ".journal.tmp") || name.find(".journal.tmp-") != std::string::npos ||
          name.find(".resume.tmp-") != std::string::npos) {
        // strtol stops at the first character that isn't a digit: "4711-0.journal.tmp-Ab3" gives
        // 4711. A name that doesn't start with a number gives 0 and is left in place.
        const long pid = std::strtol(name.c_str(), nullptr, 10);
        if (pid > 0 && !ProcessAlive(pid)) ::unlink(path.c_str());
      }
      continue;
    }
    std::ifstream in(path);
    json j = json::parse(in, nullptr, false);
    // SettleDeadJournal indexes these fields without testing them again, so a field it comes to
    // depend on needs a test here as well.
    const bool shaped = j.is_object() && j.value("version", 0) == 1 && j.contains("pid") &&
                        j["pid"].is_number_integer() && j.contains("save_dir") && j["save_dir"].is_string() &&
                        j.contains("temps") && j["temps"].is_array();
    if (!shaped) {
      log::Warn("忽略无法读取的下载日志 " + path);
      ::unlink(path.c_str());
      continue;
    }
    // A journal of this very process counts as live too, so running the clean-up during a download
    // leaves that download's files alone.
    if (ProcessAlive(j["pid"].get<long>())) {
      liveDownload = true;
      continue;
    }
    removed += SettleDeadJournal(path, j);
    ::unlink(path.c_str());
  }
  // One live download is enough to keep the entire cache, since the journals don't say which
  // cached objects a download is using.
  if (!liveDownload) {
    // Nobody downloads now: cached copies of shared objects (and their temporaries) are left
    // over from a download that did not end.
    for (const std::string& name : Names(cacheDir)) {
      const std::string path = JoinPath({cacheDir, name});
      struct stat st {};
      // Links and directories stay where they are, and a file adds to the count only if its
      // removal succeeded.
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

void KeepDirsUnfinished(const std::string& journalDir, const std::string& taskUuid, const std::string& saveDir,
                        const std::vector<std::string>& dirs) {
  if (journalDir.empty() || dirs.empty()) return;
  static std::atomic<uint64_t> counter{0};
  ::mkdir(journalDir.c_str(), 0700);
  json j{{"version", 1}, {"task", taskUuid}, {"save_dir", saveDir}, {"dirs", dirs}};
  // The clock value separates this process from an earlier one that had the same pid, and the
  // counter separates calls that fall on the same tick.
  const std::string path =
      JoinPath({journalDir,
                fmt::format("left-{}-{}-{}{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count(),
                            counter.fetch_add(1), kUnfinished)});
  if (Status st = SaveRecord(path, j); !st.ok()) log::Warn("写入下载日志失败 " + st.message());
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
    auto text = [&j](const char* key) { return j[key].is_string() ? j[key].get<std::string>() : std::string(); };
    // The object test has to precede text(), which indexes j directly. Records of other tasks or
    // folders, and unreadable ones, are passed over without being deleted.
    if (!j.is_object() || text("task") != taskUuid || text("save_dir") != saveDir) continue;
    // Several records can match, and their directories are joined without removing duplicates. A
    // matching record with a bad name adds nothing but is still deleted.
    for (std::string& d : PlainDirs(j)) out.push_back(std::move(d));
    ::unlink(path.c_str());
  }
  return out;
}

std::vector<PartialFile> TakePartialFiles(const std::string& journalDir, const std::string& taskUuid,
                                          const std::string& saveDir, DownloadJournal& into) {
  std::vector<PartialFile> out;
  for (ResumeRecord& r : ResumeRecords(journalDir)) {
    // Both values are compared as plain text, so the same folder spelled differently, say with a
    // trailing slash, doesn't match.
    if (r.d.taskUuid != taskUuid || r.d.saveDir != saveDir) continue;
    // Held by the new journal before the record goes: a kill in between loses nothing.
    into.AdoptPartials(r.d.files);
    // The files may be moved out only now, because AdoptPartials above still needed their
    // contents.
    for (auto& p : r.d.files) out.push_back(std::move(p));
    ::unlink(r.path.c_str());
  }
  return out;
}

std::vector<InterruptedDownload> ListInterruptedDownloads(const std::string& journalDir) {
  std::vector<InterruptedDownload> out;
  for (ResumeRecord& r : ResumeRecords(journalDir)) {
    // Records whose entries were all rejected are not shown, as there would be nothing to
    // continue.
    if (r.d.files.empty()) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const InterruptedDownload& d) {
      return d.taskUuid == r.d.taskUuid && d.saveDir == r.d.saveDir;
    });
    if (same == out.end()) {
      out.push_back(std::move(r.d));
      continue;
    }
    // One task and folder gives one item: records holding 30 and 20 bytes are listed as a single
    // download with 50 kept bytes. The other details stay those of the first record.
    same->keptBytes += r.d.keptBytes;
    if (same->entry != r.d.entry) same->entry.clear();  // the task as a whole takes in both
    for (auto& p : r.d.files) same->files.push_back(std::move(p));
  }
  return out;
}

int DiscardInterruptedDownload(const std::string& journalDir, const std::string& taskUuid, const std::string& saveDir) {
  int removed = 0;
  for (ResumeRecord& r : ResumeRecords(journalDir)) {
    if (r.d.taskUuid != taskUuid || r.d.saveDir != saveDir) continue;
    for (const auto& p : r.d.files) {
      // Only files really removed are counted; the record goes in either case, so one whose
      // temporaries have already vanished doesn't linger in the list.
      if (RemoveTemp(r.d.saveDir, p.temp)) ++removed;
    }
    ::unlink(r.path.c_str());
  }
  if (removed > 0)
    log::Info(fmt::format("已删除中断下载的 {} 个文件: {} {}", removed, log::TaskCode(taskUuid), saveDir));
  return removed;
}

namespace {

// The record's age by its last write; nothing that is not a plain file (a link, a folder) is aged.
bool OlderThan(const std::string& path, int64_t maxAgeSeconds) {
  struct stat st {};
  // A file that can't be examined counts as not old, so doubt leads to keeping it.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Strictly greater, so a record exactly at the limit stays. A modification time in the future
  // gives a negative age and doesn't expire either.
  return static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime) > maxAgeSeconds;
}

}  // namespace

int ExpireInterruptedDownloads(const std::string& journalDir, int64_t maxAgeSeconds) {
  int removed = 0;
  if (journalDir.empty()) return removed;
  for (const std::string& name : Names(journalDir)) {
    if (!EndsWith(name, kUnfinished)) continue;
    const std::string path = JoinPath({journalDir, name});
    // These records name directories, which stay on disk; only the record is deleted, and it
    // doesn't add to the returned count.
    if (OlderThan(path, maxAgeSeconds) && ::unlink(path.c_str()) == 0) log::Info("删除过期的未完成目录记录 " + path);
  }
  for (ResumeRecord& r : ResumeRecords(journalDir)) {
    // The age is the record's and not that of the partial files, so all files in one record expire
    // together.
    if (!OlderThan(r.path, maxAgeSeconds)) continue;
    int files = 0;
    for (const auto& p : r.d.files) {
      if (RemoveTemp(r.d.saveDir, p.temp)) ++files;
    }
    ::unlink(r.path.c_str());
    removed += files;
    // The number of days is rounded down for the log: 604800 seconds show as 7, 100000 as 1.
    log::Info(fmt::format("删除保留超过 {} 天的中断下载: 任务 {} {}，{} 个文件", maxAgeSeconds / 86400,
                          log::TaskCode(r.d.taskUuid), r.d.saveDir, files));
  }
  return removed;
}

}  // namespace vt
