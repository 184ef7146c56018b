// The service's task endpoint as the upload and download code sees it. The real implementation
// is the request envelope (ServiceClient); tests may substitute their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "api/retry.h"
#include "utils/result.h"

namespace vt::api {

class Requester {
 public:
  virtual ~Requester() = default;
  // Sends `action` with `data` (JSON text); yields the reply's data text or an error whose text
  // is what callers report.
  virtual Result<std::string> SendRequest(const std::string& action, const std::string& data) = 0;

  // The same request as one of a transfer: its retry waits go through the transfer's wait (a
  // cancel during a wait ends the call at once) and its outages through the transfer's gates (all
  // workers hold while one waits the service out). Requesters that never wait send as SendRequest
  // does.
  virtual Result<std::string> SendRequestStoppable(const std::string& action, const std::string& data,
                                                   const http::TransferRetry& retry) {
    (void)retry;
    return SendRequest(action, data);
  }
};

}  // namespace vt::api
