// The HTTP side of vantor-server: the task endpoint, the storage endpoints, the server probe
// and the loopback-only fault switch endpoint, on cpp-httplib.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/actions/service.h"
#include "server/common/client_address.h"
#include "server/common/faults.h"
#include "server/common/options.h"
#include "server/http/request_log.h"
#include "server/ops/metrics.h"
#include "utils/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace vt::server {

class HttpServer {
 public:
  HttpServer(Service& service, Faults& faults, const Options& options, RequestLog& log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; returns the port (useful with port 0).
  Result<int> Bind(const std::string& host, int port);
  // Serves until Stop(); returns false when serving could not start.
  bool Listen();
  void Stop();

 private:
  // The routes and the library's hooks; each route's work is one of the steps below.
  void Routes();
  void LogRequest(const httplib::Request& req, const httplib::Response& res);
  int CheckUploadAhead(const httplib::Request& req, httplib::Response& res);
  void ServeApi(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  std::optional<UploadTicket> AdmitUpload(UploadForm form, const std::string& sign, const httplib::Request& req,
                                          httplib::Response& res, const std::function<void()>& drain);
  void ServeUpload(UploadForm form, const std::string& prefix, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
  void ServeObject(const httplib::Request& req, httplib::Response& res);
  bool AdminAllowed(const httplib::Request& req, httplib::Response& res);

  Service& svc_;
  Faults& faults_;
  const Options& opt_;
  RequestLog& log_;
  std::string MetricsText();

  std::vector<CidrBlock> trustedProxies_;
  Metrics metrics_;
  std::unique_ptr<httplib::Server> http_;
  class WorkerPool* workers_ = nullptr;  // made and owned by the library while it listens
  std::mutex workersMu_;
  int listenFd_ = -1;  // the listening socket, once bound
};

// Resets the client connection of the request being served (RST, not FIN): the socket is
// found by its addresses, lingering is switched off and the descriptor is swapped for
// /dev/null so the library can finish with it harmlessly.
bool ResetConnection(const std::string& remoteAddr, int remotePort, int localPort);

}  // namespace vt::server
