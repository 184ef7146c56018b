// A service client of a fresh account on the reference service, for suites that drive the real
// client against it: the account is registered, its sign-in recorded in the settings, and retry
// waits return at once.
#pragma once

#include <memory>
#include <string>

#include "api/service_client.h"
#include "config/app_config.h"
#include "tests/server/server_fixture.h"
#include "utils/result.h"

namespace vt::test {

inline Result<std::unique_ptr<api::ServiceClient>> SignedInClient(ReferenceServer& server, ConfigStore& config,
                                                                  const std::string& name) {
  auto token = server.Register(name, "pw-123456");
  if (!token.ok()) return token.error();
  AppConfig c = config.Get();
  c.username = name;
  c.token = *token;
  config.Replace(c);
  api::ServiceClientOptions opts;
  opts.wait = [](std::chrono::milliseconds) { return true; };
  return std::make_unique<api::ServiceClient>(
      config, [&server] { return server.baseUrl(); }, [name] { return name; }, opts);
}

}  // namespace vt::test
