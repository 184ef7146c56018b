// Sending one shard: instructions, request forms, progress events, retries and storage refusals.
#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/support/retry_policy.h"
#include "tests/support/test_support.h"
#include "tests/upload/upload_fixtures.h"
#include "transfer/progress.h"
#include "upload/object_transfer.h"
#include "utils/md5.h"

namespace vt::upload {
namespace {

using nlohmann::json;

// A service that answers the shard actions with the given instructions (or "completed").
struct ShardService {
  test::FakeService service;
  json other;
  // Tests set this and `other` before sending. "processing" leads to a real transfer, while
  // "completed" makes the sender skip storage and the completion call.
  std::string status = "processing";
  ShardService() {
    // The handler captures `this` and reads `status` and `other` on each call, so a test can
    // change them after construction. For the same reason the object must stay at the address
    // where it was built.
    service.SetHandler([this](const std::string& action, const json&) -> Result<std::string> {
      if (action == "prepare_upload_file_objects") {
        json r = {{"id", 77}, {"status", status}, {"other", other}};
        return r.dump();
      }
      // Other actions, file_object_completed among them, get an empty JSON object as a successful
      // reply.
      return std::string("{}");
    });
  }
};

// Everything one shard upload needs, wired together. `env` holds raw pointers to `svc.service` and
// `shell`, and its wait callback captures `this`, so a Harness must not be copied or moved, and
// has to outlive the send.
struct Harness {
  test::FiveRetries retries;
  ShardService svc;
  test::FakeShell shell;
  std::vector<int> waits;
  UploadEnv env;
  UploadTaskFile entry;
  Harness(int64_t size) {
    env.requester = &svc.service;
    env.events = &shell;
    // Records the delay in whole seconds and returns at once, so retry tests run without sleeping.
    // Returning true lets the retry go ahead. The division drops fractions: 1500 ms would be
    // recorded as 1.
    env.retryWait = [this](std::chrono::milliseconds d) {
      waits.push_back(static_cast<int>(d.count() / 1000));
      return true;
    };
    entry.name = "dir/file.txt";
    entry.size = size;
    entry.file = true;
    entry.status = "processing";
  }
  Status Send(const std::string& data) {
    // The sign is computed from the same bytes that are sent, and 3 is the storage id, which shows
    // up again as "storage_id" in the prepare request. `entry` is updated by the call, so tests
    // read its progress afterwards.
    return uploadFileObjects(env, Md5Hex(data), static_cast<int64_t>(data.size()), data.data(), 3, entry);
  }
};

// Builds a complete set of instructions, with all five fields the sender requires. `content`
// selects the request form: "binary" for a raw body, "multipart" for a form whose file part is
// named "file".
json Instructions(const std::string& url, const std::string& method, const std::string& content,
                  json query = json::object()) {
  return {{"upload_url", url},
          {"upload_method", method},
          {"upload_query", query},
          {"upload_file_content", content},
          {"upload_file_field", "file"}};
}

TEST(UploadFileObjects, RawBodyWithQueryProgressAndCompletion) {
  test::StorageServer storage;
  std::string data(1000, 'a');
  Harness h(1000);
  h.svc.other = Instructions(storage.Url("/bucket/obj?sig=abc"), "PUT", "binary",
                             json{{"b", 2}, {"a", "x y"}, {"ttl", 3600}, {"max", 1000000}});
  auto tracker0 = ReplaceProgressWriter();
  log::Capture cap;
  ASSERT_TRUE(h.Send(data).ok());

  auto reqs = storage.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The URL already has a query, so the parameters are joined with "&". They come out in key
  // order, not the order written above: a, b, max, ttl. The space becomes "+", and 1000000 is
  // written in exponent form as 1e+06, whose plus sign must be escaped as %2B, while 3600 stays as
  // plain digits.
  EXPECT_EQ(reqs[0].target, "/bucket/obj?sig=abc&a=x+y&b=2&max=1e%2B06&ttl=3600");
  EXPECT_EQ(reqs[0].body, data);
  EXPECT_EQ(reqs[0].headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(reqs[0].headers.count("Expect"), 0u);
  EXPECT_EQ(reqs[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[0].headers.count("vt-sign"), 0u);

  // The service saw the new shard record, then the object's completion.
  auto calls = h.svc.service.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, "prepare_upload_file_objects");
  // Comparing the dumped text is stricter than comparing JSON values, which treats 1 and 1.0 as
  // equal. The record goes out with id 0; the id 77 from the reply is what the completion call
  // below must carry.
  EXPECT_EQ(
      calls[0].data.dump(),
      json::parse(R"({"id":0,"other":null,"path":"","sign":")" + Md5Hex(data) +
                  R"(","size":1000,"status":"processing","created_at":"","updated_at":"","storage_id":3,"progress":0})")
          .dump());
  EXPECT_EQ(calls[1].action, "file_object_completed");
  EXPECT_EQ(calls[1].data, json::parse(R"({"id":77})"));

  // Progress: rises to 100 during the transfer, then one event with the exact figures.
  auto events = h.shell.EventsNamed("reader-with-progress");
  ASSERT_GE(events.size(), 2u);
  // Each event carries two arguments: the summary of the whole file, then the record of the shard
  // being sent.
  for (const auto& ev : events) {
    ASSERT_EQ(ev.args.size(), 2u);
    EXPECT_EQ(ev.args[0]["name"], "dir/file.txt");
    EXPECT_EQ(ev.args[0]["shards"].size(), 1u);
    EXPECT_LE(ev.args[1]["progress"].get<int64_t>(), 1000);
  }
  // The next to last event is the final one from the transfer itself, and the last is sent after
  // it. The size check above keeps this subtraction from wrapping around.
  const json& during = events[events.size() - 2].args;
  EXPECT_EQ(during[0]["percent"], 100);
  EXPECT_EQ(during[0]["status"], "complete");
  const json& last = events.back().args;
  EXPECT_EQ(last[1]["progress"], 1000);
  EXPECT_EQ(last[1]["status"], "processing");
  EXPECT_EQ(h.entry.progress, 1000);

  // The tracker of the current display is marked done.
  auto trackers = CurrentProgressWriter()->Trackers();
  ASSERT_EQ(trackers.size(), 1u);
  EXPECT_EQ(trackers[0]->Message(), Md5Hex(data));
  EXPECT_EQ(trackers[0]->Value(), 1000);
  EXPECT_TRUE(trackers[0]->IsDone());
  EXPECT_TRUE(cap.Has(log::Level::Debug, "请求成功 返回值: 200 stored"));
}

TEST(UploadFileObjects, MultipartFormWithTheSignAsFileName) {
  test::StorageServer storage;
  // The leading eight bytes are the PNG signature, which is what makes the part's type image/png
  // below although the entry is named file.txt.
  std::string data = "\x89PNG\r\n\x1a\n" + std::string(1536 * 1024, 'p');  // over 1 MiB: no "Expect" either
  Harness h(static_cast<int64_t>(data.size()));
  h.svc.other = Instructions(storage.Url("/form"), "POST", "multipart");
  ASSERT_TRUE(h.Send(data).ok());
  auto reqs = storage.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers["Content-Type"].rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(reqs[0].headers.count("Expect"), 0u);
  EXPECT_EQ(reqs[0].fileField, "file");
  EXPECT_EQ(reqs[0].fileName, Md5Hex(data));
  EXPECT_EQ(reqs[0].fileType, "image/png");
  EXPECT_EQ(reqs[0].fileContent, data);
  auto events = h.shell.EventsNamed("reader-with-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().args[0]["percent"], 100);
  EXPECT_EQ(events.back().args[1]["progress"], static_cast<int64_t>(data.size()));
}

TEST(UploadFileObjects, AlreadyStoredShardSendsNothing) {
  Harness h(10);
  // The instructions stay null here, which is fine because a stored shard never gets as far as
  // using them.
  h.svc.status = "completed";
  ASSERT_TRUE(h.Send("0123456789").ok());
  auto calls = h.svc.service.Calls();
  ASSERT_EQ(calls.size(), 1u) << "no file_object_completed";
  auto events = h.shell.EventsNamed("reader-with-progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args[1]["status"], "completed");
  EXPECT_EQ(events[0].args[1]["progress"], 10);
  EXPECT_EQ(events[0].args[0]["percent"], 100);
}

TEST(UploadFileObjects, InstructionsAreCheckedBeforeAnythingIsSent) {
  test::StorageServer storage;
  json good = Instructions(storage.Url("/x"), "PUT", "binary");
  struct Case {
    std::string drop;
    json replace;
    std::string wantPart;
  } cases[] = {
      {"upload_url", nullptr, "upload_url"},
      {"upload_method", nullptr, "upload_method"},
      {"upload_query", nullptr, "upload_query"},
      {"upload_file_content", nullptr, "upload_file_content"},
      {"upload_file_field", nullptr, "upload_file_field"},
      {"", json{{"upload_query", "a=b"}}, "upload_query"},
      {"", json{{"upload_url", "file:///etc/passwd"}}, "upload_url"},
      {"", json{{"upload_url", "ftp://127.0.0.1/x"}}, "upload_url"},
      {"", json{{"upload_method", "PUT /x HTTP/1.1\r\nHost: y"}}, "upload_method"},
      {"", json{{"upload_url", 5}}, "upload_url"},
  };
  // A row either drops a field or overrides one. A null `replace` is not an object, so the update
  // is skipped for the dropping rows. Each row gets a fresh Harness, so the call counts start from
  // zero.
  for (const auto& c : cases) {
    Harness h(4);
    json other = good;
    if (!c.drop.empty()) other.erase(c.drop);
    if (c.replace.is_object()) other.update(c.replace);
    h.svc.other = other;
    Status st = h.Send("abcd");
    ASSERT_FALSE(st.ok()) << c.wantPart;
    EXPECT_NE(st.message().find(c.wantPart), std::string::npos) << st.message();
    EXPECT_EQ(h.svc.service.CallsOf("file_object_completed").size(), 0u);
  }
  Harness none(4);
  none.svc.other = nullptr;
  EXPECT_FALSE(none.Send("abcd").ok());
  // Checked once for all rows, since they share this storage server.
  EXPECT_TRUE(storage.Requests().empty());
}

TEST(UploadFileObjects, StorageRefusalFailsOnlyThisShard) {
  test::StorageServer storage;
  storage.status = 403;
  Harness h(4);
  h.svc.other = Instructions(storage.Url("/x"), "PUT", "binary");
  log::Capture cap;
  Status st = h.Send("abcd");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "上传文件失败: " + Md5Hex("abcd"));
  EXPECT_TRUE(cap.Has(log::Level::Error, "上传文件失败: " + Md5Hex("abcd")));
  EXPECT_TRUE(h.svc.service.CallsOf("file_object_completed").empty());
  EXPECT_TRUE(h.waits.empty()) << "an HTTP status is not retried";
}

TEST(UploadFileObjects, ResetIsRetriedAndCountsFromZeroAgain) {
  std::string data(5000, 'r');
  // The first connection is reset after its request was read, so bytes have already been counted
  // when the attempt fails. Later connections get a normal 200.
  test::TcpServer server([&](int index, int fd) {
    std::string req = test::TcpServer::ReadRequest(fd);
    if (index == 0) {
      test::TcpServer::Reset(fd);
      return;
    }
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    [[maybe_unused]] auto n = ::send(fd, ok.data(), ok.size(), 0);
  });
  Harness h(5000);
  h.svc.other = Instructions(server.Url("/obj"), "PUT", "binary");
  log::Capture cap;
  ASSERT_TRUE(h.Send(data).ok());
  EXPECT_EQ(h.waits, std::vector<int>{1});
  EXPECT_TRUE(cap.Has(log::Level::Info, "upload FileObjects retry 1/5 signature: " + Md5Hex(data) + " (waiting 1s)"));
  // If the failed attempt's bytes were kept, the second attempt could push the count towards
  // 10000.
  for (const auto& ev : h.shell.EventsNamed("reader-with-progress"))
    EXPECT_LE(ev.args[1]["progress"].get<int64_t>(), 5000);
  EXPECT_EQ(h.entry.progress, 5000);
  EXPECT_EQ(h.svc.service.CallsOf("file_object_completed").size(), 1u);
}

TEST(UploadFileObjects, RetryRuleForRefusedAndNonRetryableFailures) {
  {
    Harness h(3);
    h.svc.other = Instructions("http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/x", "PUT", "binary");
    Status st = h.Send("abc");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "无法连接存储服务，上传分片失败 " + Md5Hex("abc") + " (已重试 5 次)");
    // Five retries follow the first attempt, each wait double the one before, 31 seconds in all
    // had they been real.
    EXPECT_EQ(h.waits, (std::vector<int>{1, 2, 4, 8, 16}));
  }
  {
    // This server accepts the connection and answers with something that is not HTTP. Unlike a
    // refused connection, that fails at once, and the message has no retry count.
    test::TcpServer garbage([](int, int fd) {
      test::TcpServer::ReadRequest(fd);
      std::string junk = "NOT HTTP AT ALL\r\n\r\n";
      [[maybe_unused]] auto n = ::send(fd, junk.data(), junk.size(), 0);
    });
    Harness h(3);
    h.svc.other = Instructions(garbage.Url("/x"), "PUT", "binary");
    Status st = h.Send("abc");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "上传分片失败 " + Md5Hex("abc"));
    EXPECT_TRUE(h.waits.empty());
  }
}

TEST(UploadFileObjects, RedirectRewindsWithoutCountingTwiceAndStaysOnHttp) {
  test::StorageServer storage;
  storage.redirectTo = storage.Url("/moved");
  storage.redirectOnce = true;
  std::string data(3 * 1024 * 1024, 'z');  // more than one upload read
  // The body may be sent twice, up to 6 MiB on the wire, yet reported progress must never exceed 3
  // MiB. The second request must also carry the body from its first byte, not from where the first
  // one stopped.
  Harness h(static_cast<int64_t>(data.size()));
  h.svc.other = Instructions(storage.Url("/first"), "PUT", "binary");
  ASSERT_TRUE(h.Send(data).ok());
  auto reqs = storage.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/moved");
  EXPECT_EQ(reqs[1].body, data);
  for (const auto& ev : h.shell.EventsNamed("reader-with-progress")) {
    EXPECT_LE(ev.args[1]["progress"].get<int64_t>(), static_cast<int64_t>(data.size()));
  }

  // A redirect to anything but http/https is not followed.
  storage.redirectTo = "file:///etc/passwd";
  storage.redirectOnce = true;
  Harness bad(4);
  bad.svc.other = Instructions(storage.Url("/first"), "PUT", "binary");
  EXPECT_FALSE(bad.Send("abcd").ok());
  EXPECT_TRUE(bad.svc.service.CallsOf("file_object_completed").empty());
}

TEST(UploadFileObjects, LargeBodyGoesOutInLargeReads) {
  test::StorageServer storage;
  std::string data(16 * 1024 * 1024, 'q');
  Harness h(static_cast<int64_t>(data.size()));
  h.svc.other = Instructions(storage.Url("/big"), "PUT", "binary");
  ASSERT_TRUE(h.Send(data).ok());
  // 16 MiB in reads of about 2 MiB: a handful of events, not thousands.
  size_t n = h.shell.EventsNamed("reader-with-progress").size();
  // 16 MiB in 2 MiB reads gives about 8 events plus the closing one; the upper bound leaves room
  // for short reads. Reads of 64 KiB would give 256.
  EXPECT_GE(n, 8u);
  EXPECT_LE(n, 20u);
}

}  // namespace
}  // namespace vt::upload
