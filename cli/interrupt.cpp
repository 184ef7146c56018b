#include "cli/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "cli/output.h"

namespace vt::cli {

namespace {

std::mutex gMu;
bool gCleanStop = false;      // guarded by gMu
std::function<void()> gWake;  // guarded by gMu
std::atomic<int> gSignal{0};
Output* gOut = nullptr;

[[noreturn]] void EndNow(int sig) {
  int code = sig == SIGTERM ? 143 : 130;
  if (gOut) {
    gOut->ClearFrame();
    gOut->Error("interrupted");
    if (gOut->json()) gOut->Json({{"event", "summary"}, {"exit_code", code}, {"interrupted", true}});
  }
  std::_Exit(code);
}

void Receive(sigset_t set) {
  while (true) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::lock_guard<std::mutex> lock(gMu);
    // Nothing on disk yet, or a second signal: end here (under the lock, so that no clean-stop
    // phase can begin meanwhile).
    if (!gCleanStop || gSignal.load() != 0) EndNow(sig);
    gSignal.store(sig);
    // Called under the lock, so that ForgetWake() guarantees no call after it returns.
    if (gWake) gWake();
  }
}

}  // namespace

void InstallInterruptHandling(Output* out) {
  gOut = out;
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, not the end
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(Receive, set).detach();
}

void RequestCleanStopOnSignal(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(gMu);
  gCleanStop = true;
  gWake = std::move(wake);
}

void ForgetWake() {
  std::lock_guard<std::mutex> lock(gMu);
  gWake = nullptr;
}

bool Interrupted() { return gSignal.load() != 0; }

int InterruptExitCode() {
  int s = gSignal.load();
  return s == 0 ? 0 : s == SIGTERM ? 143 : 130;
}

}  // namespace vt::cli
