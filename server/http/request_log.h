// One line per request on stderr (and optionally a file). Lines never hold query strings,
// headers or bodies, so tokens, passwords and URL signatures stay out of the log.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "utils/result.h"

namespace vt::server {

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  Status OpenFile(const std::string& path);
  // Opens the file's path again (after a rotation moved the old file away): on SIGHUP.
  Status Reopen();
  void Line(const std::string& text);

 private:
  std::mutex mu_;
  std::string path_;
  FILE* file_ = nullptr;
};

}  // namespace vt::server
