// Asking the service whether a newer client exists. The service decides; nothing is compared,
// downloaded or kept here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "api/requester.h"
#include "utils/json_record.h"
#include "utils/result.h"

namespace vt::api {

struct VersionInfo {
  std::string currentVersion;
  std::string latestVersion;
  bool hasUpdate = false;
  std::string downloadUrl;
  std::string releaseNotes;
  bool operator==(const VersionInfo&) const = default;
};

// The "self_update" payload for this build.
std::string SelfUpdatePayload();

// Reads the six result keys ("need_update" boolean, "file_size" number, the other four text);
// one missing or of another type is an error naming it.
Result<VersionInfo> ParseSelfUpdateResult(const std::string& result);

// Sends "self_update", logs the answer, and returns it; a failed request returns its error.
Result<VersionInfo> CheckForUpdates(Requester& requester);

}  // namespace vt::api

namespace vt {
// {"currentVersion","latestVersion","hasUpdate","downloadUrl","releaseNotes"}.
template <>
struct RecordFields<api::VersionInfo> {
  using R = api::VersionInfo;
  static constexpr const char* kName = "VersionInfo";
  static constexpr auto kFields = std::make_tuple(
      Field("currentVersion", &R::currentVersion, "CurrentVersion"),
      Field("latestVersion", &R::latestVersion, "LatestVersion"), Field("hasUpdate", &R::hasUpdate, "HasUpdate"),
      Field("downloadUrl", &R::downloadUrl, "DownloadUrl"), Field("releaseNotes", &R::releaseNotes, "ReleaseNotes"));
};
}  // namespace vt
