// One kept libcurl handle per worker: service calls, object GETs and shard uploads of a worker go
// over one connection, nothing of one request (headers, body, method, redirect target) reaches
// the next, and the handle and its sockets are gone when the worker ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/http_common.h"
#include "api/service_client.h"
#include "config/app_config.h"
#include "download/object_fetch.h"
#include "download/safe_fs.h"
#include "tests/support/test_support.h"
#include "upload/object_transfer.h"
#include "utils/md5.h"

namespace vt {
namespace {

// A loopback HTTP/1.1 server with keep-alive that records every request with the client port it
// came from: the service endpoint, objects at /o/<name>, uploads at /u/<name>, and redirects of
// either to `elsewhere` while `redirect` is set.
class Recorder {
 public:
  // The port is the client's end of the connection, so two requests with the same port came over
  // the same connection.
  struct Seen {
    std::string method, path, body;
    int port = 0;
    httplib::Headers headers;
  };

  Recorder() {
    // Handlers run on the server's threads while the test thread reads and sets the redirect,
    // hence the lock. The redirect base is returned as a copy, so the handler can use it after the
    // lock is released. The handlers hold copies of this lambda, which itself ends with the
    // constructor.
    auto record = [this](const httplib::Request& req) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.remote_port, req.headers});
      return redirect_;
    };
    server_.Post("/api/task/gui", [=, this](const httplib::Request& req, httplib::Response& res) {
      // Recording comes before the redirect, so a redirected request shows up at both servers. The
      // path is appended to the base: "/o/moved" is sent on to the same path at the other port.
      if (std::string to = record(req); !to.empty()) return Redirect(res, to + req.path);
      res.set_content(R"({"code":0,"message":"","data":"{}"})", "application/json");
    });
    server_.Get(R"(/o/(\w+))", [=, this](const httplib::Request& req, httplib::Response& res) {
      if (std::string to = record(req); !to.empty()) return Redirect(res, to + req.path);
      res.set_content(Object(req.matches[1].str()), "application/octet-stream");
    });
    // The value from record is dropped here: uploads are answered on the spot even while a
    // redirect is set.
    server_.Put(R"(/u/(\w+))", [=](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("stored", "text/plain");
    });
    server_.set_keep_alive_max_count(100);  // the library's default closes after five requests
    // Binding before the thread starts fixes the port number, so base() is valid once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Recorder() {
    // stop() makes listen_after_bind return; the join would otherwise wait forever, and destroying
    // an unjoined thread ends the process.
    server_.stop();
    thread_.join();
  }
  // Both the server and Worker::Get build the bytes here, so the expected hash and size need no
  // copy of the data. For "first" that is 12 + 5000 = 5012 bytes.
  static std::string Object(const std::string& name) { return "object " + name + std::string(5000, 'x'); }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // An empty base turns redirecting off.
  void RedirectTo(const std::string& base) {
    std::lock_guard<std::mutex> lock(mu_);
    redirect_ = base;
  }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  static void Redirect(httplib::Response& res, const std::string& to) {
    // 307 keeps method and body, so a redirected service call arrives at the other server as a
    // POST, which is what its handler accepts.
    res.status = 307;
    res.set_header("Location", to);
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_ and redirect_; the port is set before the server thread exists and needs no lock.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::string redirect_;
};

// Sockets of this process connected to `port` on the loopback: the client ends of connections.
int ConnectionsTo(int port) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for descriptors that are not connected sockets, so files and the listening
    // socket drop out. The server's accepted sockets are in this process too, but their peer port
    // is the client's, so a connection is counted once.
    if (fd != ::dirfd(d) && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      ++n;
  }
  ::closedir(d);
  return n;
}

// A worker's three kinds of request, each as the transfer code makes it.
struct Worker {
  explicit Worker(const std::string& service) : store("/dev/null") {
    store.Update([](AppConfig& c) { c.token = "tok-secret"; });
    api::ServiceClientOptions opts;
    // Returns at once, so a pause requested by the client costs the test no time.
    opts.wait = [](std::chrono::milliseconds) { return true; };
    // The lambda copies the service string because the constructor's argument may be gone when the
    // client asks for it.
    client = std::make_unique<api::ServiceClient>(
        store, [service] { return service; }, [] { return std::string("u"); }, opts);
    out = safefs::UniqueFd(::open(dir.Sub("out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  }
  Status Call() { return client->SendRequest("list_task", "{}").ok() ? Status{} : Error("call failed"); }
  Status Get(const std::string& url, const std::string& name) {
    const std::string bytes = Recorder::Object(name);
    // The header is a marker: the test looks for it in the requests that follow this GET.
    FetchPlan plan{url, {"X-Storage-Token: only-for-the-get"}};
    ObjectTarget target;
    // The target borrows the descriptor; the worker's out keeps ownership and serves the next GET
    // as well.
    target.outFd = out.get();
    target.cap = 1 << 20;
    DownloadContext ctx;
    auto got = FetchObject(plan, Md5Hex(bytes), static_cast<int64_t>(bytes.size()), target, ctx);
    if (!got.ok()) return got.error();
    return *got == static_cast<int64_t>(bytes.size()) ? Status{} : Error("short object");
  }
  Status Put(const std::string& url) {
    upload::StorageRequest req;
    req.method = "PUT";
    req.url = url;
    req.data = "shard bytes";
    // The length of "shard bytes"; change the two together.
    req.size = 11;
    auto got = upload::SendStorageRequest(req, {});
    if (!got.ok()) return got.error();
    return got->status == 200 ? Status{} : Error("status " + std::to_string(got->status));
  }
  // Declared before client, which is built from it, so it is constructed first and destroyed last.
  ConfigStore store;
  std::unique_ptr<api::ServiceClient> client;
  test::TempDir dir;
  safefs::UniqueFd out;
};

TEST(Connections, AWorkerKeepsOneConnectionAndNothingOfARequestCarriesOver) {
  Recorder a;
  // A separate thread plays the worker. A failed ASSERT inside leaves just this lambda, so the
  // request count after the join is what stops the test from indexing missing entries.
  std::thread([&] {
    Worker w(a.base());
    {
      // The scope ends before w does, so the zero connections expected afterwards are due to the
      // scope and not to the worker's destruction.
      http::ReuseScope scope;
      ASSERT_TRUE(w.Call().ok());
      ASSERT_TRUE(w.Get(a.base() + "/o/first", "first").ok());
      ASSERT_TRUE(w.Put(a.base() + "/u/shard").ok());
      ASSERT_TRUE(w.Get(a.base() + "/o/second", "second").ok());
      ASSERT_TRUE(w.Call().ok());
      {
        // The first lease takes the kept handle; the second finds it lent and gets one of its own.
        // Both end with this block.
        http::HandleLease outer;
        http::HandleLease inner;  // a request made while the worker's handle is lent
        EXPECT_TRUE(outer.kept());
        EXPECT_FALSE(inner.kept());
      }
      EXPECT_EQ(ConnectionsTo(a.port()), 1) << "the connection is kept between requests";
    }
    EXPECT_EQ(ConnectionsTo(a.port()), 0) << "the worker's handle and its connection are closed with it";
    http::HandleLease alone;
    EXPECT_FALSE(alone.kept()) << "without a worker scope every request has its own handle";
  }).join();

  auto seen = a.Requests();
  // In order: call, GET first, PUT, GET second, call. The indexes below rely on it.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) EXPECT_EQ(s.port, seen[0].port) << s.method << " " << s.path << ": one connection";
  const auto has = [](const Recorder::Seen& s, const char* name) { return s.headers.count(name) > 0; };
  // Service calls: their own headers and body only.
  for (size_t i : {0u, 4u}) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_FALSE(has(seen[i], "X-Storage-Token")) << i;
    EXPECT_EQ(seen[i].headers.find("Authorization")->second, "Bearer tok-secret");
    EXPECT_NE(seen[i].body.find("list_task"), std::string::npos);
  }
  // Storage requests: nothing of the service call (token, envelope headers, body, method).
  for (size_t i : {1u, 2u, 3u}) {
    EXPECT_FALSE(has(seen[i], "Authorization")) << i;
    EXPECT_FALSE(has(seen[i], "Vt-Sign")) << i;
    EXPECT_FALSE(has(seen[i], "Vt-Username")) << i;
  }
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, "shard bytes");
  EXPECT_FALSE(has(seen[2], "X-Storage-Token")) << "the GET's header stays with the GET";
  EXPECT_EQ(seen[3].method, "GET") << "not the PUT's method again";
  EXPECT_TRUE(seen[3].body.empty()) << "nor its body";
  EXPECT_TRUE(has(seen[3], "X-Storage-Token"));
}

TEST(Connections, AfterARedirectTheNextRequestGoesToItsOwnHost) {
  Recorder a, b;
  std::thread([&] {
    Worker w(a.base());
    http::ReuseScope scope;
    // Set before the first request, so one GET and one service call go through the redirect before
    // it is lifted.
    a.RedirectTo(b.base());
    ASSERT_TRUE(w.Get(a.base() + "/o/moved", "moved").ok()) << "redirects are followed";
    ASSERT_TRUE(w.Call().ok());  // redirected too
    a.RedirectTo("");
    ASSERT_TRUE(w.Call().ok());
    ASSERT_TRUE(w.Get(a.base() + "/o/home", "home").ok());
  }).join();

  auto atA = a.Requests();
  auto atB = b.Requests();
  // All four requests start at a: indexes 0 and 1 were sent on to b, 2 and 3 were answered here
  // after the redirect was cleared.
  ASSERT_EQ(atA.size(), 4u);
  EXPECT_EQ(atA[2].path, "/api/task/gui");
  EXPECT_EQ(atA[3].path, "/o/home");
  ASSERT_EQ(atB.size(), 2u) << "only the redirected requests reach the other host";
  EXPECT_EQ(atB[0].path, "/o/moved");
  EXPECT_EQ(atB[1].path, "/api/task/gui");
  EXPECT_EQ(atB[1].headers.count("Authorization"), 0u) << "the token is not handed to another host";
  // The next direct call carries the token again: leaving it out for b did not stick to the kept
  // handle.
  EXPECT_EQ(atA[2].headers.find("Authorization")->second, "Bearer tok-secret");
}

}  // namespace
}  // namespace vt
