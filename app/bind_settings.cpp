// Settings as the page sees them.
#include "app/app.h"
#include "app/app_services.h"
#include "transfer/digest_cache.h"

namespace vt {

void BindSettings(App& app, shell::BindingTable& table) {
  table["GetAppSettings"] = [&app](const nlohmann::json&) -> Result<ojson> { return ToJson(app.config.Get()); };
  table["SaveAppSettings"] = [&app](const nlohmann::json& args) -> Result<nlohmann::json> {
    // Fields the page's object lacks take the empty value of their type, not the default.
    AppConfig next{};
    if (args.is_array() && !args.empty()) {
      std::string err = FromJson(args[0], next);
      if (!err.empty()) return Error(err);
    }
    // The transfer limits have no place on the page: a page object without them keeps them.
    const AppConfig now = app.config.Get();
    for (auto [mine, kept] : {std::pair{&next.stallBytesPerSecond, &now.stallBytesPerSecond},
                              std::pair{&next.stallSeconds, &now.stallSeconds},
                              std::pair{&next.serviceCallTimeoutSeconds, &now.serviceCallTimeoutSeconds},
                              std::pair{&next.retryBudgetSeconds, &now.retryBudgetSeconds},
                              std::pair{&next.resumeKeepDays, &now.resumeKeepDays}})
      if (!*mine) *mine = *kept;
    // Refused where it is typed, not repaired silently at the next start.
    if (std::string bad = MaxRetriesProblem(next.maxRetries); !bad.empty()) return Error(bad);
    app.config.Replace(next);
    app.config.Save();
    ApplyRetrySettings(app);
    return nlohmann::json(nullptr);
  };
  // The kept signs of files read for uploads: their number and size, and emptying them.
  table["GetDigestCacheUsage"] = [](const nlohmann::json&) -> Result<nlohmann::json> {
    DigestCache::Usage u = ProcessDigestCache().Measure();
    return nlohmann::json{{"entries", u.entries}, {"bytes", u.bytes}};
  };
  table["ClearDigestCache"] = [](const nlohmann::json&) -> Result<nlohmann::json> {
    Status s = ProcessDigestCache().Clear();
    if (!s.ok()) return s.error();
    return nlohmann::json(nullptr);
  };
  table["GetMaxConcurrency"] = [](const nlohmann::json&) -> Result<ojson> { return ToJson(ConcurrencyLimits{}); };
}

}  // namespace vt
