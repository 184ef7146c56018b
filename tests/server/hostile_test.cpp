// A hostile client against the service: bodies and JSON bounded before work, codes that cannot
// be swept, a digest that is no claim on content, text that is not UTF-8, the admin endpoint's
// guards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>

#include "api/request_token.h"
#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ReferenceServer();
    ASSERT_TRUE(server_->Start({.shardSizeMiB = 1}).ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static User NewUser(const std::string& suffix = "") {
    return User::SignIn(*server_,
                        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix);
  }
  static ReferenceServer* server_;
};
ReferenceServer* Hostile::server_ = nullptr;

// Sends raw request text and returns what arrives within `seconds` ("" when nothing does).
std::string RawExchange(int port, const std::string& request, int seconds = 5) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

std::string EnvelopeText(const std::string& action, const std::string& dataText) {
  return json{{"actions", action}, {"data", dataText}}.dump();
}

// One envelope with the usual headers; the user-name header and token are the caller's choice.
std::pair<int, json> PostEnvelope(int port, const std::string& body, const std::string& userHeader,
                                  const std::string& token) {
  httplib::Client c("127.0.0.1", port);
  httplib::Headers h = {
      {"vt-source", "gui"}, {"vt-version", "1.0.0"}, {"vt-username", userHeader}, {"vt-sign", vt::api::NewToken()}};
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  auto r = c.Post("/api/task/gui", h, body, "application/json");
  if (!r) return {0, json()};
  return {r->status, json::parse(r->body, nullptr, false)};
}

TEST_F(Hostile, DeepOrHugeJsonIsRefusedAndTheServiceLivesOn) {
  User u = NewUser();
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  json payload = TaskPayload({FileEntry("a.bin", 1)}, "/p", "700001");
  std::string task = payload.dump();
  // "other" nested 300,000 levels deep, as the data text and as the envelope itself.
  std::string deepOther = task;
  deepOther.replace(deepOther.find("\"other\":{"), 9, "\"other\":{\"x\":" + deep + ",");
  auto [st1, r1] = PostEnvelope(server_->port(), EnvelopeText("prepare_upload", deepOther), u.name(), u.token());
  EXPECT_EQ(st1, 400);
  EXPECT_EQ(r1.value("code", 0), 400);
  const std::string deepEnvelope = "{\"actions\":\"list_task\",\"data\":\"{}\",\"x\":" + deep + "}";
  auto [st2, r2] = PostEnvelope(server_->port(), deepEnvelope, u.name(), u.token());
  EXPECT_EQ(st2, 400);

  // Far more values than any task needs.
  json filter = TaskFilter();
  filter["x"] = json::array();
  for (int i = 0; i < 500000; ++i) filter["x"].push_back(0);
  EXPECT_EQ(u.Code("list_task", filter), 400);
  // Regular files beyond the client's limit and its margin.
  std::vector<UploadTaskFile> many;
  for (int i = 0; i < 6001; ++i) many.push_back(FileEntry("f" + std::to_string(i), 0));
  json big = u.Call("prepare_upload", TaskPayload(many, "/many", "700002"));
  EXPECT_EQ(big["code"], 400);
  EXPECT_NE(big["message"].get<std::string>().find("at most"), std::string::npos) << big;

  EXPECT_EQ(u.Ok("list_task", TaskFilter())["count"], 0);
}

TEST_F(Hostile, BodiesAreBoundedBeforeTheyAreRead) {
  User u = NewUser();
  // A large announced body is answered at once, without waiting for it, on every route that
  // does not stream (60 MiB announced, nothing sent).
  for (const char* target : {"POST /api/task/gui", "POST /admin/faults", "POST /nowhere", "GET /"}) {
    std::string head = std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 62914560\r\n\r\n";
    std::string reply = RawExchange(server_->port(), head);
    EXPECT_TRUE(reply.rfind("HTTP/1.1 413", 0) == 0 || reply.rfind("HTTP/1.1 404", 0) == 0) << target << ": " << reply;
  }
  // Without a valid token only a sign-in's worth is read.
  json login = {{"username", "x"}, {"password", std::string(20000, 'p')}};
  auto [st, r] = PostEnvelope(server_->port(), EnvelopeText("login", login.dump()), "x", "");
  EXPECT_EQ(r.value("message", ""), "请求体过大") << r;
}

// A request head without an end, or a refused request's body, is never read on and on: the
// service reads a bounded head and ends the connection after a refusal (before, a line without
// a newline grew the service's memory by its size, and a refused body was parsed as the next
// request).
TEST_F(Hostile, RequestHeadsAreBoundedAndRefusalsEndTheConnection) {
  constexpr size_t kFlood = 32u << 20;
  std::string headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (headers.size() < kFlood) headers += "X-Pad: " + std::string(100, 'h') + "\r\n";
  const struct {
    const char* what;
    std::string text;
  } floods[] = {
      {"a request line without an end", "GET /" + std::string(kFlood, 'a')},
      {"a header block without an end", headers},
  };
  for (const auto& f : floods) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t sent = 0;
    while (sent < f.text.size()) {
      ssize_t n = ::send(fd, f.text.data() + sent, f.text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
    // The service stopped reading and closed long before the end: the rest could not be sent.
    EXPECT_LT(sent, f.text.size()) << f.what;
  }
  // A refused body holding another request: one answer, then the connection ends.
  const std::string smuggled =
      "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::send(fd, smuggled.data(), smuggled.size(), MSG_NOSIGNAL);
  std::string answers;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answers.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(answers.rfind("HTTP/1.1 404", 0), 0u) << answers;
  EXPECT_EQ(answers.find("HTTP/1.1", 1), std::string::npos) << answers;
  // The service lives on and keeps its connections for requests that are answered.
  User u = NewUser();
  EXPECT_EQ(u.Ok("list_task", TaskFilter())["count"], 0);
}

// Guessing passwords: a few wrong ones per account are answered, then every sign-in of that
// account is refused for a while (the right password too: no slow hash is spent on it). Another
// account from the same address signs in as before. Wrong passwords sprayed over many accounts
// block the address for everyone there, and one address makes only so many accounts an hour
// (before, 50 wrong answers changed nothing and registrations had no limit).
TEST_F(Hostile, SignInGuessesAndRegistrationsAreLimited) {
  auto login = [&](int port, const std::string& name, const std::string& password) {
    auto [st, r] =
        PostEnvelope(port, EnvelopeText("login", json{{"username", name}, {"password", password}}.dump()), name, "");
    return r.is_object() ? r.value("code", -1) : -1;
  };
  const int port = server_->port();
  ASSERT_EQ(login(port, "guess-target", "the right one"), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login(port, "guess-target", "guess " + std::to_string(i)), 403) << i;
  EXPECT_EQ(login(port, "guess-target", "guess 7"), 429);
  EXPECT_EQ(login(port, "guess-target", "the right one"), 429);
  EXPECT_EQ(login(port, "guess-bystander", "another one"), 0);
  EXPECT_EQ(login(port, "guess-bystander", "another one"), 0);

  ReferenceServer fresh;
  ASSERT_TRUE(fresh.Start({.pbkdf2Iterations = 1000, .newAccountsPerHour = 0}).ok());
  int made = 0;
  for (int i = 0; i < 40 && login(fresh.port(), "new-" + std::to_string(i), "pw-" + std::to_string(i)) == 0; ++i) {
    ++made;
  }
  EXPECT_EQ(made, 30) << "the default allows 30 new accounts an hour per address";
  ASSERT_GE(made, 30);
  for (int i = 0; i < 29; ++i) EXPECT_EQ(login(fresh.port(), "new-" + std::to_string(i), "wrong"), 403) << i;
  // The address's 30 free misses are used up here; the next one blocks it.
  EXPECT_EQ(login(fresh.port(), "new-0", "wrong again"), 403);
  EXPECT_EQ(login(fresh.port(), "new-0", "wrong again"), 403);
  EXPECT_EQ(login(fresh.port(), "new-29", "pw-29"), 429) << "an account without misses, from the blocked address";
}

TEST_F(Hostile, TaskCodesCannotBeSwept) {
  User owner = NewUser("_o");
  User sweeper = NewUser("_s");
  UploadTaskFile d = DirEntry("d");
  d.uid = 0;  // a tree uploaded as root holds other accounts' numbers
  d.gid = 42;
  ojson t = owner.Ok("prepare_upload", TaskPayload({d}, "/home/owner/secret", "731001"));
  const std::string code = t["uuid"];
  // A few wrong codes are answered (people mistype)...
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(sweeper.Ok("list_task", TaskFilter(std::to_string(740000 + i), true, 1, 1))["count"], 0) << i;
  }
  // ...then every lookup by code is refused for a while, a real code the same as a wrong one.
  for (const json& lookup : {TaskFilter("740100", true, 1, 1), TaskFilter(code, true, 1, 1), TaskFilter(code)}) {
    json r = sweeper.Call("list_task", lookup);
    EXPECT_EQ(r["code"], 429) << r;
    EXPECT_NE(r["message"].get<std::string>().find("请求过于频繁，请稍后再试"), std::string::npos) << r;
  }
  json detail = sweeper.Call("task_detail", FilesFilter(code));
  EXPECT_EQ(detail["code"], 429) << detail;
  // The owner's own lookups and plain lists are not limited.
  EXPECT_EQ(owner.Ok("list_task", TaskFilter(code, true, 1, 1))["count"], 1);
  EXPECT_EQ(sweeper.Ok("list_task", TaskFilter())["count"], 0);
  // Another account from the same address still gets its own few tries.
  User friendly = NewUser("_f");
  ojson found = friendly.Ok("list_task", TaskFilter(code, true, 1, 1));
  ASSERT_EQ(found["count"], 1);
  // It sees what a download needs, not the uploader's names, home folder, where the paths lay
  // or the numbers of other accounts; the owner sees everything.
  const ojson& other = found["records"][0]["other"];
  EXPECT_EQ(found["records"][0]["path"], "secret");
  EXPECT_EQ(other["home_dir"], "");
  EXPECT_EQ(other["username"], "");
  EXPECT_EQ(other["name"], "");
  EXPECT_EQ(other["sep"], "/");
  EXPECT_EQ(other["os_name"], "linux");
  EXPECT_EQ(other["uid"], "1000");
  ojson entry = friendly.Ok("task_detail", FilesFilter(code))["records"][0];
  EXPECT_EQ(entry["name"], "d");
  EXPECT_EQ(entry["full_path"], "");
  EXPECT_EQ(entry["uid"], 1000);
  EXPECT_EQ(entry["gid"], 1000);
  ojson own = owner.Ok("list_task", TaskFilter(code, true, 1, 1))["records"][0];
  EXPECT_EQ(own["path"], "/home/owner/secret");
  EXPECT_EQ(own["other"]["home_dir"], "/home/u");
  ojson ownEntry = owner.Ok("task_detail", FilesFilter(code))["records"][0];
  EXPECT_EQ(ownEntry["full_path"], "/home/u/data/d");
  EXPECT_EQ(ownEntry["uid"], 0);
  // Opening a task by its code is logged with the task and its owner.
  const std::string opened = "opened_task=" + std::to_string(t["id"].get<int64_t>());
  const std::string log = server_->LogOnceItHolds({opened, " 429 "});
  EXPECT_NE(log.find(opened), std::string::npos) << log;
  EXPECT_NE(log.find(" 429 "), std::string::npos);
}

TEST_F(Hostile, OpeningByCodeLastsWhileTheTaskLives) {
  User owner = NewUser("_o");
  User reader = NewUser("_r");
  const std::string content = Bytes(1000, 77);
  auto f = FileEntry("a.bin", 1000);
  ojson t1 = owner.Ok("prepare_upload", TaskPayload({f}, "/one", "732001"));
  UploadedFile up = UploadFile(owner, t1, f, content);
  ojson t2 = owner.Ok("prepare_upload", TaskPayload({f}, "/two", "732002"));
  UploadFile(owner, t2, f, content);  // the same object held by a second task
  owner.Ok("task_completed", {{"id", t1["id"]}});
  owner.Ok("task_completed", {{"id", t2["id"]}});
  ASSERT_EQ(reader.Ok("task_detail", FilesFilter(t1["uuid"]))["count"], 1);
  const json get = {{"sign", up.shards[0]}, {"storage_id", 1}};
  EXPECT_EQ(reader.Ok("download_file_object", get)["sign"], up.shards[0]);
  owner.Ok("delete_task", {{"id", t1["id"]}});
  // The object lives on in the owner's other task, which the reader never opened.
  EXPECT_EQ(owner.Ok("download_file_object", get)["sign"], up.shards[0]);
  EXPECT_EQ(reader.Code("download_file_object", get), 404);
}

TEST_F(Hostile, KnowingADigestIsNoClaimOnContent) {
  User owner = NewUser("_o");
  User thief = NewUser("_t");
  const std::string secret = Bytes(300000, 78);
  const std::string sign = Md5Hex(secret);
  const auto size = static_cast<int64_t>(secret.size());
  auto f = FileEntry("secret.bin", size);
  ojson t = owner.Ok("prepare_upload", TaskPayload({f}, "/o", "733001"));
  UploadFile(owner, t, f, secret);

  // An instant upload of the whole file is not offered.
  ojson tt = thief.Ok("prepare_upload", TaskPayload({f}, "/t", "733002"));
  UploadTaskFile claim = f;
  claim.sign = sign;
  claim.taskId = tt["id"];
  claim.storageId = 1;
  ojson prepared = thief.Ok("prepare_upload_task_file", json::parse(ToJson(claim).dump()));
  EXPECT_EQ(prepared["status"], "processing");
  // The object: the same answer as for content never stored (no "completed", upload instructions).
  ojson held = thief.Ok("prepare_upload_file_objects", ShardPayload(sign, size));
  ojson never = thief.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex("never stored"), size));
  EXPECT_EQ(held["status"], "processing");
  EXPECT_EQ(held["status"], never["status"]);
  EXPECT_EQ(held["other"]["upload_file_content"].is_string(), never["other"]["upload_file_content"].is_string());
  // Claiming the object or the entry without sending the bytes fails.
  EXPECT_EQ(thief.Code("file_object_completed", {{"id", held["id"]}}), 409);
  UploadTaskFile done;
  done.id = prepared["id"];
  done.taskId = tt["id"];
  done.shard = std::vector<std::string>{sign};
  EXPECT_EQ(thief.Code("task_file_completed", json::parse(ToJson(done).dump())), 409);
  EXPECT_EQ(thief.Code("download_file_object", {{"sign", sign}, {"storage_id", 1}}), 404);
  // Sending the real bytes is the proof: then the entry completes and the content downloads.
  ASSERT_EQ(UploadByInstructions(json::parse(held["other"].dump()), sign, secret).status, 200);
  thief.Ok("file_object_completed", {{"id", held["id"]}});
  thief.Ok("task_file_completed", json::parse(ToJson(done).dump()));
  EXPECT_EQ(thief.Ok("download_file_object", {{"sign", sign}, {"storage_id", 1}})["sign"], sign);
}

TEST_F(Hostile, TextThatIsNotUtf8IsRepairedNotThrown) {
  User u = NewUser();
  // An action cut in the middle of a character by the service's own length bound.
  const std::string action = std::string(63, 'a') + "中";
  auto [st1, r1] = PostEnvelope(server_->port(), EnvelopeText(action, "{}"), u.name(), u.token());
  EXPECT_EQ(st1, 400);
  EXPECT_EQ(r1.value("code", 0), 400);
  // A user-name header with a byte that is never UTF-8.
  auto [st2, r2] = PostEnvelope(server_->port(), EnvelopeText("list_task", TaskFilter().dump()), "bob\xFF", u.token());
  EXPECT_EQ(st2, 401);
  EXPECT_EQ(r2.value("code", 0), 401);
  // Both lines are written once each reply has gone out, in either order.
  const std::string cut = "action=" + std::string(63, 'a') + " ";
  const std::string repaired = "user=\"bob\xEF\xBF\xBD\"";
  const std::string log = server_->LogOnceItHolds({cut, repaired});
  EXPECT_NE(log.find(cut), std::string::npos) << log;
  EXPECT_NE(log.find(repaired), std::string::npos) << log;
  EXPECT_EQ(log.find(" 500 "), std::string::npos);
}

// Names no file system takes or that cost a directory step per level, and U+0000 in any text
// the service keeps: refused alike with SQLite and PostgreSQL (which cut texts at U+0000, so a
// task was stored under another path than the one sent).
TEST_F(Hostile, ImpossibleNamesAndNulTextsAreRefused) {
  User u = NewUser();
  std::string deep;
  for (int i = 0; i < 257; ++i) deep += "d/";
  const std::string nul("a\0b", 3);
  struct Case {
    const char* what;
    json task;
  };
  auto with = [](json t, auto change) {
    change(t);
    return t;
  };
  const json plain = TaskPayload({FileEntry("a.bin", 10)}, "/home/u/data", "123456");
  const Case cases[] = {
      {"257 levels", TaskPayload({DirEntry(deep + "x")})},
      {"over PATH_MAX", TaskPayload({FileEntry(std::string(4097, 'n'), 10)})},
      {"a level over NAME_MAX", TaskPayload({FileEntry("a/" + std::string(256, 'c'), 10)})},
      {"NUL in the path", TaskPayload({FileEntry("a.bin", 10)}, "/home/u/" + nul)},
      {"NUL in a full path", with(plain, [&](json& t) { t["task_files"][0]["full_path"] = "/x/" + nul; })},
      {"NUL in the machine", with(plain, [&](json& t) { t["other"]["os_name"] = nul; })},
      {"NUL in a link target", TaskPayload({LinkEntry("l", "/tmp/" + nul)})},
  };
  for (const auto& c : cases) EXPECT_EQ(u.Code("prepare_upload", c.task), 400) << c.what;
  EXPECT_EQ(u.Code("list_task", TaskFilter("", false, 1, 20, "/home/" + nul)), 400);
  // The longest and deepest names a file system takes still pass.
  std::string levels;
  for (int i = 0; i < 255; ++i) levels += "d/";
  u.Ok("prepare_upload", TaskPayload({DirEntry(levels + "x"), FileEntry(std::string(255, 'n'), 10)}));
  EXPECT_EQ(u.Ok("list_task", TaskFilter())["count"], 1);
}

TEST_F(Hostile, NameIsNoPasswordForANewAccount) {
  auto r = server_->Call("login", {{"username", "tmpname1"}, {"password", "tmpname1"}}, "tmpname1", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["code"], 400) << *r;
  EXPECT_FALSE(server_->Register("tmpname1", "tmpname1").ok());
  EXPECT_TRUE(server_->Register("tmpname1", "a-random-secret").ok());
}

TEST_F(Hostile, AdminEndpointNeedsTokenAndJson) {
  httplib::Client c("127.0.0.1", server_->port());
  const std::string body = R"({"delay_ms":1})";
  auto noToken = c.Post("/admin/faults", body, "application/json");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 403);
  // A form post from a page needs no preflight: refused for its content type.
  auto form = c.Post("/admin/faults", {{"X-Vt-Admin-Token", server_->adminToken()}}, body, "text/plain");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
  auto state = server_->Faults();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state).value("delay_ms", 0), 0) << *state;

  // Switched on without a token, the service does not start.
  const std::string cmd = std::string("env -u VANTOR_ADMIN_TOKEN timeout 10 ") + VT_SERVER_BINARY +
                          " --listen 127.0.0.1:0 --data " + server_->dataDir() + "-noadmin --admin >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
}

}  // namespace
}  // namespace vt::test
