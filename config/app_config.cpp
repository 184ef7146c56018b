/*
 * Keeps one copy of the settings in memory behind a mutex and moves it to and from a JSON file.
 * Loading starts from the defaults and decodes the file over them, so a missing or broken file
 * still yields a usable config. Saving lays the config's keys over the object already in the file,
 * so keys it does not write survive. Replace changes memory only; Save must follow for the change
 * to reach the disk. Worker counts are derived from a config on each call, unless a process-wide
 * override is set.
 */
#include "config/app_config.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "utils/fd.h"
#include "utils/strings.h"

#ifndef VT_DEFAULT_SERVER
#define VT_DEFAULT_SERVER "http://127.0.0.1:18620"
#endif
#ifndef VT_DEFAULT_BACKUP_SERVER
#define VT_DEFAULT_BACKUP_SERVER "http://localhost:18620"
#endif

namespace vt {

using nlohmann::json;
using nlohmann::ordered_json;

std::string DefaultPrimaryServer() { return VT_DEFAULT_SERVER; }
std::string DefaultBackupServer() { return VT_DEFAULT_BACKUP_SERVER; }

namespace {

// Zero means that no override is set.
std::atomic<int> transferWorkersOverride{0};

// The override wins over the mode, and the saved number counts only in "manual" mode.
int WorkersOf(const std::string& mode, int64_t saved, const char* key) {
  if (int n = transferWorkersOverride.load(); n > 0) return n;
  if (mode != "manual") return kDefaultTransferWorkers;
  if (saved >= 1 && saved <= kMaxTransferWorkers) return static_cast<int>(saved);
  // An out-of-range number goes to the nearer limit: 0 or -4 gives 1, anything too large gives the
  // maximum. The config itself is left as it was.
  const int64_t used = saved < 1 ? 1 : kMaxTransferWorkers;
  log::Info(fmt::format("设置 {} 的值 {} 超出 1 到 {}，使用 {}", key, saved, kMaxTransferWorkers, used));
  return static_cast<int>(used);
}

}  // namespace

int UploadWorkers(const AppConfig& c) {
  return WorkersOf(c.uploadConcurrencyMode, c.uploadConcurrency, "upload_concurrency");
}
int DownloadWorkers(const AppConfig& c) {
  return WorkersOf(c.downloadConcurrencyMode, c.downloadConcurrency, "download_concurrency");
}
void OverrideTransferWorkers(int n) {
  // The limit is applied here because WorkersOf returns the override unchecked. A negative number
  // becomes 0 and so removes the override.
  transferWorkersOverride.store(n < 0 ? 0 : n > kMaxTransferWorkers ? kMaxTransferWorkers : n);
}

AppConfig GetDefaultConfig() {
  AppConfig c;
  c.server = DefaultPrimaryServer();
  c.backupServer = DefaultBackupServer();
  c.maxRetries = kDefaultMaxRetries;
  c.defaultDownloadPath = JoinPath({GetHomeDir(), "Downloads", "Vantor"});
  c.networkProvider = "other";
  // In "auto" mode the two numbers below are not used; they are the starting values for a switch
  // to "manual".
  c.uploadConcurrencyMode = "auto";
  c.uploadConcurrency = 3;
  c.downloadConcurrencyMode = "auto";
  c.downloadConcurrency = 5;
  return c;
}

namespace {

// out is assigned only on success, so a failed read leaves the caller's text untouched.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace

AppConfig LoadAppConfig(const std::string& path) {
  AppConfig c = GetDefaultConfig();
  std::string text;
  if (!ReadFile(path, text)) return c;
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return c;         // a syntax error decodes nothing
  if (!FromJson(j, c).empty()) return c;  // keep what was decoded, skip the repair
  // Read back as written (0 is "no retry"); only a value no settings page could type is repaired.
  if (!MaxRetriesProblem(c.maxRetries).empty()) c.maxRetries = kDefaultMaxRetries;
  return c;
}

// An empty result means the number is acceptable; LoadAppConfig relies on this to decide on the
// repair.
std::string MaxRetriesProblem(int64_t n) {
  if (n >= 0 && n <= kMaxRetriesLimit) return "";
  return fmt::format("最大重试次数应为 0 到 {} 之间的整数，不是 {}", kMaxRetriesLimit, n);
}

void SaveAppConfig(const std::string& path, const AppConfig& config) {
  json merged = json::object();
  std::string text;
  if (ReadFile(path, text)) {
    json existing = json::parse(text, nullptr, false);
    // Only a JSON object can be merged into. Anything else in the file is logged and replaced as a
    // whole.
    if (existing.is_object()) {
      merged = std::move(existing);
    } else {
      std::string why = existing.is_discarded() ? "invalid JSON"
                                                : "json: cannot unmarshal " + std::string(existing.type_name()) +
                                                      " into Go value of type map[string]interface {}";
      log::Debug("saveConfig failed to parse existing config, will overwrite: " + why);
    }
  }
  std::string encoded;
  try {
    // The replace handler keeps invalid UTF-8 in a setting from throwing and so blocking the save.
    encoded = ToJson(config).dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Error(std::string("saveConfig json encode failed: ") + e.what());
    return;
  }
  // Parsing the text again turns the ordered object into the plain json type that merged uses.
  json record = json::parse(encoded, nullptr, false);
  if (!record.is_object()) {
    log::Error("saveConfig json decode failed: invalid JSON");
    return;
  }
  // The merge is by top-level key: a nested value in the file is replaced whole, not combined.
  for (auto it = record.begin(); it != record.end(); ++it) merged[it.key()] = it.value();
  std::string out;
  try {
    out = merged.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Error(std::string("saveConfig json encode failed: ") + e.what());
    return;
  }
  // Through a temporary file renamed into place, so a crash or a full disk never leaves a
  // truncated settings file behind.
  if (auto w = WriteFileAtomic(path, out, 0600); !w) {
    log::Error("saveConfig write file failed: " + w.message());
    return;
  }
  log::Debug("saveConfig success");
}

void ConfigStore::Load() {
  // The file is read before the lock is taken, so readers of the current settings do not wait for
  // the disk.
  AppConfig c = LoadAppConfig(path_);
  std::lock_guard<std::mutex> lock(mu_);
  cfg_ = std::move(c);
}

AppConfig ConfigStore::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cfg_;
}

void ConfigStore::Replace(AppConfig next) {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_ = std::move(next);
}

void ConfigStore::Save() {
  // Held through the whole read, merge and write, so two saves through this store cannot
  // interleave. It does not hold off other processes; Session::SaveChangedSettings uses a lock
  // file for that.
  std::lock_guard<std::mutex> lock(mu_);
  SaveAppConfig(path_, cfg_);
}

}  // namespace vt
