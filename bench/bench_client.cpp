/*
 * Describes this machine from the build's constants and the process's real user and group ids, and
 * reduces a job's events to its task code.
 */
#include "bench/bench_client.h"

#include <unistd.h>

#include <cstdio>

#include "base/constants.h"

namespace bench {

vt::UploadSystemUserInfo LocalMachine() {
  vt::UploadSystemUserInfo m;
  m.sep = "/";
  m.osName = vt::kOsName;
  m.arch = vt::kArchName;
  m.uid = std::to_string(::getuid());
  m.gid = std::to_string(::getgid());
  m.source = vt::kClientSource;
  m.version = vt::kClientVersion;
  return m;
}

void TaskCodeSink::Emit(const std::string& name, const nlohmann::ordered_json& ordered) {
  const nlohmann::json args(ordered);
  // A later "task-completed" replaces the code; one without a leading string leaves it alone.
  if (name == "task-completed" && args.is_array() && !args.empty() && args[0].is_string()) code = args[0];
  if (name == "api-error") std::fprintf(stderr, "api-error: %s\n", args.dump().c_str());
}

}  // namespace bench
