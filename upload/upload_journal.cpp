/*
 * Keeps a JSON record on disk for an upload in progress, so that one cut short can later be
 * listed, found, discarded or expired. A journal claims its task code in a process-wide set,
 * writes the record at once, and rewrites it after each finished file. Finish deletes the record,
 * while destruction alone only drops the claim, and a record left behind that way is what the
 * listing reports as interrupted. The set has its own mutex, apart from the one each journal holds
 * around its record.
 */
#include "upload/upload_journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "utils/fd.h"
#include "utils/strings.h"

namespace vt::upload {

using nlohmann::json;

namespace {

constexpr const char* kSuffix = ".upload";

// Task codes are six digits: the record's file name is made of one, never of anything else.
bool IsTaskCode(const std::string& s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened or parsed gives a discarded value instead of an exception, and so
// ends as nullopt like any record of the wrong shape.
std::optional<InterruptedUpload> Read(const std::string& path) {
  std::ifstream in(path);
  json j = json::parse(in, nullptr, false);
  InterruptedUpload u;
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
  };
  // The object test comes first because value() throws on anything else. Only these fields are
  // required; a missing storage_id, files, total_size or updated_at reads as 0.
  if (!j.is_object() || j.value("version", 0) != 1 || !IsTaskCode(text("task")) || number("task_id") <= 0 ||
      !j.contains("tree") || !j["tree"].is_object() || !j.contains("done") || !j["done"].is_array() ||
      !j.contains("paths") || !j["paths"].is_array())
    return std::nullopt;
  u.taskUuid = text("task");
  u.taskId = number("task_id");
  u.storageId = number("storage_id");
  u.tree = j["tree"];
  u.totalSize = number("total_size");
  u.files = number("files");
  u.updatedAt = number("updated_at");
  for (const auto& p : j["paths"])
    if (p.is_string()) u.paths.push_back(p.get<std::string>());
  for (const auto& d : j["done"])
    if (d.is_string()) u.done.insert(d.get<std::string>());
  return u;
}

std::mutex runningMu;
// Callers hold runningMu for as long as they use the returned set.
std::set<std::string>& Running() {
  static std::set<std::string> codes;
  return codes;
}

// The records' names in a directory; none when it cannot be read (not made yet).
std::vector<std::string> RecordNames(const std::string& dir) {
  auto names = DirectoryNames(dir);
  if (!names.ok()) return {};
  // The length test drops a file named just ".upload", so cutting the suffix off a returned name
  // always leaves at least one character.
  std::erase_if(*names, [](const std::string& n) { return n.size() <= std::strlen(kSuffix) || !n.ends_with(kSuffix); });
  return std::move(names).value();
}

}  // namespace

std::string DefaultUploadJournalDir() { return JoinPath({Paths().dataDir, "upload_journal"}); }

UploadJournal::UploadJournal(std::string dir, InterruptedUpload upload) : upload_(std::move(upload)) {
  if (!IsTaskCode(upload_.taskUuid)) return;
  {
    std::lock_guard<std::mutex> lock(runningMu);
    // False when another journal in this process holds the code; this one then writes no record
    // and leaves the other's claim alone when destroyed.
    claimed_ = Running().insert(upload_.taskUuid).second;
  }
  // With no directory the claim still stands, but path_ stays empty, which turns FileDone and
  // Finish into no-ops.
  if (dir.empty() || !claimed_) return;
  Mkdir(dir);
  path_ = JoinPath({dir, upload_.taskUuid + kSuffix});
  std::lock_guard<std::mutex> lock(mu_);
  Write();
}

UploadJournal::~UploadJournal() {
  if (!claimed_) return;
  std::lock_guard<std::mutex> lock(runningMu);
  Running().erase(upload_.taskUuid);
}

bool IsUploadRunning(const std::string& taskUuid) {
  std::lock_guard<std::mutex> lock(runningMu);
  return Running().count(taskUuid) > 0;
}

void UploadJournal::FileDone(const std::string& fullPath) {
  std::lock_guard<std::mutex> lock(mu_);
  if (path_.empty()) return;
  upload_.done.insert(fullPath);
  Write();
}

void UploadJournal::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  // Keeps a later FileDone from writing the record again; the claim lasts until destruction.
  path_.clear();
}

// Called with mu_ held and path_ set. The whole record is written each time, and bytes that are
// not valid UTF-8 are replaced, since dump() would otherwise throw on such a path.
void UploadJournal::Write() {
  json j{{"version", 1},
         {"task", upload_.taskUuid},
         {"task_id", upload_.taskId},
         {"storage_id", upload_.storageId},
         {"paths", upload_.paths},
         {"files", upload_.files},
         {"total_size", upload_.totalSize},
         {"updated_at", NowSeconds()},
         {"done", std::vector<std::string>(upload_.done.begin(), upload_.done.end())},
         {"tree", upload_.tree}};
  // Not synced: a record lost with the power costs only shards the service already holds.
  if (auto w =
          WriteFileAtomic(path_, j.dump(-1, ' ', false, json::error_handler_t::replace), 0600, Durability::Unsynced);
      !w) {
    // A failed write is only logged, so the upload goes on without an up-to-date record.
    log::Warn("写入上传记录失败 " + w.message());
  }
}

std::vector<InterruptedUpload> ListInterruptedUploads(const std::string& dir) {
  std::vector<InterruptedUpload> out;
  if (dir.empty()) return out;
  for (const std::string& name : RecordNames(dir)) {
    const std::string path = JoinPath({dir, name});
    auto u = Read(path);
    // The code inside must match the file name: a 123456.upload that holds task 654321 is deleted
    // like an unreadable one.
    if (!u || u->taskUuid + kSuffix != name) {
      log::Warn("忽略无法读取的上传记录 " + path);
      ::unlink(path.c_str());
      continue;
    }
    if (IsUploadRunning(u->taskUuid)) continue;
    out.push_back(std::move(*u));
  }
  // Newest first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

std::optional<InterruptedUpload> FindInterruptedUpload(const std::string& dir, const std::string& taskUuid) {
  // Goes through the full listing, so a running upload is not found and unreadable records are
  // deleted on the way.
  for (auto& u : ListInterruptedUploads(dir))
    if (u.taskUuid == taskUuid) return std::move(u);
  return std::nullopt;
}

bool DiscardInterruptedUpload(const std::string& dir, const std::string& taskUuid) {
  if (dir.empty() || !IsTaskCode(taskUuid)) return false;
  const std::string path = JoinPath({dir, taskUuid + kSuffix});
  if (::unlink(path.c_str()) != 0) return false;
  log::Info("放弃中断的上传: " + log::TaskCode(taskUuid));
  return true;
}

int ExpireInterruptedUploads(const std::string& dir, int64_t maxAgeSeconds) {
  int removed = 0;
  if (dir.empty()) return removed;
  const int64_t now = NowSeconds();
  for (const std::string& name : RecordNames(dir)) {
    const std::string code = name.substr(0, name.size() - std::strlen(kSuffix));
    if (!IsTaskCode(code) || IsUploadRunning(code)) continue;
    const std::string path = JoinPath({dir, name});
    struct stat st {};
    // The age comes from the file's modification time, which every rewrite renews, not from
    // updated_at. lstat does not follow links, so a link is skipped. With a limit of 604800
    // seconds, a record exactly 7 days old stays and one a second older goes.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || now - st.st_mtime <= maxAgeSeconds) continue;
    if (::unlink(path.c_str()) != 0) continue;
    ++removed;
    log::Info(fmt::format("删除保留超过 {} 天的中断上传记录: 任务 {}", maxAgeSeconds / 86400, log::TaskCode(code)));
  }
  return removed;
}

}  // namespace vt::upload
