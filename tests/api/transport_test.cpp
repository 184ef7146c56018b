// The transport rules of storage requests: redirects keep their scheme and may not lead a remote
// storage to this machine's loopback or link-local addresses; each object attempt has a deadline
// from its size.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "api/transport.h"
#include "tests/api/raw_server.h"

namespace vt::http {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawServer;

size_t IgnoreBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// One GET of `url` with the storage transport; the libcurl result.
CURLcode StorageGet(const std::string& url, bool* refusedLocal = nullptr) {
  HandleLease lease;
  ApplyTransportOptions(lease, url, StorageTransport(1024));
  curl_easy_setopt(lease.get(), CURLOPT_WRITEFUNCTION, &IgnoreBody);
  CURLcode rc = curl_easy_perform(lease.get());
  if (refusedLocal) *refusedLocal = lease.sockets().refusedLocal;
  return rc;
}

TEST(StorageTransport, RedirectsKeepTheirScheme) {
  RawServer target([](const RawRequest&) { return RawReply::Http(200, "moved here", "text/plain"); });
  std::string location;
  RawServer first([&](const RawRequest&) {
    return RawReply{"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"};
  });
  // The same scheme is followed.
  location = target.url() + "/object";
  EXPECT_EQ(StorageGet(first.url() + "/a"), CURLE_OK);
  EXPECT_EQ(target.Requests().size(), 1u);
  // Another scheme is not, whatever libcurl could speak.
  for (std::string other : {"https://127.0.0.1:" + std::to_string(target.port()) + "/object",
                            std::string("ftp://127.0.0.1/x"), std::string("file:///etc/passwd")}) {
    location = other;
    EXPECT_EQ(StorageGet(first.url() + "/a"), CURLE_UNSUPPORTED_PROTOCOL) << other << ": not even tried";
  }
  EXPECT_EQ(target.Requests().size(), 1u) << "nothing reached the target over another scheme";
}

TEST(StorageTransport, ARemoteStorageCannotLeadToThisMachine) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},    {"127.8.9.10", true},       {"169.254.169.254", true},     {"::1", true},
      {"fe80::1", true},      {"::ffff:127.0.0.1", true}, {"::ffff:169.254.1.1", true},  {"10.0.0.1", false},
      {"203.0.113.5", false}, {"2001:db8::1", false},     {"::ffff:203.0.113.5", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    if (inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
      ss.ss_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1) << c.address;
      ss.ss_family = AF_INET6;
    }
    EXPECT_EQ(IsLocalAddress(reinterpret_cast<sockaddr*>(&ss)), c.local) << c.address;
  }

  // The rule is armed by where the first URL points (nothing is sent here).
  for (const auto& [url, armed] : std::initializer_list<std::pair<std::string, bool>>{
           {"http://203.0.113.5/o", true},
           {"https://storage.example/o", true},
           {"http://127.0.0.1:9/o", false},
           {"http://localhost:9/o", false},
           {"http://[::1]:9/o", false},
       }) {
    HandleLease lease;
    ApplyTransportOptions(lease, url, StorageTransport(1));
    EXPECT_EQ(lease.sockets().refuseLocal, armed) << url;
  }
  // A service call is never limited so (the service itself may be here).
  HandleLease lease;
  ApplyTransportOptions(lease, "http://203.0.113.5/api", ServiceCallTransport());
  EXPECT_FALSE(lease.sockets().refuseLocal);

  // Once armed, a connection to this machine is refused, and that is final: not retried.
  RawServer local([](const RawRequest&) { return RawReply::Http(200, "secret", "text/plain"); });
  HandleLease armed;
  ApplyTransportOptions(armed, local.url() + "/x", StorageTransport(1));
  armed.sockets().refuseLocal = true;  // as if a remote storage had redirected here
  curl_easy_setopt(armed.get(), CURLOPT_WRITEFUNCTION, &IgnoreBody);
  CURLcode rc = curl_easy_perform(armed.get());
  ASSERT_NE(rc, CURLE_OK);
  Error e = PerformFailure(armed, rc, "", "GET", local.url() + "/x");
  EXPECT_FALSE(isRetryableError(e)) << e.message;
  EXPECT_TRUE(local.Requests().empty());
}

TEST(StorageTransport, EachObjectHasADeadlineFromItsSize) {
  struct Case {
    int64_t size;
    long ms;
  } cases[] = {
      {0, 60000},
      {32 * 1024, 61000},
      {8 << 20, 316000},
      {-5, 60000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObjectDeadlineMs(c.size), c.ms) << c.size;
    EXPECT_EQ(StorageTransport(c.size).totalTimeoutMs, c.ms) << c.size;
  }
  EXPECT_GT(ObjectDeadlineMs(INT64_MAX), 0) << "a hostile size saturates";
  EXPECT_EQ(ServiceCallTransport().totalTimeoutMs, 0) << "service calls get what is left of their total";
}

}  // namespace
}  // namespace vt::http
