/*
 * Turns a configured server address into a local listen address and, when nothing answers there,
 * launches the service and waits for it. StartLocalService checks in a fixed order: address,
 * running service, executable, data directory, launch. Each failure returns before the later steps
 * have any effect. Launching and probing go through the callbacks in LocalServiceRun, so this code
 * holds no process handle and judges success by the probe alone.
 */
#include "app/local_service.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/spawn.h"

namespace vt {

std::optional<std::string> LocalListenAddress(const std::string& serverUrl) {
  constexpr std::string_view kScheme = "http://";
  if (serverUrl.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  std::string rest = serverUrl.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find_first_of("/?#@") != std::string::npos) return std::nullopt;
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080". Without a port, "[::1]" splits into "[:" and "1]", and the host
  // check refuses it.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  // Five digits at most keeps std::stoi from overflowing; 99999 gets through here and fails the
  // range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int n = std::stoi(port);
  if (n < 1 || n > 65535) return std::nullopt;
  // The service listens where the client looks; "localhost" is bound as the loopback address.
  return (host == "localhost" ? std::string("127.0.0.1") : host) + ":" + port;
}

std::string FindBesideOrOnPath(const std::string& name) {
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n > 0) {
    // readlink writes no terminator, so its return value sets the length.
    self.resize(static_cast<size_t>(n));
    const size_t slash = self.rfind('/');
    if (slash != std::string::npos) {
      std::string beside = self.substr(0, slash + 1) + name;
      if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
  }
  return shell::LookPath(name).value_or("");
}

Result<nlohmann::json> StartLocalService(const LocalServiceRun& run) {
  auto listen = LocalListenAddress(run.serverUrl);
  if (!listen)
    return Error(fmt::format("服务器地址 {} 不是本机地址，无法启动本机服务；请在设置中检查服务器地址", run.serverUrl));
  nlohmann::json out = {{"listen", *listen}, {"data", run.dataDir}, {"log", run.logFile}};
  // Asked before the executable is checked, so a running service counts as success even when no
  // executable was found.
  if (run.answers && run.answers()) {
    out["started"] = false;
    out["message"] = "本机服务已在运行";
    return out;
  }
  if (run.executable.empty())
    return Error("找不到 vantor-server（程序所在目录和 PATH 中都没有），请先安装服务或在设置中填写服务器地址");
  if (::mkdir(run.dataDir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(fmt::format("无法创建服务数据目录 {}: {}", run.dataDir, std::strerror(errno)));
  const std::vector<std::string> argv = {run.executable, "--listen", *listen, "--data", run.dataDir};
  log::Info(fmt::format("启动本机服务: {} --listen {} --data {}", run.executable, *listen, run.dataDir));
  if (Status st = run.start(argv, run.logFile); !st.ok()) return st.error().WithLead("启动本机服务失败: ");
  const auto deadline = std::chrono::steady_clock::now() + run.waitFor;
  // With the defaults, 8000 ms polled every 100 ms gives about 80 probes. An empty `answers` waits
  // out the whole time and ends in the error below.
  while (std::chrono::steady_clock::now() < deadline) {
    if (run.answers && run.answers()) {
      out["started"] = true;
      out["message"] = fmt::format("本机服务已启动 ({})", *listen);
      log::Info("本机服务已应答: " + *listen);
      return out;
    }
    std::this_thread::sleep_for(run.pollEvery);
  }
  return Error(fmt::format("本机服务启动后没有应答，详见 {}", run.logFile));
}

}  // namespace vt
