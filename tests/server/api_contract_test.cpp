// The task endpoint action by action: envelope and sign-in refusals, the reply forms the
// client relies on, strict payload checks, paging and filters, ownership.
#include <gtest/gtest.h>

#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/request_token.h"
#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

// Drives a reference server over HTTP and checks its JSON answers, with one server shared by the
// tests of this fixture. Most tests sign in users named after themselves, so the task counts of
// one test are not disturbed by another's. Well-formed requests go through a User's Ok, Code and
// Call, while Post, Headers and Envelope build raw requests whose parts can be spoiled. Uploads
// run in a fixed order: prepare_upload draws the task's code, the entries and their objects
// follow, and task_completed closes the task. Faults switched on in the shared server must be
// reset or used up before a test ends, or later tests would meet them.
class ApiContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ReferenceServer();
    // The base shard size of 1 MiB is what the expected numbers rest on, such as base_mib 1 in a
    // prepared task and a shard size of 2 for a file one byte over 16 MiB.
    ASSERT_TRUE(server_->Start({.shardSizeMiB = 1, .uploadForm = "alternate"}).ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A user unique to the running test.
  static User NewUser(const std::string& suffix = "") {
    // current_test_info() is null outside a running test, so this cannot be called from the suite
    // set-up. The suffix sits at the end and the name is cut at 60 characters, so test name and
    // suffix together must stay within 60 for two users of one test to remain distinct.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
    return User::SignIn(*server_, name.substr(0, 60));
  }
  // Returns the keys in the order the object holds them. Comparing the result with a list
  // therefore checks the order of a reply's keys as well as their presence.
  static std::vector<std::string> Keys(const ojson& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }
  static ReferenceServer* server_;
};
ReferenceServer* ApiContract::server_ = nullptr;

// Raw envelope requests, to send what the fixture's well-formed helper would not.
struct RawReply {
  // Stays 0, with a null body, when no HTTP answer came at all.
  int status = 0;
  json body;
};
RawReply Post(int port, const httplib::Headers& headers, const std::string& body,
              const std::string& contentType = "application/json") {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/api/task/gui", headers, body, contentType);
  if (!r) return {};
  // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing.
  // Callers test is_object() to catch that and a missing answer alike.
  return {r->status, json::parse(r->body, nullptr, false)};
}

httplib::Headers Headers(const std::string& user, const std::string& token, const std::string& sign) {
  httplib::Headers h = {{"vt-source", "gui"}, {"vt-version", "1.0.0"}, {"vt-username", user}, {"vt-sign", sign}};
  // An empty token leaves the header out entirely, which is a different request from one with
  // "Bearer " and nothing after it.
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return h;
}

// The payload travels as JSON text inside the JSON envelope, so it is dumped twice: {"id":3} is
// sent as "data":"{\"id\":3}".
std::string Envelope(const std::string& action, const json& data) {
  return json{{"actions", action}, {"data", data.dump()}}.dump();
}

// Swaps the last character for another one of the alphabet, so length and characters stay valid
// and only the check can fail. Having two candidates guarantees a change: a token ending in the
// first letter of the alphabet gets the second, any other gets the first.
std::string BadCheckCharacter(std::string token) {
  token.back() = token.back() == vt::api::kTokenAlphabet[0] ? vt::api::kTokenAlphabet[1] : vt::api::kTokenAlphabet[0];
  return token;
}

TEST_F(ApiContract, EnvelopeAndAuthorisationRefusals) {
  User alice = NewUser("_a");
  User bob = NewUser("_b");
  // The same valid body serves the header cases, so their refusals can only come from the headers.
  const std::string list = Envelope("list_task", TaskFilter());
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string body;
    std::string contentType;
    int code;
  };
  // Each row after the first spoils one part of the good request, and the first row proves that
  // the unspoiled request passes. Failures of sign or sign-in expect 401, while a malformed
  // envelope or an unknown action from a signed-in user expects 400.
  const std::vector<Case> cases = {
      {"good request", Headers(alice.name(), alice.token(), vt::api::NewToken()), list, "application/json", 0},
      {"wrong check character", Headers(alice.name(), alice.token(), BadCheckCharacter(vt::api::NewToken())), list,
       "application/json", 401},
      {"short sign", Headers(alice.name(), alice.token(), vt::api::NewToken().substr(0, 21)), list, "application/json",
       401},
      {"sign outside the alphabet", Headers(alice.name(), alice.token(), std::string(22, '-')), list,
       "application/json", 401},
      {"no token", Headers(alice.name(), "", vt::api::NewToken()), list, "application/json", 401},
      {"unknown token", Headers(alice.name(), std::string(64, 'a'), vt::api::NewToken()), list, "application/json",
       401},
      {"another user's token", Headers(bob.name(), alice.token(), vt::api::NewToken()), list, "application/json", 401},
      {"no user name", Headers("", alice.token(), vt::api::NewToken()), list, "application/json", 401},
      {"body not JSON", Headers(alice.name(), alice.token(), vt::api::NewToken()), "{nope", "application/json", 400},
      {"data as an object", Headers(alice.name(), alice.token(), vt::api::NewToken()),
       json{{"actions", "list_task"}, {"data", TaskFilter()}}.dump(), "application/json", 400},
      {"data text not an object", Headers(alice.name(), alice.token(), vt::api::NewToken()),
       json{{"actions", "list_task"}, {"data", "[1]"}}.dump(), "application/json", 400},
      {"not JSON content type", Headers(alice.name(), alice.token(), vt::api::NewToken()), list, "text/plain", 400},
      {"unknown action", Headers(alice.name(), alice.token(), vt::api::NewToken()), Envelope("no_such", json::object()),
       "application/json", 400},
  };
  for (const auto& c : cases) {
    RawReply r = Post(server_->port(), c.headers, c.body, c.contentType);
    // Stops before the lookups by key below, which need an object.
    ASSERT_TRUE(r.body.is_object()) << c.what;
    EXPECT_EQ(r.body["code"], c.code) << c.what << ": " << r.body.dump();
    EXPECT_TRUE(r.body["message"].is_string()) << c.what;
    EXPECT_TRUE(r.body["data"].is_string()) << c.what;
    // On a refusal the HTTP status must repeat the envelope's code. On success only the envelope's
    // code is compared.
    if (c.code != 0) {
      EXPECT_EQ(r.status, c.code) << c.what;
    }
  }
  // "login" needs no token, only a valid sign.
  RawReply login = Post(server_->port(), Headers("", "", vt::api::NewToken()),
                        Envelope("login", {{"username", alice.name()}, {"password", "pw-" + alice.name()}}));
  // Alice already exists here, so the password must be the one User::SignIn gave her. A different
  // one would be answered with 403.
  EXPECT_EQ(login.body["code"], 0) << login.body.dump();
  RawReply badSign = Post(server_->port(), Headers("", "", "x"),
                          Envelope("login", {{"username", alice.name()}, {"password", "pw-" + alice.name()}}));
  EXPECT_EQ(badSign.body["code"], 401);
}

TEST_F(ApiContract, LoginCreatesThenChecksAndKeepsOnlyHashes) {
  // A fixed name, not NewUser(), because the first login of this user has to happen in the test
  // itself for is_new to be true. No other test on the shared server may use it.
  const std::string name = "login-user";
  auto first = server_->Call("login", {{"username", name}, {"password", "s3cret-pass"}}, "", "");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ((*first)["code"], 0) << first->dump();
  // The reply's data is JSON text too and needs a second parse.
  ojson d1 = ojson::parse((*first)["data"].get<std::string>());
  EXPECT_EQ(Keys(d1), (std::vector<std::string>{"is_new", "token"}));
  EXPECT_EQ(d1["is_new"], true);

  auto second = server_->Call("login", {{"username", name}, {"password", "s3cret-pass"}}, name, "");
  ojson d2 = ojson::parse((*second)["data"].get<std::string>());
  EXPECT_EQ(d2["is_new"], false);
  EXPECT_NE(d2["token"], d1["token"]);
  // Both tokens stay valid (two machines of one user).
  for (const auto& t : {d1["token"], d2["token"]}) {
    EXPECT_EQ((*server_->Call("list_task", TaskFilter(), name, t.get<std::string>()))["code"], 0);
  }

  struct Case {
    json payload;
    int code;
  };
  // Only a well-formed login with the wrong password gives 403. An empty, missing or non-text
  // field is a malformed payload and gives 400.
  for (const auto& c : std::vector<Case>{{{{"username", name}, {"password", "wrong"}}, 403},
                                         {{{"username", name}, {"password", ""}}, 400},
                                         {{{"username", ""}, {"password", "x"}}, 400},
                                         {{{"username", name}}, 400},
                                         {{{"username", name}, {"password", 5}}, 400}}) {
    auto r = server_->Call("login", c.payload, name, "");
    EXPECT_EQ((*r)["code"], c.code) << c.payload.dump();
  }

  // Neither the password nor a token is in the database in the clear.
  std::ifstream db(server_->dataDir() + "/vantor.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), {});
  // SQLite in write-ahead mode may still hold recent rows in the -wal file and not in the main
  // one, so both are searched as one string.
  std::ifstream wal(server_->dataDir() + "/vantor.db-wal", std::ios::binary);
  bytes.append(std::istreambuf_iterator<char>(wal), {});
  // Shows that the search reads the right data. If the files could not be opened, the string would
  // be empty and the two checks below would pass without proving anything.
  EXPECT_NE(bytes.find(name), std::string::npos);
  EXPECT_EQ(bytes.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(bytes.find(d1["token"].get<std::string>()), std::string::npos);
}

TEST_F(ApiContract, SelfUpdateAnswersSixKeysAndFollowsTheSwitch) {
  User u = NewUser();
  const json payload = {{"name", "gui"}, {"os_name", "linux"}, {"arch", "amd64"}, {"version", "1.0.0"}};
  ojson r = u.Ok("self_update", payload);
  EXPECT_EQ(Keys(r),
            (std::vector<std::string>{"need_update", "version", "file_url", "checksum", "file_size", "release_notes"}));
  EXPECT_EQ(r["need_update"], false);
  EXPECT_EQ(r["version"], "1.0.0");
  EXPECT_TRUE(r["file_size"].is_number_integer());

  // The fault applies to the shared server, so the reset two lines down is needed for later tests
  // as well as for the last check of the switch.
  ASSERT_TRUE(server_->SetFaults({{"need_update", true}}).ok());
  EXPECT_EQ(u.Ok("self_update", payload)["need_update"], true);
  ASSERT_TRUE(server_->ResetFaults().ok());
  EXPECT_EQ(u.Ok("self_update", payload)["need_update"], false);

  // The copy lacks one key and is otherwise the accepted payload, so the refusal is due to that
  // key alone.
  json missing = payload;
  missing.erase("arch");
  EXPECT_EQ(u.Code("self_update", missing), 400);
}

TEST(SelfUpdateConfigured, NewerVersionMeansNeedUpdate) {
  // A server of its own, because the offered version is fixed at start and the shared server has
  // to keep its defaults.
  ReferenceServer server;
  ASSERT_TRUE(
      server
          .Start(
              {.latestVersion = "1.10.0", .fileUrl = "https://example.invalid/vantor-1.10.0", .releaseNotes = "faster"})
          .ok());
  User u = User::SignIn(server, "updater");
  auto ask = [&](const std::string& version) {
    return u.Ok("self_update", {{"name", "gui"}, {"os_name", "linux"}, {"arch", "amd64"}, {"version", version}});
  };
  ojson r = ask("1.0.0");
  EXPECT_EQ(r["need_update"], true);
  EXPECT_EQ(r["version"], "1.10.0");
  EXPECT_EQ(r["file_url"], "https://example.invalid/vantor-1.10.0");
  EXPECT_EQ(r["release_notes"], "faster");
  // Versions compare by number, part by part: 9 is less than 10, so 1.9.9 is older than 1.10.0.
  // Compared as text it would be the newer one and no update would be offered.
  EXPECT_EQ(ask("1.9.9")["need_update"], true);
  EXPECT_EQ(ask("1.10.0")["need_update"], false);
  // A version with fewer parts is accepted, and a client ahead of the configured version is not
  // offered a step back.
  EXPECT_EQ(ask("2.0")["need_update"], false);
}

TEST_F(ApiContract, PrepareUploadStoresTheTaskAndSettlesTheCode) {
  User u = NewUser();
  auto file = FileEntry("a.txt", 10);
  ojson t = u.Ok("prepare_upload", TaskPayload({file, DirEntry("sub"), LinkEntry("l", "a.txt")}, "/x;/y", "531531"));
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"id", "uuid", "path", "dir", "status", "other", "expire", "file_count",
                                               "file_size", "user_id", "storage_id", "created_at", "updated_at",
                                               "shard_sizes", "object_with_entry"}));
  EXPECT_EQ(t["shard_sizes"], (ojson{{"base_mib", 1}, {"max_mib", 64}}));
  EXPECT_GT(t["id"].get<int64_t>(), 0);
  // The code has to be read from the reply. The 531531 in the payload is only a proposal, and
  // later requests for this task need the code the service drew.
  const std::string first = t["uuid"];
  EXPECT_EQ(t["path"], "/x;/y");
  EXPECT_EQ(t["other"]["os_name"], "linux");
  EXPECT_EQ(t["file_count"], 1);
  // The size sums entries of every kind, here 10 for the file, 4096 for the directory and 5 for
  // the link, whose target a.txt has five characters. file_count above counts regular files only,
  // hence 1.
  EXPECT_EQ(t["file_size"], 10 + 4096 + 5);
  EXPECT_EQ(t["storage_id"], 1);
  EXPECT_FALSE(t["expire"].get<std::string>().empty());

  // The service draws every code: a proposal, free or taken, tells nothing (a free one kept and
  // a taken one replaced would show which codes are taken). A draw equal to the proposal is
  // one chance in 900,000.
  EXPECT_NE(first, "531531");
  User other = NewUser("_2");
  const std::string code = other.Ok("prepare_upload", TaskPayload({file}, "/x", first))["uuid"];
  EXPECT_NE(code, first);
  // Six characters and a value of at least 100000 together mean six digits without a leading zero,
  // which gives the 900,000 possible codes.
  ASSERT_EQ(code.size(), 6u);
  EXPECT_GE(std::stoi(code), 100000);

  // Entries got numbers, their task's storage and their kinds' status.
  ojson files = u.Ok("task_detail", FilesFilter(first));
  // Fatal on purpose, since records are indexed by position further down.
  ASSERT_EQ(files["count"], 3);
  for (const auto& e : files["records"]) {
    EXPECT_GT(e["id"].get<int64_t>(), 0);
    EXPECT_EQ(e["task_id"], t["id"]);
    EXPECT_EQ(e["storage_id"], 1);
    // Files wait for their content. Directories and links have none to send, so they are complete
    // as soon as the task is stored.
    EXPECT_EQ(e["status"], e["file"] == true ? "processing" : "completed");
  }
  // Records come back in payload order: 0 is the file, whose sign stays empty until its content is
  // known, and 2 is the link.
  EXPECT_EQ(files["records"][0]["sign"], "");
  EXPECT_EQ(files["records"][2]["other"], (ojson{{"target", "a.txt"}}));
}

TEST_F(ApiContract, PrepareUploadRefusesMalformedTasks) {
  User u = NewUser();
  // A valid task of one file of 3 bytes and one directory. The changes below rely on that order:
  // task_files[0] is the file and [1] the directory. The correct file_count is 1, and the correct
  // file_size includes the directory's own size, so 3 alone is wrong.
  auto base = [] { return TaskPayload({FileEntry("a", 3), DirEntry("d")}, "/p", "777001"); };
  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  const std::vector<Case> cases = {
      {"file_count off", [](json& j) { j["file_count"] = 2; }},
      {"file_size off", [](json& j) { j["file_size"] = 3; }},
      {"five-digit code", [](json& j) { j["uuid"] = "12345"; }},
      {"task id set", [](json& j) { j["id"] = 9; }},
      {"status not processing", [](json& j) { j["status"] = "completed"; }},
      {"other missing a key", [](json& j) { j["other"].erase("sep"); }},
      {"path empty", [](json& j) { j["path"] = ""; }},
      {"size as text", [](json& j) { j["task_files"][0]["size"] = "3"; }},
      {"size fractional", [](json& j) { j["task_files"][0]["size"] = 3.5; }},
      {"entry key missing", [](json& j) { j["task_files"][0].erase("mode"); }},
      {"two kinds at once", [](json& j) { j["task_files"][0]["dir"] = true; }},
      {"name climbs out", [](json& j) { j["task_files"][0]["name"] = "../../etc/passwd"; }},
      {"absolute name", [](json& j) { j["task_files"][0]["name"] = "/etc/passwd"; }},
      {"windows climb", [](json& j) { j["task_files"][0]["name"] = "a\\..\\..\\x"; }},
      {"directory sign not MD5 of name", [](json& j) { j["task_files"][1]["sign"] = Md5Hex("other"); }},
      {"directory without its bit", [](json& j) { j["task_files"][1]["mode"] = 0755; }},
      {"file with a type bit", [](json& j) { j["task_files"][0]["mode"] = static_cast<int64_t>(mode::kDir | 0644); }},
      {"uid negative", [](json& j) { j["task_files"][0]["uid"] = -1; }},
      {"file other set",
       [](json& j) {
         j["task_files"][0]["other"] = {{"target", "x"}};
       }},
      {"mtime as text",
       [](json& j) {
         j["task_files"][0]["other"] = {{"mtime", "1"}};
       }},
      {"nanoseconds alone",
       [](json& j) {
         // A nanosecond part has meaning only next to the seconds it refines.
         j["task_files"][0]["other"] = {{"mtime_nsec", 1}};
       }},
      {"nanoseconds past a second",
       [](json& j) {
         // One more than the largest valid nanosecond part, 999999999.
         j["task_files"][0]["other"] = {{"mtime", 1}, {"mtime_nsec", 1000000000}};
       }},
      {"mtime beside another key",
       [](json& j) {
         j["task_files"][1]["other"] = {{"mtime", 1}, {"x", 1}};
       }},
      {"entry id set", [](json& j) { j["task_files"][0]["id"] = 4; }},
  };
  for (const auto& c : cases) {
    // A fresh payload for each case, so that changes do not add up and each refusal has one cause.
    json p = base();
    c.change(p);
    json r = u.Call("prepare_upload", p);
    EXPECT_EQ(r["code"], 400) << c.what << ": " << r.dump();
  }
  // No refused payload may leave a task behind. The count can be compared with 0 because this user
  // belongs to this test only.
  EXPECT_EQ(u.Ok("list_task", TaskFilter())["count"], 0);
  // A task of directories and links only is fine.
  ojson t = u.Ok("prepare_upload", TaskPayload({DirEntry("d"), LinkEntry(".", "/target")}, "/p", "777002"));
  EXPECT_EQ(t["file_count"], 0);

  // A directory's or file's modification time is kept as given and handed out again.
  json timed = base();
  timed["task_files"][0]["other"] = {{"mtime", 1000000000}, {"mtime_nsec", 123456789}};
  // Times before 1970 are negative and must be accepted, here without a nanosecond part.
  timed["task_files"][1]["other"] = {{"mtime", -5}};
  timed["uuid"] = "777003";
  const std::string timedCode = u.Ok("prepare_upload", timed)["uuid"];
  ojson files = u.Ok("task_detail", FilesFilter(timedCode, 1, 10));
  std::map<std::string, json> others;
  // Parsing the dumped text again turns the ordered reply into plain json, the type it is compared
  // with below.
  for (const auto& e : files["records"]) others[e["name"].get<std::string>()] = json::parse(e["other"].dump());
  EXPECT_EQ(others[timed["task_files"][0]["name"].get<std::string>()],
            json({{"mtime", 1000000000}, {"mtime_nsec", 123456789}}));
  EXPECT_EQ(others[timed["task_files"][1]["name"].get<std::string>()], json({{"mtime", -5}}));
}

TEST_F(ApiContract, LargeTasksFromSignedInUsersOnly) {
  User u = NewUser();
  std::vector<UploadTaskFile> entries;
  // Name and size both follow from i, so a row stored with a neighbour's values or out of order
  // shows up in the page checks below.
  for (int i = 0; i < 3000; ++i) entries.push_back(FileEntry("dir/file-" + std::to_string(i) + ".txt", i));
  json payload = TaskPayload(entries, "/big", "555001");
  // Keeps the test meaningful: the request without a token at the end has to be far larger than
  // any sign-in request.
  ASSERT_GT(payload.dump().size(), 900000u);
  ojson t = u.Ok("prepare_upload", payload);
  EXPECT_EQ(t["file_count"], 3000);
  // With a limit of 1 the count must still be the total of matching entries, not the size of the
  // page.
  EXPECT_EQ(u.Ok("task_detail", FilesFilter(t["uuid"], 1, 1))["count"], 3000);
  // Entries are stored many to a statement: every one with its own values, in order.
  for (int page = 1; page <= 3; ++page) {
    const ojson records = u.Ok("task_detail", FilesFilter(t["uuid"], page, 1000))["records"];
    ASSERT_EQ(records.size(), 1000u);
    for (int j = 0; j < 1000; ++j) {
      // The entry's index in the whole task: record 5 of page 2 is entry 1005.
      const int i = (page - 1) * 1000 + j;
      ASSERT_EQ(records[j]["name"], "dir/file-" + std::to_string(i) + ".txt") << i;
      ASSERT_EQ(records[j]["size"], i) << i;
      ASSERT_EQ(records[j]["status"], "processing") << i;
    }
  }

  // Without a valid token the endpoint reads no more than a sign-in needs.
  RawReply r = Post(server_->port(), Headers(u.name(), "", vt::api::NewToken()), Envelope("prepare_upload", payload));
  // The server may stop reading and close before the whole body is sent, and then the client gets
  // no reply to check. If an answer does arrive, it has to be 400.
  if (r.body.is_object()) {
    EXPECT_EQ(r.body["code"], 400);
  }
  // Whichever way the request above ended, it stored no second task.
  EXPECT_EQ(u.Ok("list_task", TaskFilter())["count"], 1);
}

// The base size (1 MiB here) while a file fits in 16 shards of it, doubled as needed up to 64 MiB.
TEST_F(ApiContract, ShardSizeGrowsWithTheFileUpToTheLargest) {
  User u = NewUser();
  constexpr int64_t kMiB = 1 << 20;
  // Pairs of file size in bytes and expected shard size in MiB. At 100 MiB, 16 shards of 4 MiB
  // hold only 64 MiB, so the size doubles again to 8. At 5 GiB, 16 shards would need 320 MiB each,
  // so the limit of 64 applies and the file takes 80 shards.
  const std::pair<int64_t, int64_t> cases[] = {{1, 1},          {16 * kMiB, 1},    {16 * kMiB + 1, 2},
                                               {100 * kMiB, 8}, {1024 * kMiB, 64}, {5 * 1024 * kMiB, 64}};
  std::vector<UploadTaskFile> files;
  for (size_t i = 0; i < std::size(cases); ++i) files.push_back(FileEntry("f" + std::to_string(i), cases[i].first));
  ojson t = u.Ok("prepare_upload", TaskPayload(files, "/p", "640101"));
  for (size_t i = 0; i < files.size(); ++i) {
    // The client sends the whole entry back, now with its task, storage and content hash. No
    // content is uploaded here, as the shard size depends on the stated size alone.
    files[i].taskId = t["id"];
    files[i].storageId = 1;
    files[i].sign = Md5Hex("content " + std::to_string(i));
    ojson prepared = u.Ok("prepare_upload_task_file", json::parse(ToJson(files[i]).dump()));
    EXPECT_EQ(prepared["shard_size"], cases[i].second) << cases[i].first;
  }
}

TEST_F(ApiContract, UploadActionsRefuseWhatTheClientWouldNeverSend) {
  User u = NewUser();
  auto file = FileEntry("f.bin", 5);
  ojson t = u.Ok("prepare_upload", TaskPayload({file}, "/p", "640001"));
  file.taskId = t["id"];
  file.storageId = 1;
  // "hello" has the five bytes the entry declares, so this record is valid, and each copy below
  // breaks it in one field.
  file.sign = Md5Hex("hello");
  json entry = json::parse(ToJson(file).dump());

  json wrongSize = entry;
  wrongSize["size"] = 6;
  json badSign = entry;
  // The right length and all hex digits, but in upper case, which is refused.
  badSign["sign"] = "ABCDEF0123456789ABCDEF0123456789";
  json wrongStorage = entry;
  wrongStorage["storage_id"] = 2;
  json otherName = entry;
  otherName["name"] = "nope";
  EXPECT_EQ(u.Code("prepare_upload_task_file", wrongSize), 400);
  EXPECT_EQ(u.Code("prepare_upload_task_file", badSign), 400);
  EXPECT_EQ(u.Code("prepare_upload_task_file", wrongStorage), 400);
  // Entries are found by name within the task, so an unlisted name means not found rather than
  // malformed.
  EXPECT_EQ(u.Code("prepare_upload_task_file", otherName), 404);

  // The valid entry is sent after the refused ones, which also shows that they left the stored
  // entry usable.
  ojson prepared = u.Ok("prepare_upload_task_file", entry);
  EXPECT_EQ(prepared["status"], "processing");
  EXPECT_EQ(prepared["shard_size"], 1);
  EXPECT_EQ(prepared["task_id"], t["id"]);
  EXPECT_EQ(prepared["sign"], Md5Hex("hello"));

  // Shard records: a size beyond the largest shard size, a non-zero id, instructions already filled.
  json shard = ShardPayload(Md5Hex("hello"), 5);
  // One byte over 64 MiB, the max_mib that a prepared task reports.
  json tooBig = ShardPayload(Md5Hex("x"), (64 << 20) + 1);
  json withId = shard;
  withId["id"] = 3;
  json withOther = shard;
  // The server fills this field with the upload instructions, so a client must send it without
  // any.
  withOther["other"] = {{"upload_url", "x"}};
  for (const auto& p : {tooBig, withId, withOther}) EXPECT_EQ(u.Code("prepare_upload_file_objects", p), 400);

  // Completing with a shard never stored, or shards not adding up to the file, is refused.
  UploadTaskFile done;
  done.id = prepared["id"];
  done.taskId = t["id"];
  done.shard = std::vector<std::string>{Md5Hex("hello")};
  // The record is well formed, but the shard it names was never stored. That conflict with the
  // stored state gives 409, where a malformed record gives 400.
  EXPECT_EQ(u.Code("task_file_completed", json::parse(ToJson(done).dump())), 409);
  // Fields beyond id, shard and task_id are not part of this record.
  json extra = json::parse(ToJson(done).dump());
  extra["name"] = "f.bin";
  EXPECT_EQ(u.Code("task_file_completed", extra), 400);

  // file_object_completed for an object that was prepared but never sent.
  ojson obj = u.Ok("prepare_upload_file_objects", shard);
  // A known object without its bytes is a conflict, while an id that was never handed out is not
  // found.
  EXPECT_EQ(u.Code("file_object_completed", {{"id", obj["id"]}}), 409);
  EXPECT_EQ(u.Code("file_object_completed", {{"id", 987654}}), 404);
}

TEST_F(ApiContract, UploadInstructionsCarryAllFiveKeysAndExpiringSignatures) {
  User u = NewUser();
  // Two rounds with different content, because the server was started with the "alternate" upload
  // form. The branches below accept either form in either round, so the test does not depend on
  // which comes first.
  for (int i = 0; i < 2; ++i) {
    const std::string bytes = Bytes(1000, 700 + i);
    ojson r = u.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex(bytes), 1000));
    EXPECT_EQ(r["status"], "processing");
    EXPECT_GT(r["id"].get<int64_t>(), 0);
    const auto& o = r["other"];
    ASSERT_TRUE(o.is_object());
    EXPECT_EQ(Keys(o), (std::vector<std::string>{"upload_url", "upload_method", "upload_query", "upload_file_content",
                                                 "upload_file_field"}));
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_TRUE(o["upload_url"].get<std::string>().rfind(server_->baseUrl() + "/storage/", 0) == 0);
    EXPECT_TRUE(o["upload_query"].is_object());
    for (const auto& [k, v] : o["upload_query"].items()) EXPECT_TRUE(v.is_string()) << k;
    EXPECT_TRUE(o["upload_file_field"].is_string());
    if (o["upload_file_content"] == "multipart") {
      EXPECT_EQ(o["upload_method"], "POST");
      // The URL already carries part of the signature; the query is appended after "&".
      EXPECT_NE(o["upload_url"].get<std::string>().find('?'), std::string::npos);
    } else {
      EXPECT_EQ(o["upload_file_content"], "raw");
      EXPECT_EQ(o["upload_method"], "PUT");
    }
  }
}

// Five tasks, newest first, in pages; filters by path, status and code.
TEST_F(ApiContract, ListTaskPagesAndFilters) {
  User u = NewUser();
  User stranger = NewUser("_s");
  std::vector<ojson> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(u.Ok("prepare_upload",
                         TaskPayload({DirEntry("d")}, "/data/set" + std::to_string(i), std::to_string(810000 + i))));
  }
  // A task of directories only has nothing left to upload, so ending it makes it completed. The
  // status filter below relies on this being the only completed one.
  u.Ok("task_completed", {{"id", tasks[1]["id"]}});
  const std::string s9 = stranger.Ok("prepare_upload", TaskPayload({DirEntry("d")}, "/data/set9", "810009"))["uuid"];
  std::vector<std::string> c;  // the codes the service drew
  for (const auto& t : tasks) c.push_back(t["uuid"]);
  // The caller's own codes holding `part`, newest first.
  auto own = [&](const std::string& part) {
    std::vector<std::string> out;
    for (int i = 4; i >= 0; --i) {
      if (c[i].find(part) != std::string::npos) out.push_back(c[i]);
    }
    return out;
  };
  // The middle four characters, for example 8392 from 483920, so the filter has to match inside a
  // code and not only at its start.
  const std::string loose = c[2].substr(1, 4);

  struct Case {
    const char* what;
    json filter;
    int64_t count;
    std::vector<std::string> codes;  // of the returned page, in order
    int64_t pages;
  };
  // c[i] belongs to the task created i-th, so newest first means c[4] down to c[0]. Five tasks at
  // two a page make three pages, and a page past the end is empty but keeps count and pages. Part
  // of a stranger's code searches only the caller's own tasks, while the full six digits open the
  // stranger's task.
  const std::vector<Case> cases = {
      {"page 1 of 3", TaskFilter("", false, 1, 2), 5, {c[4], c[3]}, 3},
      {"page 3 of 3", TaskFilter("", false, 3, 2), 5, {c[0]}, 3},
      {"past the end", TaskFilter("", false, 9, 2), 5, {}, 3},
      {"zero page and limit take defaults", TaskFilter("", false, 0, 0), 5, {c[4], c[3], c[2], c[1], c[0]}, 1},
      {"path substring", TaskFilter("", false, 1, 20, "set3"), 1, {c[3]}, 1},
      {"status", TaskFilter("", false, 1, 20, "", "completed"), 1, {c[1]}, 1},
      {"loose code", TaskFilter(loose, false, 1, 20), static_cast<int64_t>(own(loose).size()), own(loose), 1},
      {"loose code is own tasks only", TaskFilter(s9.substr(0, 5), false, 1, 20),
       static_cast<int64_t>(own(s9.substr(0, 5)).size()), own(s9.substr(0, 5)), own(s9.substr(0, 5)).empty() ? 0 : 1},
      {"a full code opens another user's task", TaskFilter(s9, false, 1, 1), 1, {s9}, 1},
      {"exact code of another user's task", TaskFilter(s9, true, 1, 1), 1, {s9}, 1},
      {"exact code not found", TaskFilter("999998", true, 1, 1), 0, {}, 0},
      {"exact with a partial code", TaskFilter(c[0].substr(0, 4), true, 1, 20), 0, {}, 0},
      {"quote in a filter is just text", TaskFilter("' OR 1=1 --", false, 1, 20, "' OR '1'='1"), 0, {}, 0},
  };
  for (const auto& c : cases) {
    ojson r = u.Ok("list_task", c.filter);
    EXPECT_EQ(Keys(r), (std::vector<std::string>{"page", "pages", "limit", "count", "records"})) << c.what;
    EXPECT_EQ(r["count"], c.count) << c.what;
    EXPECT_EQ(r["pages"], c.pages) << c.what;
    std::vector<std::string> codes;
    for (const auto& t : r["records"]) codes.push_back(t["uuid"]);
    // Compares whole lists, so the order of the records is checked too.
    EXPECT_EQ(codes, c.codes) << c.what;
  }
  // A negative page becomes 1 and a limit of 0 becomes 20, and the reply reports the values used,
  // not those sent.
  ojson defaults = u.Ok("list_task", TaskFilter("", false, -3, 0));
  EXPECT_EQ(defaults["page"], 1);
  EXPECT_EQ(defaults["limit"], 20);
  // The stranger's own list does not show the other user's tasks.
  EXPECT_EQ(stranger.Ok("list_task", TaskFilter())["count"], 1);
}

TEST_F(ApiContract, TaskDetailPagesAndFilters) {
  User u = NewUser();
  std::vector<UploadTaskFile> entries = {FileEntry("a/one.txt", 1), FileEntry("a/two.txt", 2), FileEntry("b.bin", 3),
                                         DirEntry("a"), LinkEntry("lnk", "a/one.txt")};
  ojson t = u.Ok("prepare_upload", TaskPayload(entries, "/p", "820001"));
  const std::string code = t["uuid"];
  // Only b.bin gets its content, three bytes as declared. The other two files stay in processing,
  // which the status rows and the failed count at the end depend on.
  UploadFile(u, t, entries[2], "abc");

  struct Case {
    const char* what;
    json filter;
    int64_t count;
    std::vector<std::string> names;
  };
  // Page 2 with a limit of 2 skips two entries and returns the third and fourth. A code that does
  // not exist gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"all in upload order", FilesFilter(code), 5, {"a/one.txt", "a/two.txt", "b.bin", "a", "lnk"}},
      {"second page of two", FilesFilter(code, 2, 2), 5, {"b.bin", "a"}},
      {"no paging sent", FilesFilter(code, 0, 0), 5, {"a/one.txt", "a/two.txt", "b.bin", "a", "lnk"}},
      {"name substring", FilesFilter(code, 1, 20, "two"), 1, {"a/two.txt"}},
      {"files", FilesFilter(code, 1, 20, "", "file"), 3, {"a/one.txt", "a/two.txt", "b.bin"}},
      {"directories", FilesFilter(code, 1, 20, "", "dir"), 1, {"a"}},
      {"links", FilesFilter(code, 1, 20, "", "link"), 1, {"lnk"}},
      {"completed", FilesFilter(code, 1, 20, "", "", "completed"), 3, {"b.bin", "a", "lnk"}},
      {"processing files", FilesFilter(code, 1, 20, "", "file", "processing"), 2, {"a/one.txt", "a/two.txt"}},
      {"unknown code", FilesFilter("999997"), 0, {}},
  };
  for (const auto& c : cases) {
    ojson r = u.Ok("task_detail", c.filter);
    EXPECT_EQ(r["count"], c.count) << c.what;
    std::vector<std::string> names;
    for (const auto& e : r["records"]) names.push_back(e["name"]);
    EXPECT_EQ(names, c.names) << c.what;
  }
  // An unknown kind or an empty code is a malformed filter and is refused, unlike a code that
  // matches nothing.
  EXPECT_EQ(u.Code("task_detail", FilesFilter(code, 1, 20, "", "folder")), 400);
  EXPECT_EQ(u.Code("task_detail", FilesFilter("")), 400);

  // Entry records carry every key of the entry record, in order.
  ojson r = u.Ok("task_detail", FilesFilter(code, 1, 1));
  EXPECT_EQ(Keys(r["records"][0]),
            (std::vector<std::string>{"full_path",  "id",       "dir",        "file",       "gid",     "link",
                                      "mode",       "name",     "other",      "shard",      "sign",    "size",
                                      "status",     "uid",      "created_at", "updated_at", "task_id", "storage_id",
                                      "shard_size", "progress", "percent",    "shards"}));

  // After the task ends, unfinished files are marked failed.
  u.Ok("task_completed", {{"id", t["id"]}});
  // The two files never uploaded become failed, while b.bin, the directory and the link stay
  // completed. Unfinished files make the task itself failed as well.
  EXPECT_EQ(u.Ok("task_detail", FilesFilter(code, 1, 20, "", "", "failed"))["count"], 2);
  EXPECT_EQ(u.Ok("list_task", TaskFilter(code, true))["records"][0]["status"], "failed");
}

TEST_F(ApiContract, OnlyTheOwnerChangesOrDeletesATask) {
  User owner = NewUser("_o");
  User other = NewUser("_x");
  auto file = FileEntry("f", 4);
  ojson t = owner.Ok("prepare_upload", TaskPayload({file}, "/p", "830001"));
  const std::string code = t["uuid"];
  UploadFile(owner, t, file, "data");

  // The task exists but belongs to someone else, hence 403. An id that matches no task gives 404
  // below.
  EXPECT_EQ(other.Code("delete_task", {{"id", t["id"]}}), 403);
  EXPECT_EQ(other.Code("task_completed", {{"id", t["id"]}}), 403);
  EXPECT_EQ(other.Code("delete_task", {{"id", 99999999}}), 404);
  // The entry is made fully valid, with its real hash and storage, so that ownership is the only
  // ground left for the refusal.
  file.taskId = t["id"];
  file.storageId = 1;
  file.sign = Md5Hex("data");
  EXPECT_EQ(other.Code("prepare_upload_task_file", json::parse(ToJson(file).dump())), 403);

  // Objects are handed out only for tasks the caller owns or has opened by code.
  const std::string sign = Md5Hex("data");
  // The order of the next steps matters. Before the task is opened the object is reported as not
  // found, even though its content is stored. Listing the task by its exact code gives this user
  // access, after which the answer is 409 until the owner ends the task, and only then come the
  // download instructions.
  EXPECT_EQ(other.Code("download_file_object", {{"sign", sign}, {"storage_id", 1}}), 404);
  EXPECT_EQ(other.Ok("list_task", TaskFilter(code, true))["count"], 1);
  EXPECT_EQ(other.Code("download_file_object", {{"sign", sign}, {"storage_id", 1}}), 409) << "not completed yet";
  owner.Ok("task_completed", {{"id", t["id"]}});
  ojson obj = other.Ok("download_file_object", {{"sign", sign}, {"storage_id", 1}});
  EXPECT_EQ(obj["size"], 4);
  EXPECT_EQ(DownloadByInstructions(json::parse(obj["other"].dump())).body, "data");
  EXPECT_EQ(other.Code("download_file_object", {{"sign", sign}, {"storage_id", 7}}), 400);
  // A sign that is not an MD5 value is refused as malformed, so a path in its place never gets as
  // far as a 404.
  EXPECT_EQ(other.Code("download_file_object", {{"sign", "../../vantor.db"}, {"storage_id", 1}}), 400);

  // The owner's delete works once.
  owner.Ok("delete_task", {{"id", t["id"]}});
  EXPECT_EQ(owner.Code("delete_task", {{"id", t["id"]}}), 404);
  // The code stops working for users who had opened the task, too.
  EXPECT_EQ(other.Ok("list_task", TaskFilter(code, true))["count"], 0);
}

TEST_F(ApiContract, DownloadInstructionsHaveTheirThreeKeys) {
  User u = NewUser();
  auto file = FileEntry("f", 3);
  ojson t = u.Ok("prepare_upload", TaskPayload({file}, "/p", "840001"));
  UploadFile(u, t, file, "xyz");
  // The owner gets the instructions while the task is still open. Another user would have to wait
  // for task_completed.
  ojson obj = u.Ok("download_file_object", {{"sign", Md5Hex("xyz")}, {"storage_id", 1}});
  EXPECT_EQ(Keys(obj), (std::vector<std::string>{"id", "other", "path", "sign", "size", "status", "created_at",
                                                 "updated_at", "storage_id", "progress"}));
  EXPECT_EQ(Keys(obj["other"]), (std::vector<std::string>{"download_url", "download_header", "download_query"}));
  for (const char* k : {"download_header", "download_query"}) {
    ASSERT_TRUE(obj["other"][k].is_object());
    for (const auto& [name, v] : obj["other"][k].items()) EXPECT_TRUE(v.is_string()) << name;
  }
  // Without the header, or with the query of another object, storage refuses.
  json other = json::parse(obj["other"].dump());
  // Sends the URL and query but not the download_header values.
  EXPECT_EQ(Request("GET", DownloadUrl(other)).status, 403);
  json swapped = other;
  // Keeps the header and query issued for "xyz" but names another object. The answer is 403 rather
  // than 404 although this test never stored that object, so the signature is bound to the path.
  swapped["download_url"] = server_->baseUrl() + "/storage/object/" + Md5Hex("other");
  EXPECT_EQ(DownloadByInstructions(swapped).status, 403);
}

TEST_F(ApiContract, RequestTextCannotForgeLogLines) {
  httplib::Client c("127.0.0.1", server_->port());
  // %0A decodes to a line break, so text copied unchanged into the log would start a line of its
  // own.
  auto r = c.Get("/storage/object/%0AFORGED%0Aline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  RawReply env = Post(server_->port(), Headers("x", "", vt::api::NewToken()), Envelope("act\nFORGED", json::object()));
  // The missing token is reported before the unknown action, so this text reaches the log from a
  // caller who never signed in.
  EXPECT_EQ(env.body["code"], 401);
  // The request's line is written just after its answer.
  const std::string log = server_->LogOnceItHolds({"act?FORGED", "/storage/object/?FORGED?line"});
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
  EXPECT_NE(log.find("?FORGED"), std::string::npos);
}

TEST_F(ApiContract, ActionFailureSwitch) {
  User u = NewUser();
  // The fault is used up by the first matching call: the second list_task below succeeds, so no
  // reset is needed on the shared server. The message mixes non-ASCII text with a percent sign to
  // show that it comes back unchanged and is not taken as a format string.
  ASSERT_TRUE(
      server_->SetFaults({{"fail_action", {{"action", "list_task"}, {"code", 500}, {"message", "磁盘满 100%"}}}}).ok());
  json r = u.Call("list_task", TaskFilter());
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["message"], "磁盘满 100%");
  EXPECT_EQ(u.Call("list_task", TaskFilter())["code"], 0);
}

}  // namespace
}  // namespace vt::test
