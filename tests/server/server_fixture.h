// Starts the real vantor-server as a child process on a free loopback port with its own
// temporary data directory, for any test suite that needs a live service.
//
//   vt::test::ReferenceServer server;
//   ASSERT_TRUE(server.Start({.shardSizeMiB = 1}).ok());
//   server.baseUrl();                                   // "http://127.0.0.1:<port>"
//   server.SetFaults({{"storage_status", 403}, {"count", 1}});
//   auto token = server.Register("alice", "secret");    // a user and its access token
//   auto reply = server.Call("list_task", {...}, "alice", *token);  // whole reply envelope
//   server.Stop();                                      // also done by the destructor
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace vt::test {

struct ReferenceServerOptions {
  int shardSizeMiB = 0;         // 0: the server's default (8)
  std::string uploadForm;       // "raw", "multipart", "alternate"; empty: default (alternate)
  std::string taskLifetime;     // e.g. "2s", "168h"; empty: default
  std::string cleanupInterval;  // e.g. "1s"; empty: default (60s)
  std::string latestVersion;    // "self_update" answer; empty: default ("1.0.0")
  std::string needUpdate;       // "auto", "true", "false"; empty: default (auto)
  std::string fileUrl;
  std::string releaseNotes;
  std::string dataDir;           // empty: a fresh temporary directory, removed by Stop()
  int port = 0;                  // 0: a free port
  int pbkdf2Iterations = 10000;  // cheap password hashing keeps test sign-ins fast
  // Test clients register many accounts from 127.0.0.1; 0: the server's default.
  int newAccountsPerHour = 1'000'000;
  std::vector<std::string> extraArgs;  // any further flags (see vantor-server --help)
  // Back ends. Empty: SQLite and files in the data directory, unless the environment names
  // shared ones for the whole run: VT_TEST_PG_URL (a PostgreSQL database in which a database
  // per data directory is made) and VT_TEST_S3_ENDPOINT (an S3 endpoint, a bucket per data
  // directory; keys in S3_ACCESS_KEY / S3_SECRET_KEY).
  std::string db;
  std::string objectStore;
};

// The back ends the environment asks for, for a server with this data directory ("" each
// when it asks for none).
struct TestBackends {
  std::string db;
  std::string objectStore;
};
Result<TestBackends> BackendsFromEnvironment(const std::string& dataDir);

class ReferenceServer {
 public:
  ReferenceServer() = default;
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // Spawns the server, waits for its port and for GET / to answer (up to 20 s).
  Status Start(const ReferenceServerOptions& options = {});
  // Talks to a service that runs elsewhere (a balancer's URL, "http://127.0.0.1:18600"): Call and
  // Register go there; nothing is started or stopped.
  void Attach(const std::string& baseUrl) { baseUrl_ = baseUrl; }
  // Sends `signal` (SIGTERM by default), then waits (SIGKILL after 10 s). Idempotent. Returns the
  // exit status (-1: not running or killed).
  int Stop(int signal = 15);
  bool running() const { return pid_ > 0; }

  const std::string& baseUrl() const { return baseUrl_; }  // "http://127.0.0.1:<port>"
  int port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }
  pid_t pid() const { return pid_; }
  // The token the admin endpoint requires of this server.
  const std::string& adminToken() const { return adminToken_; }
  // Everything the server wrote to stderr so far (its request log).
  std::string LogText() const;
  // The log once every one of `needles` is in it, or as it is after `within`. A request's line is
  // written after its answer has gone out, so even the line of an earlier request may still come.
  std::string LogOnceItHolds(const std::vector<std::string>& needles,
                             std::chrono::milliseconds within = std::chrono::seconds(20)) const;

  // POST /admin/faults with the given switches; GET /admin/faults.
  Status SetFaults(const nlohmann::json& faults);
  Status ResetFaults() { return SetFaults({{"reset", true}}); }
  Result<nlohmann::json> Faults();

  // One request to POST /api/task/gui with a fresh vt-sign and the usual headers; `data` is
  // encoded as the envelope's JSON text. Returns the reply envelope {"code","message","data"}.
  Result<nlohmann::json> Call(const std::string& action, const nlohmann::json& data, const std::string& username,
                              const std::string& token) const;
  // "login" for the user (created when new); returns the issued token.
  Result<std::string> Register(const std::string& username, const std::string& password);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string baseUrl_;
  std::string dataDir_;
  std::string runDir_;  // holds the data dir (when temporary) and the log
  bool ownsDataDir_ = false;
  std::string logPath_;
  std::string adminToken_;
};

}  // namespace vt::test
