/*
 * Runs a small HTTP server on one background thread, which accepts a connection, reads one
 * request, records it, asks the handler for the reply bytes and writes them out before it turns to
 * the next connection. The recorded requests are shared with the test's thread and guarded by a
 * mutex; the sockets and the list of held connections belong to the server thread until it is
 * joined. A pipe wakes the thread from its endless poll, so destruction means waking, joining and
 * only then closing the descriptors.
 */
#include "tests/api/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vt::test {

namespace {

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
  // reads back which one it chose.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads until `pred` holds or the peer stops sending for 5 seconds.
bool ReadMore(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  // A timeout, a poll error, a read error and the peer's end of stream all come back as false, so
  // callers can't tell them apart.
  if (::poll(&p, 1, 5000) <= 0) return false;
  char tmp[8192];
  ssize_t n = ::read(fd, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F can have, hence the
  // cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

}  // namespace

std::string RawRequest::Header(const std::string& exactName, bool* found) const {
  for (const auto& [k, v] : headers) {
    if (k == exactName) {
      if (found) *found = true;
      return v;
    }
  }
  // An absent header and an empty one both return "", so only `found` tells them apart.
  if (found) *found = false;
  return "";
}

bool RawRequest::HasHeaderAnyCase(const std::string& name) const {
  for (const auto& kv : headers)
    if (Lower(kv.first) == Lower(name)) return true;
  return false;
}

RawReply RawReply::Http(int status, const std::string& body, const std::string& contentType) {
  RawReply r;
  // The length counts bytes, not characters, and "Connection: close" matches a server that answers
  // one request per connection.
  r.bytes = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nContent-Type: " + contentType +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

RawReply RawReply::Envelope(int code, const std::string& message, const std::string& data, int status) {
  // `data` goes in as a string, so JSON passed here is encoded twice: {} arrives as "data":"{}".
  nlohmann::json j = {{"code", code}, {"message", message}, {"data", data}};
  return Http(status, j.dump());
}

RawServer::RawServer(Handler handler, bool hangOnAccept) : handler_(std::move(handler)), hang_(hangOnAccept) {
  listenFd_ = ListenLoopback(&port_);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because the loop uses the listening socket and the pipe from its first step.
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  // The byte's value has no meaning; it only makes the pipe readable, which ends the loop. The
  // join waits for a request still being served, and the descriptors are closed after it so that
  // the thread can't be using them.
  char b = 'x';
  (void)!::write(wakeFds_[1], &b, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::vector<RawRequest> RawServer::Requests() const {
  // Returns a copy made under the lock, so the caller can look through it while the server goes on
  // recording.
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RawRequest> RawServer::RequestsTo(const std::string& target) const {
  std::vector<RawRequest> out;
  for (auto& r : Requests())
    if (r.target == target) out.push_back(r);
  return out;
}

void RawServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake-up is looked at before the listener, so a pending connection can't delay shutdown.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (hang_) {
      // Kept open until the destructor, so the client sees a connection that is established but
      // silent.
      held_.push_back(fd);
      continue;
    }
    Serve(fd);
  }
}

void RawServer::Serve(int fd) {
  std::string buf;
  size_t end;
  // A read may run past the blank line, in which case `buf` already holds the start of the body.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf)) {
      ::close(fd);
      return;
    }
  }
  RawRequest req;
  std::string head = buf.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "POST /api/task/gui HTTP/1.1" the spaces are at 4 and 18, so the target is the 13
  // characters from 5.
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (Lower(name) == "content-length") contentLength = std::stoul(value);
    req.headers.emplace_back(name, value);
    pos = next + 2;
  }
  buf.erase(0, end + 4);
  // If the peer stops early, the request is still recorded and answered with the part of the body
  // that arrived.
  while (buf.size() < contentLength) {
    if (!ReadMore(fd, buf)) break;
  }
  req.body = buf.substr(0, contentLength);
  {
    // Recorded before the reply is sent, so a client that has its answer will find its request in
    // the list. The lock is released before the handler runs.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  RawReply reply = handler_(req);
  size_t off = 0;
  while (off < reply.bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (reply.mode == RawReply::Mode::ResetAfter) {
    // Lingering with a timeout of zero makes close drop the connection with a RST instead of the
    // orderly FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    std::string rest;
    // Closing with unread input can itself cause a reset and cost the client its reply. The drain
    // ends when the client closes, after 5 silent seconds, or at 1 MiB.
    while (ReadMore(fd, rest) && rest.size() < 1 << 20) {
    }
  }
  ::close(fd);
}

int ClosedPort() {
  int port = 0;
  // The kernel hands out a free port, and closing the socket leaves it without a listener.
  int fd = ListenLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace vt::test
