// Which base URL the request envelope talks to: the primary when it answers (or answered a probe
// within the last hour), else the backup when it answers, else the primary anyway. Decided once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "config/app_config.h"
#include "utils/timefmt.h"

namespace vt::api {

inline constexpr std::chrono::hours kProbeFreshness{1};
inline constexpr long kProbeTimeoutMs = 1000;

// GET the URL itself with a 1-second limit on the whole exchange and only libcurl's own default
// headers. Any HTTP reply means true; a failure is logged ("检查服务器 %s 可访问失败: %v") and
// means false.
bool isServerAccessible(const std::string& url);

// The settings' probe record vouches for `primary` at `now`: complete, for this exact URL,
// "accessible", parsable, and less than an hour old (a time in the future counts as fresh).
bool ProbeRecordIsFresh(const AppConfig& c, const std::string& primary, SysTime now);

class ServerSelector {
 public:
  using Probe = std::function<bool(const std::string& url)>;
  using Clock = std::function<SysTime()>;

  explicit ServerSelector(
      ConfigStore& config, Probe probe = isServerAccessible,
      Clock now = [] { return std::chrono::system_clock::now(); });

  // The chosen base URL. The first call decides (probing as needed, recording the primary's
  // probe in the settings); callers arriving meanwhile wait for that decision. Never fails.
  std::string GetServer();

 private:
  std::string Decide();

  ConfigStore& config_;
  Probe probe_;
  Clock now_;
  std::mutex mu_;
  bool decided_ = false;
  std::string chosen_;
};

}  // namespace vt::api
