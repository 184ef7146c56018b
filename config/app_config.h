// The persisted settings record and its store.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace vt {

struct AppConfig {
  std::string username;
  std::string token;
  std::string server;
  std::string backupServer;
  std::string lastServerCheck;
  std::string lastCheckServer;
  std::string lastServerCheckResult;
  int64_t maxRetries = 0;
  bool isLoggedIn = false;
  std::string loginTime;
  std::string lastActivity;
  std::string defaultDownloadPath;
  std::string networkProvider;
  std::string uploadConcurrencyMode;
  int64_t uploadConcurrency = 0;
  std::string downloadConcurrencyMode;
  int64_t downloadConcurrency = 0;

  bool operator==(const AppConfig&) const = default;
};

struct ConcurrencyLimits {
  int64_t maxUpload = 5;
  int64_t maxDownload = 5;
};

// All 17 keys, in table order.
nlohmann::ordered_json ToJson(const AppConfig& c);
nlohmann::ordered_json ToJson(const ConcurrencyLimits& l);

// Decodes `j` onto `c`: keys present replace fields (matched exactly, else case-insensitively),
// absent keys and nulls leave them. A value of the wrong type is skipped and reported as the
// first error, while the other keys are still decoded.
std::string DecodeOnto(const nlohmann::json& j, AppConfig& c);

// Deployment settings: the service's primary and backup base URLs.
std::string DefaultPrimaryServer();
std::string DefaultBackupServer();

AppConfig GetDefaultConfig();
AppConfig LoadAppConfig(const std::string& path);
// Merges the record into the file, keeping keys the record does not have. Never fails loudly:
// failures are logged. The caller holds the store's lock (ConfigStore::Save does).
void SaveAppConfig(const std::string& path, const AppConfig& config);

// The live settings record with its one lock. Callers never keep references into the record.
class ConfigStore {
 public:
  explicit ConfigStore(std::string path) : path_(std::move(path)), cfg_(GetDefaultConfig()) {}

  const std::string& path() const { return path_; }
  void Load();
  AppConfig Get() const;
  void Replace(AppConfig next);
  void Save();

  template <class F>
  auto Read(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    return f(static_cast<const AppConfig&>(cfg_));
  }
  template <class F>
  auto Update(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(cfg_);
  }

 private:
  std::string path_;
  mutable std::mutex mu_;
  AppConfig cfg_;
};

}  // namespace vt
