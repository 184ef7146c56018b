// Starting the reference service on this machine for this user, when the settings point at a
// service on this machine that does not answer (the first start of an installed client).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace vt {

// "HOST:PORT" to listen on for a server address of this machine (http://127.0.0.1:P,
// http://localhost:P, http://[::1]:P, with an explicit port and no path beyond "/"); nothing for
// any other address.
std::optional<std::string> LocalListenAddress(const std::string& serverUrl);

struct LocalServiceRun {
  std::string serverUrl;   // the configured primary server
  std::string executable;  // vantor-server beside the running program, or on PATH; "" when neither
  std::string dataDir;     // the service's data (database, objects, key), made owner-only
  std::string logFile;     // its output
  // Starts argv detached (no shell; arguments as given) with its output in `logFile`.
  std::function<Status(const std::vector<std::string>& argv, const std::string& logFile)> start;
  std::function<bool()> answers;  // does the service answer now?
  std::chrono::milliseconds waitFor{8000};
  std::chrono::milliseconds pollEvery{100};
};

// {"started": bool, "message", "listen", "data", "log"}; an error in words when the address is not
// this machine's, no executable is found, it cannot start, or it does not answer in time.
Result<nlohmann::json> StartLocalService(const LocalServiceRun& run);

// The executable named `name` in the running program's folder, else on PATH, else "".
std::string FindBesideOrOnPath(const std::string& name);

}  // namespace vt
