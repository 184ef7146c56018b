// A scripted HTTP/1.1 server on 127.0.0.1 for staging what a real service would rarely do: the
// handler decides per request what goes back on the wire, down to a reset mid-reply. Every
// request is recorded with its header names exactly as they arrived.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt::test {

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // Value of the first header with that exact name; `found` tells whether there was one.
  std::string Header(const std::string& exactName, bool* found = nullptr) const;
  // Whether a header of that name exists in any letter case.
  bool HasHeaderAnyCase(const std::string& name) const;
};

struct RawReply {
  enum class Mode {
    Send,        // write `bytes`, then close normally
    ResetAfter,  // write `bytes`, then reset the connection (RST)
  };
  std::string bytes;
  Mode mode = Mode::Send;

  static RawReply Http(int status, const std::string& body, const std::string& contentType = "application/json");
  // {"code":code,"message":message,"data":data} with HTTP status `status`.
  static RawReply Envelope(int code, const std::string& message, const std::string& data, int status = 200);
};

class RawServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;
  // With `hangOnAccept` the server accepts connections and never reads or answers them.
  explicit RawServer(Handler handler, bool hangOnAccept = false);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> Requests() const;
  std::vector<RawRequest> RequestsTo(const std::string& target) const;

 private:
  void Loop();
  void Serve(int fd);

  Handler handler_;
  bool hang_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<int> held_;
};

// A port on 127.0.0.1 that nothing listens on (connections to it are refused).
int ClosedPort();

}  // namespace vt::test
