/*
 * Derives the data file locations from the home directory and narrows the permissions of the data
 * directory. Paths builds its table on first use and returns a reference; ReloadPaths adds a newer
 * table and leaves the old ones in place, so earlier references stay valid but keep their old
 * values. A mutex guards both. The login record path bypasses the table and follows the
 * environment at each call.
 */
#include "base/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "utils/strings.h"

namespace vt {

std::string GetHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  const char* profile = std::getenv("USERPROFILE");
  return profile != nullptr ? profile : "";
}

void Mkdir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    // create_directories reports an existing non-directory as an error too, which is what we want.
    log::Error("创建目录失败: " + ec.message());
  }
}

void SecureDataDir(const std::string& dir) {
  if (dir.empty()) return;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log::Error("创建目录失败: " + dir + ": " + std::strerror(errno));
    return;
  }
  // Owner check, mode change and listing all go through this one descriptor, so they act on the
  // same directory even if the path is replaced meanwhile. O_NOFOLLOW makes the open fail when the
  // last component is a link.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log::Error("打开目录失败: " + dir + ": " + std::strerror(errno));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  if ((st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
  DIR* d = ::fdopendir(fd);  // owns fd from here
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (child < 0) continue;  // a link, or nothing the owner may read: left as it is
    struct stat cs {};
    if (::fstat(child, &cs) == 0 && cs.st_uid == ::geteuid()) {
      // Files lose the group and other bits and keep the owner's: 0644 becomes 0600 and 0755
      // becomes 0700. Folders get 0700, but their contents are not visited.
      const mode_t want = S_ISDIR(cs.st_mode) ? 0700 : (cs.st_mode & 0700);
      if ((S_ISDIR(cs.st_mode) || S_ISREG(cs.st_mode)) && (cs.st_mode & 07777) != want) ::fchmod(child, want);
    }
    ::close(child);
  }
  ::closedir(d);
}

AppPaths AppPaths::FromHome(const std::string& home) {
  AppPaths p;
  p.home = home;
  p.dataDir = JoinPath({home, ".vt"});
  p.configFile = JoinPath({p.dataDir, "config"});
  p.plainLogFile = JoinPath({p.dataDir, "vt-gui.log"});
  p.jsonLogFile = JoinPath({p.dataDir, "vt-gui.log.json"});
  p.downloadWorkDir = JoinPath({p.dataDir, "file_objects_download"});
  return p;
}

std::string AppPaths::DebugMarker(const std::string& username) const { return JoinPath({dataDir, "debug", username}); }

namespace {
std::mutex g_paths_mu;
// Every table ever made stays alive for the process: callers may hold references into an old one.
std::deque<AppPaths>* g_tables = new std::deque<AppPaths>();
AppPaths* g_paths = nullptr;
}  // namespace

const AppPaths& Paths() {
  std::lock_guard<std::mutex> lock(g_paths_mu);
  // A deque does not move its elements when one is added at the end, so references handed out
  // earlier hold.
  if (g_paths == nullptr) g_paths = &g_tables->emplace_back(AppPaths::FromHome(GetHomeDir()));
  return *g_paths;
}

void ReloadPaths() {
  std::lock_guard<std::mutex> lock(g_paths_mu);
  g_paths = &g_tables->emplace_back(AppPaths::FromHome(GetHomeDir()));
}

std::string LoginStatusFilePath() { return JoinPath({GetHomeDir(), ".vt", "login_status.json"}); }

}  // namespace vt
