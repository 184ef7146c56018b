#include "base/paths.h"

#include <cstdlib>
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
  if (g_paths == nullptr) g_paths = &g_tables->emplace_back(AppPaths::FromHome(GetHomeDir()));
  return *g_paths;
}

void ReloadPaths() {
  std::lock_guard<std::mutex> lock(g_paths_mu);
  g_paths = &g_tables->emplace_back(AppPaths::FromHome(GetHomeDir()));
}

std::string LoginStatusFilePath() { return JoinPath({GetHomeDir(), ".vt", "login_status.json"}); }

}  // namespace vt
