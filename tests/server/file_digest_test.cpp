// The whole-file check at "task_file_completed": taken from the digest kept while the shards
// arrived in order, read back from the store otherwise; a wrong shard fails either way. The
// request log says which way each completion went ("digest=running", "read", "shard", "none").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

constexpr size_t kShard = 1u << 20;

// A file of a prepared task, sent the way a test case chooses.
struct Piece {
  std::string bytes, sign;
};

std::vector<Piece> Cut(const std::string& content) {
  std::vector<Piece> out;
  for (size_t off = 0; off < content.size(); off += kShard) {
    std::string b = content.substr(off, kShard);
    out.push_back({b, Md5Hex(b)});
  }
  return out;
}

// prepare_upload_file_objects, the body (unless the object is held), file_object_completed.
void SendShard(const User& u, const Piece& p) {
  ojson obj = u.Ok("prepare_upload_file_objects", ShardPayload(p.sign, static_cast<int64_t>(p.bytes.size())));
  if (obj["status"] == "completed") return;
  HttpResult r = UploadByInstructions(json::parse(obj["other"].dump()), p.sign, p.bytes);
  EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
  u.Ok("file_object_completed", {{"id", obj["id"]}});
}

ojson PrepareFile(const User& u, const ojson& task, const std::string& name, int64_t size, const std::string& sign) {
  UploadTaskFile e = FileEntry(name, size);
  e.sign = sign;
  e.taskId = task["id"];
  e.storageId = task["storage_id"];
  return u.Ok("prepare_upload_task_file", json::parse(ToJson(e).dump()));
}

json Completion(const ojson& prepared, const std::vector<std::string>& shards) {
  UploadTaskFile done;
  done.id = prepared["id"];
  done.taskId = prepared["task_id"];
  done.shard = shards;
  return json::parse(ToJson(done).dump());
}

std::vector<std::string> Signs(const std::vector<Piece>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(p.sign);
  return out;
}

// How the successful completions of `user` were checked, in order, from the request log.
std::vector<std::string> DigestNotes(const ReferenceServer& server, const std::string& user) {
  std::vector<std::string> out;
  const std::string log = server.LogText();
  const std::string who = "user=\"" + user + "\"";
  size_t at = 0;
  while ((at = log.find("action=task_file_completed", at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    at = end;
    if (line.find(who) == std::string::npos || line.find(" code=0") == std::string::npos) continue;
    const size_t d = line.find("digest=");
    out.push_back(d == std::string::npos ? "-" : line.substr(d + 7, line.find(' ', d) - d - 7));
  }
  return out;
}

// The log line of a request is written once its answer is out: wait a little for it.
std::vector<std::string> NotesOnceLogged(const ReferenceServer& server, const std::string& user, size_t count) {
  std::vector<std::string> notes;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    notes = DigestNotes(server, user);
    if (notes.size() >= count || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return notes;
}

class FileDigest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ReferenceServer();
    ASSERT_TRUE(server_->Start({.shardSizeMiB = 1, .uploadForm = "alternate"}).ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static User NewUser() {
    return User::SignIn(*server_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  static ReferenceServer* server_;
};
ReferenceServer* FileDigest::server_ = nullptr;

// Each case sends one 3.5 MiB file's shards in some way and completes it with some list.
TEST_F(FileDigest, InOrderFromTheRunningDigestOtherwiseReadBack) {
  User u = NewUser();
  const std::string content = Bytes(3 * kShard + kShard / 2, 71);
  const std::vector<Piece> pieces = Cut(content);
  const std::string wrongSign = Md5Hex("not this content");
  struct Case {
    const char* what;
    std::string fileSign;
    std::vector<size_t> sendOrder;  // indexes into pieces
    std::vector<size_t> listed;     // the completion's list
    bool refusedBodyFirst;          // a corrupt body is refused before the right one
    int code;
    const char* digest;  // the log's note; "" when the completion fails
  };
  const std::vector<Case> cases = {
      {"in order", Md5Hex(content), {0, 1, 2, 3}, {0, 1, 2, 3}, false, 0, "running"},
      {"in order after a refused body", Md5Hex(content), {0, 1, 2, 3}, {0, 1, 2, 3}, true, 0, "running"},
      {"out of order", Md5Hex(content), {1, 0, 3, 2}, {0, 1, 2, 3}, false, 0, "read"},
      {"sign not the content's", wrongSign, {0, 1, 2, 3}, {0, 1, 2, 3}, false, 409, ""},
      {"listed out of the sent order", Md5Hex(content), {0, 1, 2, 3}, {1, 0, 2, 3}, false, 409, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh account per case: its shards are not held yet, so every one is sent.
    User v = User::SignIn(*server_, u.name() + "_" + std::to_string(n));
    ojson t = v.Ok("prepare_upload", TaskPayload({FileEntry("f.bin", static_cast<int64_t>(content.size()))}, "/p",
                                                 std::to_string(940001 + n++)));
    ojson p = PrepareFile(v, t, "f.bin", static_cast<int64_t>(content.size()), c.fileSign);
    ASSERT_EQ(p["status"], "processing");
    for (size_t i : c.sendOrder) {
      if (c.refusedBodyFirst && i == 1) {
        ojson obj = v.Ok("prepare_upload_file_objects",
                         ShardPayload(pieces[i].sign, static_cast<int64_t>(pieces[i].bytes.size())));
        std::string bad = pieces[i].bytes;
        bad[10] ^= 1;
        EXPECT_EQ(UploadByInstructions(json::parse(obj["other"].dump()), pieces[i].sign, bad).status, 400);
      }
      SendShard(v, pieces[i]);
    }
    std::vector<std::string> listed;
    for (size_t i : c.listed) listed.push_back(pieces[i].sign);
    json reply = v.Call("task_file_completed", Completion(p, listed));
    EXPECT_EQ(reply.value("code", -1), c.code) << reply.dump();
    const auto entry = v.Ok("task_detail", FilesFilter(t["uuid"]))["records"][0];
    EXPECT_EQ(entry["status"], c.code == 0 ? "completed" : "processing");
    if (c.code == 0) {
      EXPECT_EQ(NotesOnceLogged(*server_, v.name(), 1), std::vector<std::string>{c.digest});
    }
  }
}

// The second file reuses the first file's opening shard (held, so never sent again): the
// running digest misses it and the content is read back; a wrong shard in its place still fails.
TEST_F(FileDigest, ReusedShardsAreReadBack) {
  User u = NewUser();
  const std::string a = Bytes(2 * kShard + 100, 72);
  const std::string b = a.substr(0, kShard) + Bytes(kShard + 200, 73);
  ojson t =
      u.Ok("prepare_upload",
           TaskPayload({FileEntry("a", static_cast<int64_t>(a.size())), FileEntry("b", static_cast<int64_t>(b.size()))},
                       "/p", "941001"));
  ojson pa = PrepareFile(u, t, "a", static_cast<int64_t>(a.size()), Md5Hex(a));
  for (const auto& p : Cut(a)) SendShard(u, p);
  u.Ok("task_file_completed", Completion(pa, Signs(Cut(a))));

  ojson pb = PrepareFile(u, t, "b", static_cast<int64_t>(b.size()), Md5Hex(b));
  for (const auto& p : Cut(b)) SendShard(u, p);
  // A's second shard in place of B's: sizes fit, the content does not.
  std::vector<std::string> wrong = Signs(Cut(b));
  wrong[1] = Cut(a)[1].sign;
  EXPECT_EQ(u.Code("task_file_completed", Completion(pb, wrong)), 409);
  wrong = Signs(Cut(b));
  std::swap(wrong[0], wrong[1]);
  EXPECT_EQ(u.Code("task_file_completed", Completion(pb, wrong)), 409);
  u.Ok("task_file_completed", Completion(pb, Signs(Cut(b))));
  EXPECT_EQ(NotesOnceLogged(*server_, u.name(), 2), (std::vector<std::string>{"running", "read"}));
}

// Two large files of one account at once: the service cannot tell whose shard is whose, so
// both are read back, and both verify.
TEST_F(FileDigest, InterleavedFilesOfOneAccountAreReadBack) {
  User u = NewUser();
  const std::string a = Bytes(2 * kShard + 5, 74), b = Bytes(2 * kShard + 7, 75);
  ojson t =
      u.Ok("prepare_upload",
           TaskPayload({FileEntry("a", static_cast<int64_t>(a.size())), FileEntry("b", static_cast<int64_t>(b.size()))},
                       "/p", "942001"));
  ojson pa = PrepareFile(u, t, "a", static_cast<int64_t>(a.size()), Md5Hex(a));
  ojson pb = PrepareFile(u, t, "b", static_cast<int64_t>(b.size()), Md5Hex(b));
  const auto ca = Cut(a), cb = Cut(b);
  for (size_t i = 0; i < ca.size(); ++i) {
    SendShard(u, ca[i]);
    SendShard(u, cb[i]);
  }
  u.Ok("task_file_completed", Completion(pa, Signs(ca)));
  u.Ok("task_file_completed", Completion(pb, Signs(cb)));
  EXPECT_EQ(NotesOnceLogged(*server_, u.name(), 2), (std::vector<std::string>{"read", "read"}));
}

// A client sends several shards of a file at once: each that arrives while the one before it is
// still coming in waits for it and goes into the file's digest in its turn, so the file is checked
// without reading it back. A waiting shard whose body is refused gives the digest up; the file
// is then read back, and verifies.
TEST(FileDigestAtOnce, ShardsThatOverlapGoInInTheOrderTheyArrived) {
  ReferenceServer usual, readsBackLess;
  ASSERT_TRUE(usual.Start({.shardSizeMiB = 1, .uploadForm = "raw"}).ok());
  // A file above the read-back limit is not worth a second digest pass either: overlapping
  // shards give its digest up.
  ASSERT_TRUE(
      readsBackLess.Start({.shardSizeMiB = 1, .uploadForm = "raw", .extraArgs = {"--verify-files-up-to", "2"}}).ok());
  const std::string content = Bytes(3 * kShard + kShard / 2, 77);
  const std::vector<Piece> pieces = Cut(content);
  struct Case {
    const char* what;
    ReferenceServer* service;
    bool refuseSecond;  // shard 1 is first sent with a wrong body (refused), then again
    const char* digest;
  };
  const std::vector<Case> cases = {{"in order, overlapping", &usual, false, "running"},
                                   {"a waiting shard refused", &usual, true, "read"},
                                   {"above the read-back limit", &readsBackLess, false, "none"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReferenceServer& server = *c.service;
    User u = User::SignIn(server, "at_once_" + std::to_string(n));
    ojson t = u.Ok("prepare_upload", TaskPayload({FileEntry("f.bin", static_cast<int64_t>(content.size()))}, "/p",
                                                 std::to_string(944001 + n++)));
    ojson p = PrepareFile(u, t, "f.bin", static_cast<int64_t>(content.size()), Md5Hex(content));
    std::vector<json> asked;
    for (const auto& piece : pieces) {
      ojson obj =
          u.Ok("prepare_upload_file_objects", ShardPayload(piece.sign, static_cast<int64_t>(piece.bytes.size())));
      ASSERT_EQ(obj["status"], "processing");
      asked.push_back(json::parse(obj.dump()));
    }
    // Shard 0's body stops halfway until every later shard has started.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int first = 0;
    std::thread zero([&] {
      const std::string url = UploadUrl(asked[0]["other"]);
      const std::string rest = url.substr(url.find("://") + 3);
      const std::string hostPort = rest.substr(0, rest.find('/'));
      httplib::Client cl(hostPort.substr(0, hostPort.rfind(':')), std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
      cl.set_read_timeout(60);
      const std::string& body = pieces[0].bytes;
      auto r = cl.Put(
          rest.substr(rest.find('/')), body.size(),
          [&](size_t off, size_t len, httplib::DataSink& sink) {
            if (off >= body.size() / 2) {
              std::unique_lock lock(mu);
              cv.wait(lock, [&] { return release; });
            }
            const size_t take = std::min(len, (off < body.size() / 2 ? body.size() / 2 : body.size()) - off);
            sink.write(body.data() + off, take);
            return true;
          },
          "application/octet-stream");
      first = r ? r->status : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // shard 0 is being received
    std::vector<std::thread> later;
    std::vector<int> status(pieces.size(), 0);
    for (size_t i = 1; i < pieces.size(); ++i) {
      later.emplace_back([&, i] {
        if (c.refuseSecond && i == 1) {
          std::string bad = pieces[i].bytes;
          bad[10] ^= 1;
          EXPECT_EQ(UploadByInstructions(asked[i]["other"], pieces[i].sign, bad).status, 400);
        }
        status[i] = UploadByInstructions(asked[i]["other"], pieces[i].sign, pieces[i].bytes).status;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // in order of arrival
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    zero.join();
    for (auto& th : later) th.join();
    EXPECT_EQ(first, 200);
    for (size_t i = 1; i < pieces.size(); ++i) EXPECT_EQ(status[i], 200) << i;
    for (const auto& a : asked) u.Ok("file_object_completed", {{"id", a["id"]}});
    u.Ok("task_file_completed", Completion(p, Signs(pieces)));
    EXPECT_EQ(NotesOnceLogged(server, u.name(), 1), std::vector<std::string>{c.digest});
  }
}

// With reading back switched off, only files whose shards came in order are checked (and then
// offered for instant upload); a wrong sign is still caught when the digest was kept.
TEST(FileDigestNoReadBack, OnlyInOrderFilesAreChecked) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.shardSizeMiB = 1, .extraArgs = {"--verify-files-up-to", "0"}}).ok());
  User u = User::SignIn(server, "nora");
  const std::string content = Bytes(2 * kShard + 9, 76);
  const auto pieces = Cut(content);
  auto task = [&](const std::string& code) {
    return u.Ok("prepare_upload", TaskPayload({FileEntry("f", static_cast<int64_t>(content.size()))}, "/p", code));
  };
  // A lying sign, shards in order: refused.
  ojson t0 = task("943001");
  ojson p0 = PrepareFile(u, t0, "f", static_cast<int64_t>(content.size()), Md5Hex("other"));
  for (const auto& p : pieces) SendShard(u, p);
  EXPECT_EQ(u.Code("task_file_completed", Completion(p0, Signs(pieces))), 409);
  // The same shards again, held already and not sent: accepted unchecked, and no instant upload
  // is built on it.
  ojson t1 = task("943002");
  ojson p1 = PrepareFile(u, t1, "f", static_cast<int64_t>(content.size()), Md5Hex(content));
  u.Ok("task_file_completed", Completion(p1, Signs(pieces)));
  ojson t2 = task("943003");
  EXPECT_EQ(PrepareFile(u, t2, "f", static_cast<int64_t>(content.size()), Md5Hex(content))["status"], "processing");
  // In order (new shards of a new account): checked, and the next upload of it is instant.
  User w = User::SignIn(server, "otto");
  ojson t3 =
      w.Ok("prepare_upload", TaskPayload({FileEntry("f", static_cast<int64_t>(content.size()))}, "/p", "943004"));
  ojson p3 = PrepareFile(w, t3, "f", static_cast<int64_t>(content.size()), Md5Hex(content));
  for (const auto& p : pieces) SendShard(w, p);
  w.Ok("task_file_completed", Completion(p3, Signs(pieces)));
  ojson t4 =
      w.Ok("prepare_upload", TaskPayload({FileEntry("f", static_cast<int64_t>(content.size()))}, "/p", "943005"));
  EXPECT_EQ(PrepareFile(w, t4, "f", static_cast<int64_t>(content.size()), Md5Hex(content))["status"], "completed");
  EXPECT_EQ(NotesOnceLogged(server, "nora", 1), (std::vector<std::string>{"none"}));
  EXPECT_EQ(NotesOnceLogged(server, "otto", 1), (std::vector<std::string>{"running"}));
}

// An upload cut off midway and continued: the file is prepared again and only the shards the
// service lacks are sent. The digest kept from the first run goes on with them, so the file is
// checked without reading it back, and the next upload of the same content is instant.
TEST(FileDigestNoReadBack, AContinuedUploadIsCheckedByTheDigestKeptSoFar) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.shardSizeMiB = 1, .extraArgs = {"--verify-files-up-to", "0"}}).ok());
  User u = User::SignIn(server, "rosa");
  const std::string content = Bytes(4 * kShard + 13, 77);
  const auto pieces = Cut(content);
  const auto size = static_cast<int64_t>(content.size());
  ojson t = u.Ok("prepare_upload", TaskPayload({FileEntry("f", size)}, "/p", "944001"));
  ojson p = PrepareFile(u, t, "f", size, Md5Hex(content));
  SendShard(u, pieces[0]);
  SendShard(u, pieces[1]);
  // The continued run: the same entry prepared again, then every shard offered in order (the
  // first two are held and not sent).
  ASSERT_EQ(PrepareFile(u, t, "f", size, Md5Hex(content))["status"], "processing");
  for (const auto& piece : pieces) SendShard(u, piece);
  u.Ok("task_file_completed", Completion(p, Signs(pieces)));
  EXPECT_EQ(NotesOnceLogged(server, "rosa", 1), (std::vector<std::string>{"running"}));
  ojson again = u.Ok("prepare_upload", TaskPayload({FileEntry("f", size)}, "/p", "944002"));
  EXPECT_EQ(PrepareFile(u, again, "f", size, Md5Hex(content))["status"], "completed");

  // Continued with content changed in its second shard: what the old digest took does not match
  // the new list, so nothing is checked, and nothing instant is built on it.
  const std::string first = Bytes(4 * kShard + 13, 78);
  const std::string changed = first.substr(0, kShard) + Bytes(3 * kShard + 13, 79);
  ojson t2 = u.Ok("prepare_upload", TaskPayload({FileEntry("g", size)}, "/p", "944003"));
  ojson p2 = PrepareFile(u, t2, "g", size, Md5Hex(first));
  SendShard(u, Cut(first)[0]);
  SendShard(u, Cut(first)[1]);
  ASSERT_EQ(PrepareFile(u, t2, "g", size, Md5Hex(changed))["status"], "processing");
  for (const auto& piece : Cut(changed)) SendShard(u, piece);
  u.Ok("task_file_completed", Completion(p2, Signs(Cut(changed))));
  EXPECT_EQ(NotesOnceLogged(server, "rosa", 2), (std::vector<std::string>{"running", "none"}));
  ojson t3 = u.Ok("prepare_upload", TaskPayload({FileEntry("g", size)}, "/p", "944004"));
  EXPECT_EQ(PrepareFile(u, t3, "g", size, Md5Hex(changed))["status"], "processing");
}

}  // namespace
}  // namespace vt::test
