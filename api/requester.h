// The service's task endpoint as the upload and download code sees it. The real implementation
// is the request envelope (ServiceClient); tests may substitute their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "utils/result.h"

namespace vt::api {

class Requester {
 public:
  virtual ~Requester() = default;
  // Sends `action` with `data` (JSON text); yields the reply's data text or an error whose text
  // is what callers report.
  virtual Result<std::string> SendRequest(const std::string& action, const std::string& data) = 0;

  // Blocks up to `delay` before a retry; false when the caller's transfer was stopped meanwhile.
  using RetryWait = std::function<bool(std::chrono::seconds delay)>;
  // The same request, its retry waits going through `wait` (a transfer's signal): a cancel during
  // a wait ends the call at once instead of after up to all of them. Requesters that never wait
  // send as SendRequest does.
  virtual Result<std::string> SendRequestStoppable(const std::string& action, const std::string& data,
                                                   const RetryWait& wait) {
    (void)wait;
    return SendRequest(action, data);
  }
};

}  // namespace vt::api
