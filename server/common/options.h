// Command-line settings of vantor-server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.h"

namespace vt::server {

enum class UploadForm { Raw, Multipart, Alternate };

struct Options {
  std::string listenHost = "127.0.0.1";
  int listenPort = 18620;  // 0: any free port (announced on standard output)
  std::string dataDir;     // default: $HOME/.vt-server
  std::string publicUrl;   // base of storage URLs; default http://<listen address>
  // Shards are this size for files of up to 16 of them; larger files get the base doubled until
  // they fit in 16, up to maxShardSizeMiB (vt::ShardSizeMiBFor). See LargestShardMiB().
  int64_t shardSizeMiB = 8;
  int64_t maxShardSizeMiB = 64;
  int64_t LargestShardMiB() const { return maxShardSizeMiB > shardSizeMiB ? maxShardSizeMiB : shardSizeMiB; }
  UploadForm uploadForm = UploadForm::Alternate;
  std::chrono::seconds taskLifetime{std::chrono::hours(168)};
  // A task that never completed lives this long after its upload's last activity.
  std::chrono::seconds unfinishedLifetime{std::chrono::hours(24)};
  // An upload quiet for this long is listed as unfinished (its client is gone or cut off).
  std::chrono::seconds uploadIdle{std::chrono::minutes(10)};
  std::chrono::seconds urlLifetime{std::chrono::hours(1)};
  std::chrono::seconds cleanupInterval{60};
  std::chrono::seconds pendingGrace{std::chrono::hours(24)};
  int64_t storageId = 1;
  int threads = 32;       // request worker threads kept ready
  int maxThreads = 1024;  // the most the workers grow to while every one is busy
  int dbConnections = 8;  // PostgreSQL connections per process (SQLite has one)
  // Peers (balancers) whose X-Forwarded-For is believed: CIDR blocks such as 127.0.0.1/32.
  std::vector<std::string> trustedProxies;
  // Free space the data directory's store keeps: below it the store counts as full.
  int64_t minFreeMiB = 256;
  int pbkdf2Iterations = 200000;
  int64_t verifyFilesUpToMiB = 256;
  // Misses of lookups by code allowed per account before each further one blocks for a growing
  // time; four times as many per address.
  int lookupFreeMisses = 5;
  // New accounts one address may make per hour (all at once, then spread over the hour).
  int newAccountsPerHour = 30;
  bool fsync = false;
  std::string logFile;
  // Where objects live: "" (files under the data directory) or s3://BUCKET?endpoint=URL&region=R.
  std::string objectStore;
  // Where the metadata lives: "" (SQLite in the data directory) or postgresql://...
  std::string db;

  // The "self_update" answer.
  std::string latestVersion = "1.0.0";
  std::string needUpdate = "auto";  // auto | true | false
  std::string fileUrl;
  std::string checksum;
  int64_t fileSize = 0;
  std::string releaseNotes;

  // Loopback-only fault switch endpoint.
  bool admin = false;
  std::string adminToken;  // also from VANTOR_ADMIN_TOKEN

  // Fault switches set at start (the admin endpoint changes them at run time).
  int faultStorageStatus = 0;
  int faultStorageCount = 0;
  int faultResetMidBody = 0;
  int faultDelayMs = 0;
  int faultCorruptDownload = 0;
  bool faultNeedUpdate = false;

  // "check": compare the database with the store instead of serving; `repair` acts on it.
  std::string command;
  bool repair = false;

  bool showHelp = false;
  bool showVersion = false;
};

// Parses argv (without argv[0]). Errors name the offending flag.
Result<Options> ParseOptions(const std::vector<std::string>& args);
std::string HelpText();

// "90s", "15m", "168h", "7d", "1h30m", "500ms" (rounded up to whole seconds).
Result<std::chrono::milliseconds> ParseDuration(const std::string& text);

}  // namespace vt::server
