// The retry policy for the length of one test: five retries with waits of 1, 2, 4, 8 and 16 s
// (tests make their waits instant), restored afterwards.
#pragma once

#include "api/retry.h"

namespace vt::test {

class FiveRetries {
 public:
  FiveRetries() : saved_(http::CurrentRetryPolicy()) {
    http::RetryPolicy p;
    p.maxRetries = 5;
    http::SetRetryPolicy(p);
  }
  ~FiveRetries() { http::SetRetryPolicy(saved_); }
  FiveRetries(const FiveRetries&) = delete;
  FiveRetries& operator=(const FiveRetries&) = delete;

 private:
  http::RetryPolicy saved_;
};

}  // namespace vt::test
