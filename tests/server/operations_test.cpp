// What an operator and a balancer rely on: the client address behind trusted balancers, the
// health endpoints and metrics, a full store refused at once, workers that follow the kept-alive
// connections, the log reopened on SIGHUP, the check command, and the store's public endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/common/client_address.h"
#include "server/guards/token_cache.h"
#include "server/store/s3_object_store.h"
#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using vt::server::ClientAddress;
using vt::server::ParseCidr;

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedBalancers) {
  std::vector<server::CidrBlock> trusted;
  // Each result is dereferenced unchecked, so an entry added here must parse. "::1" has no prefix
  // length and still has to match the peer of the last row.
  for (const char* c : {"127.0.0.1/32", "10.1.0.0/16", "::1"}) trusted.push_back(*ParseCidr(c));
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* client;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "", "127.0.0.1"},                              // no header: the peer
           {"192.0.2.9", "198.51.100.7", "192.0.2.9"},                  // an untrusted peer's header is ignored
           {"127.0.0.1", "198.51.100.7", "198.51.100.7"},               // one balancer
           {"::ffff:127.0.0.1", "198.51.100.7", "198.51.100.7"},        // the same peer, IPv4-mapped
           {"127.0.0.1", "203.0.113.5, 198.51.100.7", "198.51.100.7"},  // the caller's own entry is not taken
           {"127.0.0.1", "198.51.100.7, 10.1.2.3", "198.51.100.7"},     // two trusted hops are skipped
           {"127.0.0.1", "10.1.2.3,10.1.9.9", "10.1.2.3"},              // all trusted: the farthest
           {"127.0.0.1", "198.51.100.7, not-an-ip", "127.0.0.1"},       // malformed: the balancer that added it
           {"::1", "2001:db8::5", "2001:db8::5"},
       }) {
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded, trusted), c.client) << c.peer << " / " << c.forwarded;
  }
  // With no trusted blocks even a loopback peer is not believed, so the header is ignored.
  EXPECT_EQ(ClientAddress("127.0.0.1", "198.51.100.7", {}), "127.0.0.1");
  // Refused are an empty text, prefix lengths past 32 for IPv4 and 128 for IPv6, a slash without a
  // number, an address short of an octet, and a host name.
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "host/8"}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
}

TEST(TokenCache, KeepsATokenForItsLifetimeAndForgetsAUsersTokens) {
  server::TokenCache cache(std::chrono::seconds(5), 2);
  // The time is passed into each call, so expiry is tested without sleeping. With a lifetime of 5
  // s the entry is found at t0 + 4 s and gone at exactly t0 + 5 s.
  const auto t0 = server::TokenCache::Clock::now();
  cache.Remember("ann", "d1", 7, t0);
  EXPECT_EQ(cache.Find("ann", "d1", t0 + std::chrono::seconds(4)), 7);
  // Both the user and the digest must match; sharing only one of them finds nothing.
  EXPECT_FALSE(cache.Find("ann", "d2", t0));
  EXPECT_FALSE(cache.Find("bob", "d1", t0));
  EXPECT_FALSE(cache.Find("ann", "d1", t0 + std::chrono::seconds(5)));  // expired: looked up again
  cache.Remember("ann", "d1", 7, t0);
  cache.Remember("annx", "d1", 8, t0);
  cache.Forget("ann");  // a sign-in of ann; another user whose name starts alike keeps his
  EXPECT_FALSE(cache.Find("ann", "d1", t0));
  EXPECT_EQ(cache.Find("annx", "d1", t0), 8);
  // annx is still held, so "a" makes two entries and "b" would be the third, over the bound of 2
  // given to the constructor. The entry just added must survive the clearing.
  cache.Remember("a", "1", 1, t0);
  cache.Remember("b", "2", 2, t0);  // over the bound: starts over rather than grow
  EXPECT_EQ(cache.Find("b", "2", t0), 2);
}

TEST(StoreEndpoint, PublicEndpointNamesTheClientsUrlsOnly) {
  auto loc = server::ParseS3Location(
      "s3://bucket-1?endpoint=http://127.0.0.1:7480&region=r1&public_endpoint=https://files.example.org/");
  ASSERT_TRUE(loc.ok()) << loc.message();
  // The scheme is split from the host, the port stays with the host, and the trailing slash of
  // public_endpoint is dropped.
  EXPECT_EQ(loc->host, "127.0.0.1:7480");
  EXPECT_EQ(loc->publicScheme, "https");
  EXPECT_EQ(loc->publicHost, "files.example.org");
  server::S3ObjectStore store(*loc, {"AK", "SK"});
  const auto up = store.UploadInstructions(server::UploadForm::Raw, std::string(32, 'a'), 1, 1000, 2000, 5);
  // rfind with position 0 can match only at the start of the string, so a result of 0 means
  // "starts with".
  EXPECT_EQ(up["upload_url"].get<std::string>().rfind("https://files.example.org/bucket-1/", 0), 0u) << up.dump();
  const auto down = store.DownloadInstructions("x", 1000, 2000);
  EXPECT_EQ(down["download_url"].get<std::string>().rfind("https://files.example.org/bucket-1/x?", 0), 0u);
  // Url keeps the internal endpoint even when a public one is set; only the instructions handed to
  // clients name the public host.
  EXPECT_EQ(store.Url("HEAD", "x", 1000, 60).rfind("http://127.0.0.1:7480/bucket-1/x?", 0), 0u);
  // Without public_endpoint, the public host falls back to the endpoint's own host and port.
  auto plain = server::ParseS3Location("s3://bucket-1?endpoint=http://127.0.0.1:7480");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->publicHost, "127.0.0.1:7480");
  // A public endpoint takes no ftp scheme and no path, though the lone trailing slash above is
  // accepted.
  for (const char* bad : {"s3://bucket-1?endpoint=http://h&public_endpoint=ftp://x",
                          "s3://bucket-1?endpoint=http://h&public_endpoint=https://x/path"}) {
    EXPECT_FALSE(server::ParseS3Location(bad).ok()) << bad;
  }
}

// One metric's value in a /metrics text (-1 when absent).
double Metric(const std::string& text, const std::string& line) {
  // The newline before and the space after make the match a whole name with its labels, so neither
  // a longer name nor a comment line mentioning it is taken.
  size_t at = text.find("\n" + line + " ");
  if (at == std::string::npos) return -1;
  // The offset skips the newline, the name and the space: a match at 10 with a name of 5
  // characters puts the value at 17. stod stops at the end of the number, so the lines after it do
  // no harm.
  return std::stod(text.substr(at + line.size() + 2));
}

TEST(Health, ReadyAndMetricsOnAWorkingService) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start().ok());
  User u = User::SignIn(server, "hal");
  EXPECT_EQ(Request("GET", server.baseUrl() + "/healthz").status, 200);
  auto ready = Request("GET", server.baseUrl() + "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  u.Ok("list_task", TaskFilter());
  // A request is counted once its answer is out, which the caller may see first.
  std::string m;
  // Waits about 2 s at most (100 times 20 ms). An absent counter reads as -1 and so keeps the loop
  // going; on a timeout the checks below fail and print the last text.
  for (int i = 0; i < 100; ++i) {
    m = Request("GET", server.baseUrl() + "/metrics").body;
    if (Metric(m, "vantor_requests_total{action=\"list_task\",status=\"200\"}") >= 1 &&
        Metric(m, "vantor_requests_total{action=\"login\",status=\"200\"}") >= 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(Metric(m, "vantor_requests_total{action=\"login\",status=\"200\"}"), 1) << m;
  EXPECT_GE(Metric(m, "vantor_requests_total{action=\"list_task\",status=\"200\"}"), 1);
  EXPECT_GE(Metric(m, "vantor_request_duration_seconds_count{action=\"list_task\"}"), 1);
  EXPECT_GE(Metric(m, "vantor_db_connections_open"), 1);
  EXPECT_GE(Metric(m, "vantor_received_bytes_total"), 1);
  // Comparing with 0 also proves that the metric is present, since an absent one gives -1.
  EXPECT_EQ(Metric(m, "vantor_store_errors_total"), 0);
}

TEST(Health, AFullStoreIsRefusedAtOnceAndMakesTheServiceUnready) {
  if (std::getenv("VT_TEST_S3_ENDPOINT")) GTEST_SKIP() << "the data directory's store only";
  ReferenceServer server;
  // More free space kept than any disk has: the store counts as full from the start.
  ASSERT_TRUE(server.Start({.extraArgs = {"--min-free-mib", "1000000000000"}}).ok());
  User u = User::SignIn(server, "fuller");
  auto ready = Request("GET", server.baseUrl() + "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_NE(ready.body.find("store full"), std::string::npos) << ready.body;
  EXPECT_EQ(Request("GET", server.baseUrl() + "/healthz").status, 200);  // alive all the same
  json r = u.Call("prepare_upload_file_objects", ShardPayload(Md5Hex("abc"), 3));
  // The defaults make a reply without these fields fail the comparison instead of throwing.
  EXPECT_EQ(r.value("code", 0), 507) << r.dump();
  EXPECT_EQ(r.value("message", ""), "存储空间不足");
}

// Connections a client (or balancer) keeps open after one request each.
class IdleConnections {
 public:
  // A connection that fails is left out rather than reported, so the caller must compare size()
  // with n before relying on the count.
  IdleConnections(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      // HTTP/1.1 keeps a connection open unless a side asks to close it, so no Connection header
      // is needed.
      const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), 0);
      // Waiting for the answer proves that the server has taken up this connection before the next
      // one is opened.
      char buf[512];
      (void)::recv(fd, buf, sizeof buf, 0);  // the answer; the connection stays open
      fds_.push_back(fd);
    }
  }
  ~IdleConnections() {
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }

 private:
  // Holds only the descriptors that connected; this object owns them and closes them in its
  // destructor.
  std::vector<int> fds_;
};

TEST(Health, IdleKeptConnectionsDoNotHoldBackOtherRequests) {
  ReferenceServer server;
  // Two threads against six open connections: a fixed pool of that size would leave the requests
  // below waiting.
  ASSERT_TRUE(server.Start({.extraArgs = {"--threads", "2"}}).ok());
  IdleConnections idle(server.port(), 6);
  ASSERT_EQ(idle.size(), 6u);
  // Each idle connection holds a worker; more started for the requests below, which are
  // answered while those connections stay open.
  auto ready = Request("GET", server.baseUrl() + "/readyz");
  EXPECT_EQ(ready.status, 200);
  const std::string m = Request("GET", server.baseUrl() + "/metrics").body;
  // Seven are the six idle connections and the worker answering this /metrics request.
  EXPECT_GE(Metric(m, "vantor_worker_threads_busy"), 7) << m;
  EXPECT_EQ(Metric(m, "vantor_connections_queued"), 0);
}

TEST(Health, SighupReopensTheLogFile) {
  ReferenceServer server;
  const std::string dir = fs::temp_directory_path() / ("vt-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string log = dir + "/server.log";
  ASSERT_TRUE(server.Start({.extraArgs = {"--log-file", log}}).ok());
  Request("GET", server.baseUrl() + "/");
  // A rename does not disturb an open descriptor, so the server goes on writing to server.log.1. A
  // new server.log can therefore appear only through a reopening.
  fs::rename(log, log + ".1");
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  bool reopened = false;
  // kill returns before the server has acted on the signal, so the new file is awaited for about 2
  // s.
  for (int i = 0; i < 100 && !reopened; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reopened = fs::exists(log);
  }
  ASSERT_TRUE(reopened);
  // The earlier request was logged to the renamed file; this one must show up in the new one.
  Request("GET", server.baseUrl() + "/");
  server.Stop();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GET / 200"), std::string::npos) << text;
  fs::remove_all(dir);
}

// A status of -1 means that the command could not be started or did not exit normally.
struct CheckRun {
  int status = -1;
  std::string out;
};

CheckRun RunCheck(const ReferenceServer& server, bool repair) {
  std::string cmd =
      std::string(VT_SERVER_BINARY) + " check" + (repair ? " --repair" : "") + " --data '" + server.dataDir() + "'";
  CheckRun r;
  auto backends = BackendsFromEnvironment(server.dataDir());
  if (!backends) return r;
  if (!backends->db.empty()) cmd += " --db '" + backends->db + "'";
  // popen captures standard output only, so errors are merged into it to reach the failure
  // messages.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the command and returns a wait status, which holds an exit code only if the
  // process exited by itself.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(CheckCommand, FindsOrphansAndMissingObjectsAndRepairsOnlyWhenAsked) {
  if (std::getenv("VT_TEST_S3_ENDPOINT")) GTEST_SKIP() << "changes the data directory's own objects";
  const std::string dir = fs::temp_directory_path() / ("vt-check-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.shardSizeMiB = 1, .dataDir = dir}).ok());
  User u = User::SignIn(server, "checker");
  const std::string kept = Bytes(1000, 41), lost = Bytes(1000, 42), stray = Bytes(1000, 43);
  auto f1 = FileEntry("kept", 1000), f2 = FileEntry("lost", 1000);
  ojson t = u.Ok("prepare_upload", TaskPayload({f1, f2}, "/c", "600001"));
  UploadFile(u, t, f1, kept);
  UploadFile(u, t, f2, lost);
  // The check runs on a stopped server, so nothing changes the directory meanwhile. Status 0 means
  // no findings; 3, below, means some.
  server.Stop();
  EXPECT_EQ(RunCheck(server, false).status, 0);

  const std::string objects = server.dataDir() + "/objects/";
  // Objects lie under a directory named by the first two digits of their digest. remove returns
  // false for a file that was not there, so this also proves the path.
  ASSERT_TRUE(fs::remove(objects + Md5Hex(lost).substr(0, 2) + "/" + Md5Hex(lost)));
  const std::string orphan = objects + Md5Hex(stray).substr(0, 2) + "/" + Md5Hex(stray);
  fs::create_directories(fs::path(orphan).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the write cannot
  // renew the time that utime sets below.
  std::ofstream(orphan) << stray;
  utimbuf old{::time(nullptr) - 7200, ::time(nullptr) - 7200};  // an old one: not an upload in flight
  ASSERT_EQ(::utime(orphan.c_str(), &old), 0);

  CheckRun dry = RunCheck(server, false);
  EXPECT_EQ(dry.status, 3) << dry.out;
  EXPECT_NE(dry.out.find("orphan: " + Md5Hex(stray)), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("missing: " + Md5Hex(lost)), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("dry run"), std::string::npos);
  EXPECT_TRUE(fs::exists(orphan));

  CheckRun fix = RunCheck(server, true);
  // Still 3 with the repair: the orphan is deleted, but the lost object remains a finding.
  EXPECT_EQ(fix.status, 3) << fix.out;
  EXPECT_FALSE(fs::exists(orphan));
  // A missing object a task uses cannot be mended: it stays reported.
  CheckRun after = RunCheck(server, false);
  EXPECT_EQ(after.out.find("orphan:"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("missing: " + Md5Hex(lost)), std::string::npos) << after.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vt::test
