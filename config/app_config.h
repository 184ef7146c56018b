// The persisted settings record and its store.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/json_record.h"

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
  // Transfer limits for unusual networks, unset (null) unless the user writes them into the file:
  // a transfer moving fewer bytes per second than this for stallSeconds is cut; a service call
  // may take serviceCallTimeoutSeconds; a request's retries end after retryBudgetSeconds.
  std::optional<int64_t> stallBytesPerSecond;
  std::optional<int64_t> stallSeconds;
  std::optional<int64_t> serviceCallTimeoutSeconds;
  std::optional<int64_t> retryBudgetSeconds;
  std::optional<int64_t> resumeKeepDays;  // how long an interrupted transfer's remains are kept

  bool operator==(const AppConfig&) const = default;
};

// The retry count ("max_retries") the settings accept: 0 (no retry) to this.
inline constexpr int64_t kMaxRetriesLimit = 20;
inline constexpr int64_t kDefaultMaxRetries = 10;
// Empty when `n` is a retry count the settings accept, else why not.
std::string MaxRetriesProblem(int64_t n);

// Transfer workers per upload job or per download phase (see UploadWorkers).
inline constexpr int kDefaultTransferWorkers = 5;
inline constexpr int kMaxTransferWorkers = 32;

// The most workers the settings page may choose for uploads and downloads: the range the
// settings are clamped to when read.
struct ConcurrencyLimits {
  int64_t maxUpload = kMaxTransferWorkers;
  int64_t maxDownload = kMaxTransferWorkers;
};

// The settings file's keys, in table order. Reading matches keys exactly, else
// case-insensitively; a value of the wrong type is skipped and reported as the first error while
// the other keys are still read; a record that is not an object (null included) is an error.
template <>
struct RecordFields<AppConfig> {
  using R = AppConfig;
  static constexpr const char* kName = "AppConfig";
  static constexpr bool kQualified = true;
  static constexpr bool kFoldCase = true;
  static constexpr bool kNullIsError = true;
  static constexpr auto kFields = std::make_tuple(
      Field("username", &R::username, "Username"), Field("token", &R::token, "Token"),
      Field("server", &R::server, "Server"), Field("backup_server", &R::backupServer, "BackupServer"),
      Field("last_server_check", &R::lastServerCheck, "LastServerCheck"),
      Field("last_check_server", &R::lastCheckServer, "LastCheckServer"),
      Field("last_server_check_result", &R::lastServerCheckResult, "LastServerCheckResult"),
      Field("max_retries", &R::maxRetries, "MaxRetries"), Field("is_logged_in", &R::isLoggedIn, "IsLoggedIn"),
      Field("login_time", &R::loginTime, "LoginTime"), Field("last_activity", &R::lastActivity, "LastActivity"),
      Field("default_download_path", &R::defaultDownloadPath, "DefaultDownloadPath"),
      Field("network_provider", &R::networkProvider, "NetworkProvider"),
      Field("upload_concurrency_mode", &R::uploadConcurrencyMode, "UploadConcurrencyMode"),
      Field("upload_concurrency", &R::uploadConcurrency, "UploadConcurrency"),
      Field("download_concurrency_mode", &R::downloadConcurrencyMode, "DownloadConcurrencyMode"),
      Field("download_concurrency", &R::downloadConcurrency, "DownloadConcurrency"),
      Field("stall_bytes_per_second", &R::stallBytesPerSecond, "StallBytesPerSecond"),
      Field("stall_seconds", &R::stallSeconds, "StallSeconds"),
      Field("service_call_timeout_seconds", &R::serviceCallTimeoutSeconds, "ServiceCallTimeoutSeconds"),
      Field("retry_budget_seconds", &R::retryBudgetSeconds, "RetryBudgetSeconds"),
      Field("resume_keep_days", &R::resumeKeepDays, "ResumeKeepDays"));
};

template <>
struct RecordFields<ConcurrencyLimits> {
  using R = ConcurrencyLimits;
  static constexpr const char* kName = "ConcurrencyLimits";
  static constexpr auto kFields = std::make_tuple(Field("maxUpload", &R::maxUpload, "MaxUpload"),
                                                  Field("maxDownload", &R::maxDownload, "MaxDownload"));
};

// Deployment settings: the service's primary and backup base URLs.
std::string DefaultPrimaryServer();
std::string DefaultBackupServer();

AppConfig GetDefaultConfig();

// Transfer workers per upload job or per download phase: the saved value when its mode is
// "manual", else kDefaultTransferWorkers; a saved value outside 1..kMaxTransferWorkers is clamped
// with a log line. A count set by OverrideTransferWorkers (vt --transfers) wins over both.
int UploadWorkers(const AppConfig& c);
int DownloadWorkers(const AppConfig& c);
// For this process's run from now on; 0 goes back to the settings.
void OverrideTransferWorkers(int n);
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
