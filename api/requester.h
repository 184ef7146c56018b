// The service's task endpoint as the upload and download code sees it. The real implementation
// is the request envelope (ServiceClient); tests may substitute their own.
#pragma once

#include <string>

#include "utils/result.h"

namespace vt::api {

class Requester {
 public:
  virtual ~Requester() = default;
  // Sends `action` with `data` (JSON text); yields the reply's data text or an error whose text
  // is what callers report.
  virtual Result<std::string> SendRequest(const std::string& action, const std::string& data) = 0;
};

}  // namespace vt::api
