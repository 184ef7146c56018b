/*
 * Keeps a JSON map from a task's uuid to the folder it was downloaded into, and decides whether a
 * request counts as a whole-task download. Nothing stays in memory: a lookup reads the file again,
 * and a store reads it, adds its entry, trims the oldest and swaps in a new file by rename. One
 * mutex is held over the whole read-change-write, so threads of this process don't lose each
 * other's entries. Failures are logged and not returned to the caller.
 */
#include "download/download_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "download/local_file.h"
#include "utils/fd.h"
#include "utils/owner.h"
#include "utils/strings.h"

namespace vt {

namespace {

using nlohmann::json;

std::mutex& FileMutex() {
  static std::mutex mu;
  return mu;
}

// {"uuid": {"folder": "/abs", "at": seconds}, ...}; anything that is not of that form is left out.
json ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::stringstream text;
  text << in.rdbuf();
  json j = json::parse(text.str(), nullptr, false);
  if (!j.is_object()) {
    log::Warn("下载文件夹记录无法读取，已忽略: " + path);
    return json::object();
  }
  json out = json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json& v = it.value();
    if (v.is_object() && v.contains("folder") && v["folder"].is_string() && v.contains("at") &&
        v["at"].is_number_integer()) {
      const std::string folder = v["folder"].get<std::string>();
      // A NUL inside the string would cut the path short in system calls, so such an entry is
      // dropped along with empty and relative ones.
      if (!folder.empty() && folder.front() == '/' && folder.find('\0') == std::string::npos) out[it.key()] = v;
    }
  }
  return out;
}

}  // namespace

std::string DefaultDownloadFoldersPath() { return JoinPath({Paths().dataDir, "download_folders.json"}); }

void RememberDownloadFolder(const std::string& path, const std::string& taskUuid, const std::string& folder) {
  if (taskUuid.empty() || folder.empty() || folder.front() != '/') return;
  std::lock_guard<std::mutex> lock(FileMutex());
  json all = ReadAll(path);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  all[taskUuid] = {{"folder", folder}, {"at", now.count()}};
  if (all.size() > kMaxRememberedFolders) {
    std::vector<std::pair<int64_t, std::string>> byAge;
    for (auto it = all.begin(); it != all.end(); ++it) byAge.emplace_back(it.value()["at"].get<int64_t>(), it.key());
    std::sort(byAge.begin(), byAge.end());
    // byAge runs from oldest to newest, with equal seconds ordered by uuid. With 501 entries only
    // i = 0 passes (0 + 500 < 501), so just the oldest goes.
    for (size_t i = 0; i + kMaxRememberedFolders < byAge.size(); ++i) all.erase(byAge[i].second);
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) Mkdir(path.substr(0, slash));
  const std::string tmp = path + "." + TempName("");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string text = all.dump();
  // The rename comes last, after a complete write, so a reader finds either the old file or the
  // whole new one.
  if (!fd.valid() || !WriteAll(fd.get(), text.data(), text.size()).ok() || ::rename(tmp.c_str(), path.c_str()) != 0) {
    log::Warn("记录下载文件夹失败: " + path + ": " + ErrnoText(errno));
    (void)::unlink(tmp.c_str());
  }
}

std::string RememberedDownloadFolder(const std::string& path, const std::string& taskUuid) {
  std::lock_guard<std::mutex> lock(FileMutex());
  json all = ReadAll(path);
  auto it = all.find(taskUuid);
  return it == all.end() ? std::string() : (*it)["folder"].get<std::string>();
}

bool CoversWholeTask(const PrepareUploadResponse& task, const std::vector<UploadTaskFile>& files) {
  const auto regular =
      std::count_if(files.begin(), files.end(), [](const UploadTaskFile& e) { return !e.dir && !e.link; });
  // An empty request is never whole, even for a task with no regular files; directories and links
  // don't count towards the comparison.
  return !files.empty() && regular == task.fileCount;
}

}  // namespace vt
