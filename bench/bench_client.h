// What the benchmarks that run the client's own code share: this machine as an uploader and
// downloader describes itself, and an event sink that keeps the code of the task an upload made.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "transfer/records.h"
#include "utils/events.h"

namespace bench {

// This system and account, as the window describes them.
vt::UploadSystemUserInfo LocalMachine();

// Keeps the code of "task-completed"; prints "api-error" to standard error; drops the rest.
class TaskCodeSink : public vt::EventSink {
 public:
  void Emit(const std::string& name, const nlohmann::ordered_json& args) override;
  std::string code;
};

}  // namespace bench
