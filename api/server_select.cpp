/*
 * Chooses a base URL once per ServerSelector and remembers it. GetServer calls Decide under its
 * lock; Decide reads the settings, accepts a fresh probe record, and otherwise probes the primary,
 * records the outcome and tries the backup only if the primary failed.
 */
#include "api/server_select.h"

#include "api/http_common.h"
#include "base/log.h"

namespace vt::api {

namespace {
// Claims every byte as consumed so the transfer goes on; without a write callback libcurl would
// print the body to standard output.
size_t Discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }
}  // namespace

bool isServerAccessible(const std::string& url) {
  http::CurlPtr h = http::NewHandle();
  if (!h) {
    log::Error("检查服务器 " + url + " 可访问失败: curl_easy_init failed");
    return false;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  http::UseEnvironmentProxy(h.get(), url);
  CURLcode rc = curl_easy_perform(h.get());
  // HTTP error statuses are not turned into failures here, so a 404 or 500 reply still counts as
  // accessible.
  if (rc == CURLE_OK) return true;
  Error err = http::TransportError(h.get(), rc, errbuf, "GET", url);
  log::Error("检查服务器 " + url + " 可访问失败: " + err.message);
  return false;
}

bool ProbeRecordIsFresh(const AppConfig& c, const std::string& primary, SysTime now) {
  if (c.lastServerCheck.empty() || c.lastCheckServer != primary || c.lastServerCheckResult != "accessible")
    return false;
  auto at = ParseRfc3339(c.lastServerCheck);
  if (!at) return false;
  // A record from 10:00 is fresh at 10:59:59 and stale at 11:00:00.
  return now - *at < kProbeFreshness;
}

ServerSelector::ServerSelector(ConfigStore& config, Probe probe, Clock now)
    : config_(config), probe_(std::move(probe)), now_(std::move(now)) {}

std::string ServerSelector::GetServer() {
  // Held for the whole decision, so concurrent first callers wait for the one probe.
  std::lock_guard<std::mutex> lock(mu_);
  if (!decided_) {
    chosen_ = Decide();
    decided_ = true;
  }
  return chosen_;
}

std::string ServerSelector::Decide() {
  // The values leave the callback as copies, and probing happens between Read and Update, so no
  // network wait takes place inside a settings callback.
  auto [primary, backup, fresh] = config_.Read([&](const AppConfig& c) {
    std::string p = c.server.empty() ? DefaultPrimaryServer() : c.server;
    std::string b = c.backupServer.empty() ? DefaultBackupServer() : c.backupServer;
    return std::make_tuple(p, b, ProbeRecordIsFresh(c, p, now_()));
  });
  if (fresh) return primary;

  bool up = probe_(primary);
  std::string when = LocalRfc3339(now_());
  // A failure is recorded too, but only "accessible" can be fresh, so a later selector probes
  // again. The backup's result is not stored.
  config_.Update([&](AppConfig& c) {
    c.lastServerCheck = when;
    c.lastCheckServer = primary;
    c.lastServerCheckResult = up ? "accessible" : "inaccessible";
  });
  if (up) return primary;
  if (probe_(backup)) return backup;
  return primary;
}

}  // namespace vt::api
