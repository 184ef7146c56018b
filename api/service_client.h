// The request envelope of the service's task endpoint: every action the client asks of the
// service goes through ServiceClient::SendRequest (POST base URL + "/api/task/gui").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/requester.h"
#include "api/retry.h"
#include "config/app_config.h"
#include "utils/result.h"

namespace vt::api {

inline constexpr const char* kTaskEndpointPath = "/api/task/gui";
inline constexpr const char* kMask = "******";

// One attempt's outcome as seen by an observer of the envelope: whether the service answered at
// all (any HTTP reply), and when not, whether another attempt follows. Attempts count from 0 like
// the retry lines; `maxRetries` is the last one.
struct ExchangeOutcome {
  std::string action;
  int attempt = 0;
  int maxRetries = 0;
  bool reached = false;
  bool retrying = false;
};

struct ServiceClientOptions {
  // The retry wait of calls made outside a transfer; replaceable so tests need not sleep.
  http::RetryWait wait;
  // Whether each exchange is described in the log (the debug flag unless replaced).
  std::function<bool()> dumpExchanges;
  // Told of every attempt's outcome, on the calling thread (must not block); may be empty.
  std::function<void(const ExchangeOutcome&)> observer;
  long connectTimeoutMs = 30000;
  long tlsHandshakeTimeoutMs = 10000;
};

// The most bytes a reply to `action` may have: a few KiB for the answers of one object (sign-in,
// the update check, a completion), a few MiB for a page of tasks or entries; an action this
// client does not know gets 1 MiB. A hostile reply within the 64 MiB body cap would otherwise
// cost twenty times its size once decoded.
size_t ReplyCapFor(const std::string& action);

class ServiceClient : public Requester {
 public:
  using ServerProvider = std::function<std::string()>;
  using UsernameProvider = std::function<std::string()>;

  // `server` gives the base URL (the server choice); `username` settles the user name for every
  // action but "login" (it may itself send "login" to register a temporary user).
  ServiceClient(ConfigStore& config, ServerProvider server, UsernameProvider username, ServiceClientOptions opts = {});

  Result<std::string> SendRequest(const std::string& action, const std::string& data) override;
  Result<std::string> SendRequestStoppable(const std::string& action, const std::string& data,
                                           const http::TransferRetry& retry) override;

  // Replaces the retry wait of calls made outside a transfer (tests). Call before any request is
  // under way.
  void SetRetryWait(http::RetryWait wait) { opts_.wait = std::move(wait); }
  // Replaces the outcome observer. Call before any request is under way.
  void SetObserver(std::function<void(const ExchangeOutcome&)> observer) { opts_.observer = std::move(observer); }

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  Result<std::string> Send(const std::string& action, const std::string& data, const http::TransferRetry& retry);
  // One POST of the prepared body within `timeoutMs`; the reply whatever its status, or the
  // transport error.
  Result<Reply> Exchange(const std::string& url, const std::string& body, const std::string& action,
                         const std::string& data, const std::vector<std::string>& headers, const std::string& secret,
                         long timeoutMs);

  ConfigStore& config_;
  ServerProvider server_;
  UsernameProvider username_;
  ServiceClientOptions opts_;
};

// Log-safe renderings used by the envelope's debug lines and exchange descriptions: a "login"
// payload's "password" and a "login" result's "token" are masked, and `secret` (the settings
// token) is masked wherever it appears.
std::string MaskPayload(const std::string& action, const std::string& data, const std::string& secret);
std::string MaskResultData(const std::string& action, const std::string& data, const std::string& secret);
std::string MaskReply(const std::string& action, const nlohmann::json& reply, const std::string& secret);
std::string MaskSecret(std::string text, const std::string& secret);

}  // namespace vt::api
