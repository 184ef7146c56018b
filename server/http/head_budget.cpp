#include "server/http/head_budget.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace vt::server::head_budget {

namespace {

std::atomic<int> servedPort{0};

// The connection the current thread last read from. The library serves each connection on one
// thread from its accept to its close.
struct Connection {
  int fd = -1;
  bool served = false;
  bool inHead = true;
  bool closing = false;
  size_t headBytes = 0;
};
thread_local Connection current;

bool AcceptedHere(int fd) {
  const int port = servedPort.load(std::memory_order_relaxed);
  if (port == 0) return false;
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) return false;
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == port;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port) == port;
  return false;
}

// Closes the connection under the library's feet: the descriptor now reads as at its end (and
// takes writes) until the library closes it. A shutdown() alone would still hand out what the
// peer keeps sending.
void EndConnection(int fd) {
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0 || ::dup2(devnull, fd) < 0) ::shutdown(fd, SHUT_RDWR);
  if (devnull >= 0) ::close(devnull);
}

// After an answer the peer should be able to read: the write side is closed first and what the
// peer still sends (the rest of a refused body) is read and dropped for a moment, so that the
// close does not reset the connection under the answer. Bounded in bytes and time.
void EndConnectionAfterAnswer(int fd) {
  constexpr size_t kDrainBytes = 1u << 20;
  constexpr auto kDrainTime = std::chrono::seconds(2);
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + kDrainTime;
  char sink[16384];
  for (size_t drained = 0; drained < kDrainBytes;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recvfrom(fd, sink, sizeof sink, 0, nullptr, nullptr);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  EndConnection(fd);
}

}  // namespace

void ServePort(int port) { servedPort.store(port, std::memory_order_relaxed); }
void HeadDone() { current.inHead = false; }
void NextHead() {
  if (current.closing && current.served) {
    // The refusal's answer is out: nothing more is read, not even what the library holds.
    EndConnectionAfterAnswer(current.fd);
    current = Connection{};
    return;
  }
  current.inHead = true;
  current.headBytes = 0;
}
void CloseAfterResponse() { current.closing = true; }

// The library's reads of one connection, counted while a head is read.
ssize_t BudgetedRecv(int fd, void* buf, size_t len, int flags) {
  Connection& c = current;
  if (fd != c.fd) {
    // A handler's own sockets (the database's, the object store's) leave the connection's
    // state alone.
    if (!AcceptedHere(fd)) return ::recvfrom(fd, buf, len, flags, nullptr, nullptr);
    c = Connection{fd, true};
  }
  if (c.inHead && c.headBytes >= kHeadLimit) {
    EndConnection(fd);
    c = Connection{};
    return 0;
  }
  const bool peek = (flags & MSG_PEEK) != 0;
  if (c.inHead) len = std::min(len, kHeadLimit - c.headBytes);
  const ssize_t n = ::recvfrom(fd, buf, len, flags, nullptr, nullptr);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    const int saved = errno;
    c = Connection{};
    errno = saved;
  } else if (n > 0 && c.inHead && !peek) {
    c.headBytes += static_cast<size_t>(n);
  }
  return n;
}

}  // namespace vt::server::head_budget
