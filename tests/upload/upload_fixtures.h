// Test doubles for the upload: a scripted service (the request envelope's interface), a storage
// server on 127.0.0.1, and a raw TCP server for transport failures.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/requester.h"
#include "tests/support/test_support.h"
#include "utils/result.h"

namespace vt::test {

// The service's task endpoint, scripted: every action is recorded and answered by `handler`.
class FakeService : public api::Requester {
 public:
  struct Call {
    std::string action;
    nlohmann::json data;
  };
  using Handler = std::function<Result<std::string>(const std::string& action, const nlohmann::json& data)>;

  explicit FakeService(Handler h = nullptr) : handler_(std::move(h)) {}

  Result<std::string> SendRequest(const std::string& action, const std::string& data) override {
    nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({action, j});
    }
    if (handler_) return handler_(action, j);
    return std::string("{}");
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& action) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.action == action) out.push_back(c);
    return out;
  }
  void SetHandler(Handler h) { handler_ = std::move(h); }
  const Handler& handler() const { return handler_; }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// An HTTP storage on 127.0.0.1 that records what it receives and answers with `status`.
class StorageServer {
 public:
  struct Received {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;
    std::string body;
    std::string fileField, fileName, fileType, fileContent;  // multipart
  };

  StorageServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Received r;
      r.method = req.method;
      r.target = req.target;
      for (const auto& [k, v] : req.headers) r.headers[k] = v;
      r.body = req.body;
      for (const auto& [field, f] : req.files) {
        r.fileField = field;
        r.fileName = f.filename;
        r.fileType = f.content_type;
        r.fileContent = f.content;
      }
      int st = status.load();
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(std::move(r));
      }
      if (redirectOnce.exchange(false)) {
        res.status = 307;
        res.set_header("Location", redirectTo);
        return;
      }
      res.status = st;
      res.set_content(st < 300 ? " stored \n" : "denied", "text/plain");
      if (int ms = holdMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ++answered;
    };
    server_.Put(R"(.*)", handle);
    server_.Post(R"(.*)", handle);
    server_.Patch(R"(.*)", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StorageServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Received> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  std::atomic<int> status{200};
  std::atomic<int> holdMs{0};    // each answer waits so long before it goes
  std::atomic<int> answered{0};  // answers given (as far as the handler goes)
  std::atomic<bool> redirectOnce{false};
  std::string redirectTo;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

// A bare TCP listener on 127.0.0.1; connection i (from 0) is handed to `onConnection(i, fd)`.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int index, int fd)> onConnection) : listener_(std::move(onConnection)) {}
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }

  // Reads a request head and a Content-Length body.
  static std::string ReadRequest(int fd) {
    std::string in;
    char buf[65536];
    size_t need = std::string::npos;
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
      size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        need = head + 4 + len;
      }
      if (need != std::string::npos && in.size() >= need) return in;
    }
  }
  // Closes with a reset (RST) instead of an orderly shutdown.
  static void Reset(int fd) { test::LoopbackListener::ResetOnClose(fd); }

 private:
  test::LoopbackListener listener_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vt::test
