// Where the program keeps its files, computed once from the home directory.
#pragma once

#include <string>

namespace vt {

// "HOME" when set and not empty, else "USERPROFILE" (possibly empty).
std::string GetHomeDir();

// Creates the directory and its parents (0777 before the umask); an existing directory is success.
// A failure is logged ("创建目录失败: %s") and otherwise ignored, as callers carry on regardless.
void Mkdir(const std::string& path);

// Makes the data directory the owner's only: created 0700 when missing, else set to 0700, with
// the owner's files directly in it set to 0600 and its folders to 0700 (left from versions that
// made them 0644 and 0755). Links are never followed; a directory that is not the user's own is
// left alone. Failures are logged and otherwise ignored, as callers carry on regardless.
void SecureDataDir(const std::string& dir);

struct AppPaths {
  std::string home;
  std::string dataDir;          // home/.vt
  std::string configFile;       // settings
  std::string plainLogFile;     // vt-gui.log
  std::string jsonLogFile;      // vt-gui.log.json
  std::string downloadWorkDir;  // file_objects_download (object cache of downloads)

  static AppPaths FromHome(const std::string& home);
  // The debug marker: data directory + "debug" + user name (an empty name gives ".../debug").
  std::string DebugMarker(const std::string& username) const;
};

// The process-wide table. Computed at first use (the entry touches it at process start);
// ReloadPaths() recomputes it from the environment, for tests that change HOME.
const AppPaths& Paths();
void ReloadPaths();

// The login record, computed from GetHomeDir at each use.
std::string LoginStatusFilePath();

}  // namespace vt
