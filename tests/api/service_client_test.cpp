// The request envelope against scripted servers on 127.0.0.1: what goes on the wire, how replies
// are judged, when it retries, and what reaches the log.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_common.h"
#include "api/request_token.h"
#include "api/service_client.h"
#include "base/log.h"
#include "tests/api/raw_server.h"
#include "tests/support/test_support.h"
#include "transfer/transfer_control.h"

namespace vt::api {
namespace {

using nlohmann::json;
using test::RawReply;
using test::RawRequest;
using test::RawServer;

// Five retries, waits of 1, 2, 4, 8 and 16 s.
http::RetryPolicy FiveRetries() {
  // Only the retry count is set here. The first delay, the cap and the budget stay at the defaults
  // of RetryPolicy, so the waits expected throughout this file depend on those defaults too.
  http::RetryPolicy p;
  p.maxRetries = 5;
  return p;
}

// A client talking to `base` with recorded, instant retry waits (in seconds).
struct Harness {
  // The callbacks given to the client capture `this`, so a Harness has to stay at the address
  // where it was built for as long as its client is used.
  explicit Harness(std::string base, std::string username = "alice", std::string token = "tok-123")
      : store("/dev/null") {
    // This goes through a free function rather than the client's options, so the setting outlives
    // the harness. Each construction puts five retries back, which means a test that wants another
    // policy has to set it after creating its Harness, or the constructor overwrites it.
    http::SetRetryPolicy(FiveRetries());
    store.Update([&](AppConfig& c) {
      c.username = std::move(username);
      c.token = std::move(token);
    });
    ServiceClientOptions opts;
    // Nothing sleeps here: the wait is noted and true tells the client to go on. The division
    // truncates to whole seconds, so a wait of 14.9 s is recorded as 14.
    opts.wait = [this](std::chrono::milliseconds d) {
      waits.push_back(static_cast<int>(d.count() / 1000));
      return true;
    };
    // The flag is read through a callback, so a test can switch dumping on after the client has
    // been built.
    opts.dumpExchanges = [this] { return dump.load(); };
    client = std::make_unique<ServiceClient>(
        store, [base] { return base; },
        [this] {
          // Counting the calls lets a test tell a request that asked for the user name through
          // this callback from one that used the stored name directly.
          ++usernameCalls;
          return store.Read([](const AppConfig& c) { return c.username; });
        },
        opts);
  }
  ConfigStore store;
  std::vector<int> waits;
  std::atomic<int> usernameCalls{0};
  std::atomic<bool> dump{false};
  // Declared last so that it is destroyed first: its callbacks use the store, the recorded waits
  // and the counters above, which must still exist while the client does.
  std::unique_ptr<ServiceClient> client;
};

TEST(ServiceClient, WireShapeOfARequest) {
  RawServer server([](const RawRequest&) { return RawReply::Envelope(0, "", "{}"); });
  Harness h(server.url());
  auto got = h.client->SendRequest("list_task", R"({"page":1,"note":"<a&b>"})");
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, "{}");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RawRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/task/gui");
  json body = json::parse(r.body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["actions"], "list_task");
  EXPECT_EQ(body["data"], R"({"page":1,"note":"<a&b>"})") << "data travels as a JSON string";
  EXPECT_EQ(r.body.find("\\u003c"), std::string::npos);

  // Header names exactly as sent, each word capitalised.
  EXPECT_EQ(r.Header("User-Agent"), "vt-gui/1.0.0 " + http::LibraryToken());
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Vt-Source"), "gui");
  EXPECT_EQ(r.Header("Vt-Version"), "1.0.0");
  EXPECT_EQ(r.Header("Vt-Username"), "alice");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-123");
  EXPECT_FALSE(r.HasHeaderAnyCase("Expect"));

  // The sign has 22 characters from kTokenAlphabet. The last one, at index 21, is a check
  // character computed over the 21 before it. The size is asserted first because the indexing and
  // substr below rely on it.
  std::string sign = r.Header("Vt-Sign");
  ASSERT_EQ(sign.size(), 22u);
  for (char c : sign) EXPECT_NE(kTokenAlphabet.find(c), std::string_view::npos) << c;
  EXPECT_EQ(sign[21], CheckCharacter(sign.substr(0, 21)));
  EXPECT_TRUE(VerifyToken(sign));
  EXPECT_EQ(h.usernameCalls, 1);

  // A large payload still goes out in one request, without waiting for "100 Continue".
  std::string big = json{{"blob", std::string(300 * 1024, 'x')}}.dump();
  ASSERT_TRUE(h.client->SendRequest("prepare_upload", big).ok());
  RawRequest last = server.Requests().back();
  EXPECT_FALSE(last.HasHeaderAnyCase("Expect"));
  // The payload is itself JSON text carried as a string, so parsing the outer body once must give
  // back exactly the text passed in, with no second decoding.
  EXPECT_EQ(json::parse(last.body)["data"], big);
}

TEST(ServiceClient, AuthorizationOnlyWithANonBlankToken) {
  RawServer server([](const RawRequest&) { return RawReply::Envelope(0, "", "{}"); });
  // Blank covers empty, spaces and a tab. For each of them the header has to be missing
  // altogether, not sent as a bare "Bearer" with nothing behind it.
  for (const char* token : {"", "   ", "\t"}) {
    Harness h(server.url(), "alice", token);
    ASSERT_TRUE(h.client->SendRequest("list_task", "{}").ok());
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_FALSE(r.HasHeaderAnyCase("Authorization"));
}

TEST(ServiceClient, LoginSendsTheStoredNameAsItIs) {
  RawServer server([](const RawRequest&) { return RawReply::Envelope(0, "", R"({"is_new":true})"); });
  Harness h(server.url(), "", "");
  ASSERT_TRUE(h.client->SendRequest("login", R"({"username":"u","password":"p"})").ok());
  EXPECT_EQ(h.usernameCalls, 0) << "\"login\" must not settle a user name";
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  bool found = false;
  // Comparing with an empty string does not prove that the header was there, so `found` is what
  // tells a header sent with an empty value from one left out.
  EXPECT_EQ(reqs[0].Header("Vt-Username", &found), "");
  EXPECT_TRUE(found) << "an empty user name is still sent";
}

TEST(ServiceClient, OneSignPerCallReusedByItsRetries) {
  std::atomic<int> n{0};
  RawServer server([&](const RawRequest&) {
    // The header promises 100 body bytes but only four follow before the reset, so the client has
    // seen a 200 status and still has no complete reply. This happens to the first two requests,
    // and the third one gets a whole answer, which gives three requests and two waits.
    if (n++ < 2) return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"co", RawReply::Mode::ResetAfter};
    return RawReply::Envelope(0, "", R"({"ok":true})");
  });
  Harness h(server.url());
  log::Capture cap;
  auto got = h.client->SendRequest("task_detail", "{}");
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, R"({"ok":true})");
  EXPECT_EQ(h.waits, (std::vector<int>{1, 2}));
  EXPECT_TRUE(cap.Has(log::Level::Info, "SendRequest retry 1/5 for actions: task_detail (waiting 1s)"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "SendRequest retry 2/5 for actions: task_detail (waiting 2s)"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The sign belongs to the call, not to the attempt: it is made once and every retry sends it
  // again along with the same body.
  EXPECT_EQ(reqs[0].Header("Vt-Sign"), reqs[1].Header("Vt-Sign"));
  EXPECT_EQ(reqs[0].Header("Vt-Sign"), reqs[2].Header("Vt-Sign"));
  EXPECT_EQ(reqs[0].body, reqs[2].body);

  // A second call makes a new sign.
  n = 10;
  ASSERT_TRUE(h.client->SendRequest("task_detail", "{}").ok());
  EXPECT_NE(server.Requests().back().Header("Vt-Sign"), reqs[0].Header("Vt-Sign"));
}

TEST(ServiceClient, RefusedOnEveryAttempt) {
  Harness h("http://127.0.0.1:" + std::to_string(test::ClosedPort()));
  log::Capture cap;
  auto got = h.client->SendRequest("list_task", "{}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "无法连接服务器 (actions: list_task，已重试 5 次)");
  EXPECT_EQ(got.error().kind, ErrorKind::Unreachable);
  EXPECT_FALSE(http::isRetryableError(got.error())) << "callers must not retry the envelope's own failure";
  // A call outside a transfer (the page's task list, `vt ls`) that nothing answers at all waits
  // 15 s in all, so that the page soon says the service is offline: the last wait is what is left.
  EXPECT_EQ(h.waits, (std::vector<int>{1, 2, 4, 8, 14}));
  // The shift gives the doubling waits of the first four retries: 1, 2, 4 and 8 s. The fifth is
  // checked apart because the budget cuts it short.
  for (int i = 1; i <= 4; ++i) {
    std::string line = "SendRequest retry " + std::to_string(i) + "/5 for actions: list_task (waiting " +
                       std::to_string(1 << (i - 1)) + "s)";
    EXPECT_TRUE(cap.Has(log::Level::Info, line)) << line;
  }
  // The budget runs on the clock, and the recorded waits take almost no time. At the fifth retry
  // nearly all of the 15 s is therefore left, and the 16 s wait is cut to just under 15 s, which
  // the harness records as 14. The exact fraction varies from run to run, so only the start of the
  // number is matched.
  EXPECT_TRUE(cap.HasSubstring("SendRequest retry 5/5 for actions: list_task (waiting 14"));
  EXPECT_TRUE(cap.HasSubstring("SendRequest gave up actions: list_task after 5 retries"));
  EXPECT_TRUE(cap.HasSubstring("connection refused")) << "the cause is in the log";
}

TEST(ServiceClient, AStoppedTransferEndsItsCallInARetryWait) {
  Harness h("http://127.0.0.1:" + std::to_string(test::ClosedPort()));
  const std::string stopped = "SendRequest stopped for actions: download_file_object";
  // The caller's wait stands in for the client's own before every retry and may end the call.
  std::vector<int> asked;
  auto got =
      h.client->SendRequestStoppable("download_file_object", "{}", http::RetryWait([&](std::chrono::milliseconds d) {
                                       asked.push_back(static_cast<int>(d.count() / 1000));
                                       // The wait is recorded before the size is compared, so the
                                       // first two waits return true and the third returns false.
                                       // The call makes three attempts and ends in its 4 s wait
                                       // without a fourth.
                                       return asked.size() < 3;
                                     }));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), stopped);
  EXPECT_FALSE(http::isRetryableError(got.error())) << "a stopped call is not tried again";
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 4}));
  // The caller's wait replaces the client's own instead of running beside it, so the harness has
  // recorded nothing.
  EXPECT_TRUE(h.waits.empty());
  // Without one (no transfer behind the call), the client's own waits as ever.
  got = h.client->SendRequestStoppable("list_task", "{}", {});
  EXPECT_EQ(got.message(), "无法连接服务器 (actions: list_task，已重试 5 次)");
  EXPECT_EQ(h.waits, (std::vector<int>{1, 2, 4, 8, 14}));
  // Within a transfer (its gates), the transfers' budget: the whole 16 s wait.
  h.waits.clear();
  // The retry carries gates but an empty wait function. The client's own wait fills the gap, which
  // is why the harness still records the waits.
  got = h.client->SendRequestStoppable("download_file_object", "{}",
                                       http::TransferRetry({}, std::make_shared<http::OutageGates>()));
  EXPECT_EQ(h.waits, (std::vector<int>{1, 2, 4, 8, 16}));

  // Through a transfer's signal, really waiting: a cancel during the first wait (1 s) wakes it,
  // and the call ends there instead of after up to 31 s of waits and five more attempts.
  TransferSignal signal;
  std::atomic<int> attempts{0};
  // The observer is told the outcome of each attempt, so the count rises only once an attempt has
  // ended. The canceller below relies on that to know that the first wait is about to start.
  h.client->SetObserver([&](const ExchangeOutcome&) { ++attempts; });
  std::thread canceller([&] {
    while (attempts.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With the first attempt over, 200 ms falls well inside the 1 s wait. Stopping before any
    // attempt would exercise the already stopped signal instead, which is the case further down.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    signal.Stop();
  });
  got = h.client->SendRequestStoppable("download_file_object", "{}", RetryWaitOf(&signal));
  canceller.join();
  EXPECT_EQ(got.message(), stopped);
  // One attempt is the usual result. The second is allowed for a slow machine, where the stop may
  // arrive only after the first wait has run out.
  EXPECT_LE(attempts.load(), 2) << "the call ended in one of its first waits";
  // A call of a transfer already stopped makes its one attempt and ends at its first wait.
  attempts = 0;
  got = h.client->SendRequestStoppable("download_file_object", "{}", RetryWaitOf(&signal));
  EXPECT_EQ(got.message(), stopped);
  EXPECT_EQ(attempts.load(), 1);
}

TEST(ServiceClient, ObserverHearsEveryAttempt) {
  std::atomic<int> n{0};
  RawServer server([&](const RawRequest&) {
    if (n++ < 1) return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"co", RawReply::Mode::ResetAfter};
    return RawReply::Envelope(7, "refused", "");
  });
  // Turns each outcome into one line of text so that whole sequences can be compared. `reached` is
  // looked at first, and `retrying` only matters for an attempt that did not reach the service.
  auto describe = [](std::vector<ExchangeOutcome>& seen) {
    std::vector<std::string> out;
    for (const auto& o : seen)
      out.push_back(o.action + " " + std::to_string(o.attempt) + "/" + std::to_string(o.maxRetries) +
                    (o.reached    ? " reached"
                     : o.retrying ? " retrying"
                                  : " gave up"));
    return out;
  };
  {
    Harness h(server.url());
    std::vector<ExchangeOutcome> seen;
    h.client->SetObserver([&](const ExchangeOutcome& o) { seen.push_back(o); });
    // A reply that refuses the action still shows the service answered.
    EXPECT_FALSE(h.client->SendRequest("task_detail", "{}").ok());
    EXPECT_EQ(describe(seen), (std::vector<std::string>{"task_detail 0/5 retrying", "task_detail 1/5 reached"}));
  }
  {
    Harness h("http://127.0.0.1:" + std::to_string(test::ClosedPort()));
    std::vector<ExchangeOutcome> seen;
    h.client->SetObserver([&](const ExchangeOutcome& o) { seen.push_back(o); });
    EXPECT_FALSE(h.client->SendRequest("list_task", "{}").ok());
    // Attempts are numbered from 0, so five retries give six outcomes, 0/5 to 5/5. Index 4 is the
    // last one followed by a retry, and index 5 is the one that gives up.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(describe(seen).back(), "list_task 5/5 gave up");
    EXPECT_EQ(describe(seen)[4], "list_task 4/5 retrying");
  }
}

// Both cases fail while the request is being prepared, so trying again could not change the
// result. The user name with a line break would, if written out as it is, add a header line of its
// own to the request.
TEST(ServiceClient, NonRetryableTransportFailuresEndAtOnce) {
  RawServer ok([](const RawRequest&) { return RawReply::Envelope(0, "", "{}"); });
  struct Case {
    const char* name;
    std::string base;
    std::string username;
  } cases[] = {
      {"line break in a header value", ok.url(), "alice\r\nX-Injected: 1"},
      {"not an http url", "file:///etc", "alice"},
  };
  for (const auto& c : cases) {
    Harness h(c.base, c.username);
    auto got = h.client->SendRequest("delete_task", "{}");
    ASSERT_FALSE(got.ok()) << c.name;
    // The text has no retry count because no retry took place. A call that did retry adds the
    // number, as in RefusedOnEveryAttempt.
    EXPECT_EQ(got.message(), "无法连接服务器 (actions: delete_task)") << c.name;
    EXPECT_TRUE(h.waits.empty()) << c.name;
  }
  // This speaks for the line-break case, the only one whose address is this server: the call
  // failed without a request being recorded.
  EXPECT_EQ(ok.Requests().size(), 0u);
}

// Every failing row here is sent with HTTP 200, and its failure is final. The one row with HTTP
// 500 carries code 0 and counts as a success. A failing code that comes with a 5xx status is a
// different matter: it is retried, as AnswersOfAServiceInTroubleAreRetried shows.
TEST(ServiceClient, RepliesAreJudgedByTheirBodyAlone) {
  struct Case {
    const char* name;
    RawReply reply;
    bool ok;
    std::string text;  // the result, or the error's text
    // A line that must be in the log word for word, or null to leave the log unchecked. The row
    // with a percent sign shows that text from the service is never used as a format string: its
    // "%s %d" has to come out unchanged in both the error and the log.
    const char* logLine;
  } cases[] = {
      {"code 0 with {}", RawReply::Envelope(0, "", "{}"), true, "{}", nullptr},
      {"HTTP 500 carrying code 0", RawReply::Envelope(0, "", R"({"a":1})", 500), true, R"({"a":1})", nullptr},
      {"code 401", RawReply::Envelope(401, "token expired", ""), false,
       "请求未授权，请重新登录后再试 actions: list_task", "请求未授权，请重新登录后再试 actions: list_task"},
      {"code 500 with a percent sign", RawReply::Envelope(500, "disk 100% full %s %d", ""), false,
       "disk 100% full %s %d", "SendRequest failed actions: list_task error: disk 100% full %s %d"},
      {"array body", RawReply::Http(200, "[1,2]"), false, "cannot decode array into a reply object", nullptr},
      {"code missing", RawReply::Http(200, R"({"message":"x","data":"{}"})"), false,
       "服务响应格式错误 actions: list_task: \"code\" 缺失或不是整数", nullptr},
      {"code as text", RawReply::Http(200, R"({"code":"0","data":"{}"})"), false,
       "服务响应格式错误 actions: list_task: \"code\" 缺失或不是整数", nullptr},
      {"data not text", RawReply::Http(200, R"({"code":0,"data":{"a":1}})"), false,
       "服务响应格式错误 actions: list_task: \"data\" 缺失或不是文本", nullptr},
      {"message not text", RawReply::Http(200, R"({"code":3,"message":null})"), false,
       "服务响应格式错误 actions: list_task: code 3 没有文本 \"message\"", nullptr},
      {"nested a million levels deep",
       RawReply::Http(200,
                      R"({"code":0,"data":"{}","x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}"),
       false, "reply nested deeper than 64 levels",
       "SendRequest json decode failed actions: list_task error: reply nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    RawServer server([&](const RawRequest&) { return c.reply; });
    Harness h(server.url());
    AppConfig before = h.store.Get();
    log::Capture cap;
    auto got = h.client->SendRequest("list_task", "{}");
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? *got : got.message(), c.text) << c.name;
    EXPECT_EQ(server.Requests().size(), 1u) << c.name << ": a reply is never retried";
    EXPECT_TRUE(h.waits.empty()) << c.name;
    // This matters most for code 401: the refusal is reported to the caller, but the stored token
    // is not cleared.
    EXPECT_EQ(h.store.Get(), before) << c.name << ": the settings stay as they are";
    if (c.logLine) {
      EXPECT_TRUE(cap.Has(log::Level::Error, c.logLine)) << c.name;
    }
  }
}

// Each action's reply has a cap of its own far below the 64 MiB body limit (a flat array of 60 MB
// cost over a gigabyte once decoded), and the result text inside the envelope is held to the
// envelope's shape limits (a sign-in result 3x10^7 levels deep was decoded as it came).
TEST(ServiceClient, EachActionsReplyIsCappedAndItsResultShaped) {
  // An array holding a single number of `bytes` digits. It is only one level deep however long it
  // gets, so these rows test the size cap and never the depth limit.
  auto flat = [](size_t bytes) { return "[" + std::string(bytes, '1') + "]"; };
  struct Case {
    const char* action;
    std::string data;
    bool ok;
    // The text shows which limit was hit. An oversized reply reads like a failed connection, while
    // a small one that is too deep names the depth. The login row with 200,000 brackets meets the
    // size cap first. The one with 65 opening and 65 closing brackets is just 130 bytes, so it
    // passes the cap and fails by one level.
    const char* error;  // the start of the error's text
  } cases[] = {
      {"login", R"({"is_new":false,"token":")" + std::string(64, 'a') + R"("})", true, ""},
      {"login", flat(20 * 1024), false, "无法连接服务器 (actions: login)"},
      {"login", std::string(100000, '[') + std::string(100000, ']'), false, "无法连接服务器 (actions: login)"},
      {"login", std::string(65, '[') + std::string(65, ']'), false,
       "服务响应格式错误 actions: login: \"data\": reply nested deeper than 64 levels"},
      {"download_file_object", flat(100 * 1024), false, "无法连接服务器 (actions: download_file_object)"},
      {"task_detail", flat(4 << 20), true, ""},
      {"task_detail", flat(9 << 20), false, "无法连接服务器 (actions: task_detail)"},
      {"an_action_of_tomorrow", flat(2 << 20), false, "无法连接服务器 (actions: an_action_of_tomorrow)"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.action) + " with " + std::to_string(c.data.size()) + " bytes";
    RawServer server([&](const RawRequest&) { return RawReply::Envelope(0, "", c.data); });
    Harness h(server.url());
    auto got = h.client->SendRequest(c.action, "{}");
    ASSERT_EQ(got.ok(), c.ok) << what << ": " << (got.ok() ? "" : got.message());
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    if (!c.ok) EXPECT_EQ(got.message().rfind(c.error, 0), 0u) << what << ": " << got.message();
    EXPECT_EQ(server.Requests().size(), 1u) << what << ": an oversized reply is not asked for again";
  }
}

// A service or balancer in trouble (a process restarting, a database gone for a moment) answers
// 5xx or a page that is not JSON: tried again; a full store is said at once.
TEST(ServiceClient, AnswersOfAServiceInTroubleAreRetried) {
  struct Case {
    const char* name;
    RawReply trouble;
  } cases[] = {
      {"service's 500", RawReply::Envelope(500, "服务内部错误", "", 500)},
      {"balancer's HTML 502", RawReply::Http(502, "<html><body>Bad Gateway</body></html>", "text/html")},
      {"balancer's 503", RawReply::Http(503, "<html>No server is available</html>", "text/html")},
      {"504 with JSON", RawReply::Http(504, R"({"error":"timeout"})")},
      {"empty 200", RawReply::Http(200, "")},
      {"HTML 200", RawReply::Http(200, "<html>captive portal</html>", "text/html")},
      {"closed without an answer (a process that died under the call)", RawReply{"", RawReply::Mode::Send}},
      {"answer cut short by a close (a process that died while it wrote)",
       RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":0", RawReply::Mode::Send}},
  };
  for (const auto& c : cases) {
    std::atomic<int> n{0};
    // Only the first request meets the trouble. Two requests and a single wait of 1 s therefore
    // show that the bad answer was retried and the next one accepted.
    RawServer server([&](const RawRequest&) { return n++ == 0 ? c.trouble : RawReply::Envelope(0, "", "{}"); });
    Harness h(server.url());
    auto got = h.client->SendRequest("list_task", "{}");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.message();
    EXPECT_EQ(server.Requests().size(), 2u) << c.name;
    EXPECT_EQ(h.waits, std::vector<int>{1}) << c.name;
  }

  // Both blocks below share this server, so its request count carries over: six after the first
  // call (one attempt and five retries), then seven after the call that may not retry.
  RawServer down([](const RawRequest&) { return RawReply::Http(503, "<html>down</html>", "text/html"); });
  {
    Harness h(down.url());
    auto got = h.client->SendRequest("list_task", "{}");
    EXPECT_EQ(got.message(), "服务暂时不可用 (actions: list_task，已重试 5 次)");
    EXPECT_EQ(got.error().kind, ErrorKind::Unreachable);
    EXPECT_EQ(down.Requests().size(), 6u);
  }
  {
    // The retry setting counts the retries: 0 is none.
    Harness h(down.url());
    // This has to follow the Harness above, whose constructor sets five retries again.
    http::RetryPolicy none = FiveRetries();
    none.maxRetries = 0;
    http::SetRetryPolicy(none);
    auto got = h.client->SendRequest("list_task", "{}");
    EXPECT_EQ(got.message(), "服务暂时不可用 (actions: list_task)");
    EXPECT_TRUE(h.waits.empty());
    EXPECT_EQ(down.Requests().size(), 7u);
  }

  // One reply has an envelope and the other an empty body, yet both must give the same error. So
  // status 507 alone decides, unlike an empty reply with status 200, which is retried.
  for (const RawReply& full : {RawReply::Envelope(507, "存储空间不足", "", 507), RawReply::Http(507, "")}) {
    RawServer server([&](const RawRequest&) { return full; });
    Harness h(server.url());
    log::Capture cap;
    auto got = h.client->SendRequest("prepare_upload_file_objects", "{}");
    EXPECT_EQ(got.message(), "存储空间不足 (actions: prepare_upload_file_objects)");
    EXPECT_EQ(got.error().kind, ErrorKind::StorageFull);
    EXPECT_EQ(server.Requests().size(), 1u) << "a full store is not waited out";
    EXPECT_TRUE(h.waits.empty());
    EXPECT_TRUE(cap.HasSubstring("HTTP 507")) << "the detail is in the log";
  }
}

// A service away for a few seconds (a database restart answered as 503, then a balancer's page
// while the process comes back), really waited out by calls that someone waits for, with the
// client's default policy.
TEST(ServiceClient, CallsOutsideATransferRideOutAServiceAwayForSeconds) {
  const auto back = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  std::atomic<int> n{0};
  RawServer server([&](const RawRequest&) {
    // Returning here before `n` is touched means that it counts only the answers given during the
    // outage, which alternate between a JSON 503 and an HTML 502.
    if (std::chrono::steady_clock::now() >= back) return RawReply::Envelope(0, "", R"({"total":0})");
    return n++ % 2 == 0 ? RawReply::Envelope(503, "服务暂时不可用", "", 503)
                        : RawReply::Http(502, "<html>Bad Gateway</html>", "text/html");
  });
  Harness h(server.url());
  // Both overrides have to come after the constructor, which installed five retries and a wait
  // that does not sleep. With instant waits the retries would be used up long before the service
  // is back at 2.5 s.
  http::SetRetryPolicy({});
  h.client->SetRetryWait(&http::SleepWait);
  const auto start = std::chrono::steady_clock::now();
  for (const char* action : {"list_task", "task_detail", "delete_task", "self_update"}) {
    auto got = h.client->SendRequest(action, "{}");
    ASSERT_TRUE(got.ok()) << action << ": " << got.message();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // With waits of 1 s and 2 s the first call tries at about 0, 1 and 3 s. Two attempts fall inside
  // the outage and the third after it, and the other three calls find the service already back.
  EXPECT_GE(n.load(), 2) << "the first call met the outage";
}

// The call's time limit is a total over its attempts and waits, not one per attempt.
TEST(ServiceClient, TheTimeLimitCoversEveryAttempt) {
  // The handler is there only because the constructor takes one. A server that hangs on accept
  // never reads a request, so it is not called.
  RawServer silent([](const RawRequest&) { return RawReply{}; }, /*hangOnAccept=*/true);
  http::StallLimits before = http::CurrentStallLimits();
  http::StallLimits limits = before;
  limits.serviceCallSeconds = 2;
  http::SetStallLimits(limits);
  Harness h(silent.url());
  std::vector<ExchangeOutcome> seen;
  h.client->SetObserver([&](const ExchangeOutcome& o) { seen.push_back(o); });
  auto got = h.client->SendRequest("task_file_completed", "{}");
  // The limits are shared beyond this client, so they are put back before the first ASSERT: a
  // failing ASSERT leaves the test at once and would otherwise pass the 2 s limit on to the tests
  // that follow.
  http::SetStallLimits(before);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::Unreachable) << got.message();
  // The first attempt used up the whole limit: no second one (per attempt there would be six).
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].retrying);
}

TEST(ServiceClient, SecretsNeverReachTheLog) {
  const std::string password = "hunter2-password";
  const std::string issued = "issued-token-XYZ";
  const std::string stored = "stored-token-ABC";
  RawServer server([&](const RawRequest& r) {
    json body = json::parse(r.body);
    if (body["actions"] == "login") return RawReply::Envelope(0, "", json{{"is_new", false}, {"token", issued}}.dump());
    // A reply that happens to echo the stored token.
    return RawReply::Envelope(0, "", json{{"echo", stored}}.dump());
  });
  Harness h(server.url(), "bob", stored);
  h.dump = true;
  log::Capture cap;
  auto login = h.client->SendRequest("login", json{{"username", "bob"}, {"password", password}}.dump());
  ASSERT_TRUE(login.ok());
  // Masking applies to what is logged, not to the result: the caller needs the real token to sign
  // in.
  EXPECT_NE(login->find(issued), std::string::npos) << "the caller still gets the token";
  ASSERT_TRUE(h.client->SendRequest("list_task", "{}").ok());

  auto lines = cap.Lines();
  bool sawDump = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.msg.find(password), std::string::npos) << l.msg;
    EXPECT_EQ(l.msg.find(issued), std::string::npos) << l.msg;
    EXPECT_EQ(l.msg.find(stored), std::string::npos) << l.msg;
    if (l.msg.find("~~~ REQUEST ~~~") != std::string::npos) {
      sawDump = true;
      EXPECT_EQ(l.level, log::Level::Debug);
      EXPECT_NE(l.msg.find("POST " + server.url() + "/api/task/gui"), std::string::npos) << l.msg;
      // The header name stays readable and its whole value is masked, including the word "Bearer".
      EXPECT_NE(l.msg.find("Authorization: ******"), std::string::npos) << l.msg;
      EXPECT_NE(l.msg.find("Vt-Username: bob"), std::string::npos) << l.msg;
      EXPECT_NE(l.msg.find("STATUS: 200"), std::string::npos) << l.msg;
      EXPECT_NE(l.msg.find("DURATION: "), std::string::npos) << l.msg;
    }
  }
  EXPECT_TRUE(sawDump);
  EXPECT_TRUE(cap.HasSubstring(R"(SendRequest actions: login respData: {"is_new":false,"token":"******"})"));
  EXPECT_TRUE(cap.HasSubstring(R"("password":"******")"));
  EXPECT_TRUE(cap.HasSubstring("SendRequest server: " + server.url() + " actions: list_task data: {}"));
}

TEST(ServiceClient, NoDumpWithoutTheDebugFlag) {
  RawServer server([](const RawRequest&) { return RawReply::Envelope(0, "", "{}"); });
  Harness h(server.url());
  log::Capture cap;
  ASSERT_TRUE(h.client->SendRequest("list_task", "{}").ok());
  EXPECT_FALSE(cap.HasSubstring("~~~ REQUEST ~~~"));
}

TEST(ServiceClient, SlowTlsHandshakeIsCutShort) {
  // Accepts the connection and never answers the TLS hello.
  RawServer silent([](const RawRequest&) { return RawReply{}; }, /*hangOnAccept=*/true);
  ConfigStore store("/dev/null");
  ServiceClientOptions opts;
  // The server accepts the connection, so connecting succeeds and only the handshake can run out
  // of time. The client is built by hand because Harness offers no way to set this option.
  opts.tlsHandshakeTimeoutMs = 300;
  opts.wait = [](std::chrono::milliseconds) { return true; };
  std::string base = "https://127.0.0.1:" + std::to_string(silent.port());
  ServiceClient client(
      store, [base] { return base; }, [] { return std::string("u"); }, opts);
  log::Capture cap;
  auto got = client.SendRequest("list_task", "{}");
  ASSERT_FALSE(got.ok());
  // There is no retry count in the text although the wait above would have allowed one: a
  // handshake timeout is not retryable, in line with its row in the table of the next test.
  EXPECT_EQ(got.message(), "无法连接服务器 (actions: list_task)");
  EXPECT_TRUE(cap.HasSubstring("net/http: TLS handshake timeout")) << "the cause is logged";
}

TEST(ServiceClient, RetryableErrorsByKindAndText) {
  struct Case {
    Error err;
    bool retryable;
  } cases[] = {
      {Error("x", ErrorKind::ConnectRefused), true},
      {Error("x", ErrorKind::ConnectTimeout), true},
      {Error("x", ErrorKind::ConnectionReset), true},
      {Error("x", ErrorKind::ServiceUnavailable), true},
      {Error("x", ErrorKind::StorageFull), false},
      {Error("x", ErrorKind::Unreachable), false},
      {Error("Post \"u\": dial tcp 1.2.3.4:5: i/o timeout"), true},
      {Error("Post \"u\": dial tcp 1.2.3.4:5: connect: connection refused"), true},
      {Error("Put \"u\": write tcp 1.2.3.4:5: write: connection reset by peer"), true},
      {Error("Post \"u\": read tcp: i/o timeout"), false},
      {Error("Post \"u\": Could not resolve host: nowhere"), false},
      {Error("Post \"u\": net/http: TLS handshake timeout"), false},
      {Error("unexpected end of JSON input"), false},
  };
  // Rows with the text "x" can only be judged by their kind, and those without a kind by their
  // text. There the phase matters: "i/o timeout" is retryable while dialling but not while
  // reading.
  for (const auto& c : cases) EXPECT_EQ(http::isRetryableError(c.err), c.retryable) << c.err.message;
  // A null error is accepted and counts as not retryable.
  EXPECT_FALSE(http::isRetryableError(nullptr));
}

}  // namespace
}  // namespace vt::api
