// vantor-server: the reference Vantor service (see --help).
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "server/actions/service.h"
#include "server/common/options.h"
#include "server/http/http_server.h"
#include "server/http/request_log.h"

using namespace vt::server;

// Runs the server process from option parsing to a clean stop. It parses options, blocks the stop
// signals, opens the log, the fault settings and the service, and then either runs the check
// command or serves HTTP. While http.Listen() holds this thread, a janitor thread repeats the
// cleanup and a signal thread turns SIGINT or SIGTERM into http.Stop() and SIGHUP into a log
// reopen. Once Listen returns, both threads are told to end and joined before the service closes,
// because they use objects living on this stack. The exit status is 2 for bad options and 1 for a
// failure at run time.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseOptions(args);
  if (!parsed) {
    std::fprintf(stderr, "vantor-server: %s\n", parsed.message().c_str());
    return 2;
  }
  Options opt = *parsed;
  if (opt.showHelp) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (opt.showVersion) {
    std::puts("vantor-server 1.0.0");
    return 0;
  }

  // Signals are taken by one waiting thread; every other thread keeps them blocked.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // A new thread inherits this mask, so the call has to come before the threads below are started.
  // sigtimedwait also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  RequestLog log;
  if (!opt.logFile.empty()) {
    if (auto st = log.OpenFile(opt.logFile); !st) {
      std::fprintf(stderr, "vantor-server: %s\n", st.message().c_str());
      return 1;
    }
  }

  Faults faults;
  {
    nlohmann::json start = nlohmann::json::object();
    if (opt.faultStorageStatus) {
      start["storage_status"] = opt.faultStorageStatus;
      start["count"] = opt.faultStorageCount;
    }
    if (opt.faultResetMidBody) start["reset_mid_body"] = opt.faultResetMidBody;
    if (opt.faultDelayMs) start["delay_ms"] = opt.faultDelayMs;
    if (opt.faultCorruptDownload) start["corrupt_download"] = opt.faultCorruptDownload;
    if (opt.faultNeedUpdate) start["need_update"] = true;
    if (auto st = faults.Apply(start); !st) {
      std::fprintf(stderr, "vantor-server: %s\n", st.message().c_str());
      return 2;
    }
  }

  if (opt.admin && opt.adminToken.empty()) {
    std::fprintf(stderr, "vantor-server: --admin needs a token (--admin-token or VANTOR_ADMIN_TOKEN)\n");
    return 2;
  }

  Service service(opt, faults);
  if (auto st = service.Open(); !st) {
    std::fprintf(stderr, "vantor-server: %s\n", st.message().c_str());
    return 1;
  }
  if (opt.command == "check") {
    auto found = service.CheckStore(opt.repair, stdout);
    std::fflush(stdout);
    if (!found) {
      std::fprintf(stderr, "vantor-server: check: %s\n", found.message().c_str());
      return 1;
    }
    // Differences are counted as they are found, before any repair, so a run that repaired them
    // still exits with 3.
    return *found == 0 ? 0 : 3;
  }
  HttpServer http(service, faults, opt, log);
  auto port = http.Bind(opt.listenHost, opt.listenPort);
  if (!port) {
    std::fprintf(stderr, "vantor-server: %s\n", port.message().c_str());
    return 1;
  }
  const std::string hostForUrl =
      opt.listenHost.find(':') != std::string::npos ? "[" + opt.listenHost + "]" : opt.listenHost;
  // Uses the port Bind reported; an IPv6 host such as ::1 is put in brackets so its colons cannot
  // be read as the port's.
  const std::string listenUrl = "http://" + hostForUrl + ":" + std::to_string(*port);
  service.SetPublicUrl(opt.publicUrl.empty() ? listenUrl : opt.publicUrl);
  service.RunCleanup();

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  std::thread janitor([&] {
    std::unique_lock lock(mu);
    // wait_for gives false on a timeout, which runs a cleanup, and true once stopping is set,
    // which ends the loop.
    while (!cv.wait_for(lock, opt.cleanupInterval, [&] { return stopping; })) {
      lock.unlock();
      service.RunCleanup();
      lock.lock();
    }
  });
  std::atomic<bool> listenEnded{false};
  std::thread signals([&] {
    // The 200 ms limit lets the loop notice listenEnded when Listen returns without a signal.
    timespec tick{0, 200'000'000};
    while (!listenEnded.load()) {
      int sig = sigtimedwait(&stopSignals, nullptr, &tick);
      if (sig == SIGHUP) {
        // Log rotation: the file was moved away; lines go on in a new one at the same path.
        if (auto st = log.Reopen(); !st) {
          std::fprintf(stderr, "vantor-server: %s\n", st.message().c_str());
        } else {
          log.Line("received SIGHUP, log file reopened");
        }
        continue;
      }
      if (sig == SIGINT || sig == SIGTERM) {
        log.Line(std::string("received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", shutting down");
        http.Stop();
        return;
      }
    }
  });

  log.Line("vantor-server listening on " + listenUrl + " data=" + opt.dataDir);
  std::printf("listening on %s\n", listenUrl.c_str());
  std::fflush(stdout);

  const bool served = http.Listen();
  listenEnded = true;
  {
    // Set under the mutex so that the janitor cannot test the flag, miss the notification and
    // sleep a whole interval more.
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  signals.join();
  janitor.join();
  service.Close();
  log.Line(served ? "vantor-server stopped" : "vantor-server could not serve");
  return served ? 0 : 1;
}
