// The storage endpoints: both upload forms, refusals that store nothing, the fault switches,
// instant upload (dedup) and large objects.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

// Shares one server with 2 MiB shards across the suite, so stored objects, accounts and log lines
// of earlier tests are still there when a later one runs. That is why each test signs in under its
// own name and makes content from a seed of its own: bytes stored earlier would spoil the checks
// that an object is absent. The faults are the one piece of server state put back between tests.
class Storage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ReferenceServer();
    ASSERT_TRUE(server_->Start({.shardSizeMiB = 2, .uploadForm = "alternate"}).ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A test that stops at a failed ASSERT can leave a fault armed; without the reset the next test
  // would meet it.
  void SetUp() override { ASSERT_TRUE(server_->ResetFaults().ok()); }
  // The account is named after the running test, which keeps tests apart on the shared server; the
  // suffix separates two accounts within one test.
  static User NewUser(const std::string& suffix = "") {
    return User::SignIn(*server_,
                        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix);
  }
  // Prepares objects until one with the wanted form comes back.
  static json Instructions(const User& u, const std::string& bytes, const std::string& form) {
    // With "alternate" the server changes the form between objects, so a few requests are enough
    // to meet the wanted one, and the limit of four keeps a wrong server from looping the test
    // forever. The bytes must not have been sent by this account before, because a prepare then
    // answers "completed".
    for (int i = 0; i < 4; ++i) {
      ojson r = u.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex(bytes), static_cast<int64_t>(bytes.size())));
      json other = json::parse(r["other"].dump());
      if (other.value("upload_file_content", "") == form) return other;
    }
    ADD_FAILURE() << "no " << form << " instructions";
    return json::object();
  }
  // Objects lie in files named by their sign, so comparing names is enough and no content is read.
  static bool Stored(const std::string& sign) {
    for (const auto& s : StoredObjects(server_->dataDir())) {
      if (s == sign) return true;
    }
    return false;
  }
  // Throws if the directory is missing, so an absent tmp fails the test instead of passing for an
  // empty one.
  static bool TmpEmpty() { return std::filesystem::is_empty(server_->dataDir() + "/tmp"); }
  static ReferenceServer* server_;
};
ReferenceServer* Storage::server_ = nullptr;

// All cases start from one set of instructions, and each spoils a single thing in it. After every
// refusal the object must be absent, and at the end the untouched instructions must still work, so
// a refusal may not use them up.
TEST_F(Storage, RawRefusalsStoreNothing) {
  User u = NewUser();
  const std::string bytes = Bytes(300000, 11);
  const std::string sign = Md5Hex(bytes);
  json ins = Instructions(u, bytes, "raw");
  std::string flipped = bytes;
  // Flips the lowest bit of one byte: the length stays 300000 and the signature stays valid, which
  // leaves the digest of the body as the thing that can give it away.
  flipped[1000] ^= 1;
  json badSig = ins;
  std::string sig = badSig["upload_query"]["vt-signature"];
  // The replacement must differ from whatever is there: 'a' becomes 'b' and any other character
  // becomes 'a'. The length is unchanged, so the value itself is refused and not its shape.
  sig[0] = sig[0] == 'a' ? 'b' : 'a';
  badSig["upload_query"]["vt-signature"] = sig;
  json badSize = ins;
  // Claims 299999 bytes, and the case below sends exactly that many. Body and claim agree, so the
  // 403 has to come from the signature covering the size.
  badSize["upload_query"]["vt-size"] = std::to_string(bytes.size() - 1);
  json otherObject = ins;
  // Keeps the query of the first object and changes the path alone, which shows that a signature
  // is bound to its sign.
  otherObject["upload_url"] = server_->baseUrl() + "/storage/object/" + Md5Hex("another");
  json noQuery = ins;
  noQuery["upload_query"] = json::object();
  // The URL names the account it was issued to; another account's number breaks it.
  json otherUploader = ins;
  otherUploader["upload_query"]["vt-uploader"] =
      std::to_string(std::stoll(ins["upload_query"]["vt-uploader"].get<std::string>()) + 1);

  // Holds a closure and not a finished result, so that each request goes out inside the loop and
  // the store is checked right after it. The closures capture the locals above by reference; those
  // outlive the table.
  struct Case {
    const char* what;
    std::function<HttpResult()> send;
    int status;
  };
  const std::vector<Case> cases = {
      {"one byte short", [&] { return Request("PUT", UploadUrl(ins), bytes.substr(1)); }, 400},
      {"one byte long", [&] { return Request("PUT", UploadUrl(ins), bytes + "x"); }, 400},
      {"same size, other content", [&] { return Request("PUT", UploadUrl(ins), flipped); }, 400},
      {"tampered signature", [&] { return Request("PUT", UploadUrl(badSig), bytes); }, 403},
      {"tampered size", [&] { return Request("PUT", UploadUrl(badSize), bytes.substr(1)); }, 403},
      {"signature of another object", [&] { return Request("PUT", UploadUrl(otherObject), bytes); }, 403},
      {"no signature", [&] { return Request("PUT", UploadUrl(noQuery), bytes); }, 403},
      {"another uploader", [&] { return Request("PUT", UploadUrl(otherUploader), bytes); }, 403},
      // An encoded path never reaches the handler; a plain non-sign name is refused there.
      {"encoded path instead of a sign",
       [&] {
         // Takes the query from the genuine URL, everything after its '?', and puts it behind a
         // different path. The request thus carries a complete query, and the answer depends on
         // the path.
         return Request("PUT",
                        server_->baseUrl() + "/storage/object/..%2F..%2Fvantor.db?" +
                            UploadUrl(ins).substr(UploadUrl(ins).find('?') + 1),
                        bytes);
       },
       404},
      {"file name instead of a sign",
       [&] {
         // The expected 400, where a wrong signature gives 403, shows that the form of the name is
         // checked before the signature.
         return Request(
             "PUT",
             server_->baseUrl() + "/storage/object/vantor.db?" + UploadUrl(ins).substr(UploadUrl(ins).find('?') + 1),
             bytes);
       },
       400},
      {"upper-case sign",
       [&] {
         // The same digest in other letters is not another name for the object. The cast to
         // unsigned char is needed because toupper is undefined for negative values.
         std::string upper = sign;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         json j = ins;
         j["upload_url"] = server_->baseUrl() + "/storage/object/" + upper;
         return Request("PUT", UploadUrl(j), bytes);
       },
       400},
      {"raw URL used as a form", [&] { return UploadMultipart(ins, "vt_object", sign, bytes); }, 404},
      {"raw body by libcurl, bad signature", [&] { return CurlUpload(badSig, sign, bytes); }, 403},
  };
  for (const auto& c : cases) {
    HttpResult r = c.send();
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.error << " " << r.body;
    EXPECT_FALSE(Stored(sign)) << c.what;
  }
  // Bodies that were refused after being received must not leave partial files behind.
  EXPECT_TRUE(TmpEmpty());
  // The instructions still work after all that.
  EXPECT_EQ(UploadByInstructions(ins, sign, bytes).status, 200);
  EXPECT_TRUE(Stored(sign));
  // No file_object_completed was sent, yet the account that uploaded the bytes is told "completed"
  // when it prepares the same object again.
  EXPECT_EQ(u.Ok("prepare_upload_file_objects", ShardPayload(sign, static_cast<int64_t>(bytes.size())))["status"],
            "completed");
}

// The counterpart for forms: here the field name and the file name are part of what the server
// checks, besides the content. A wrong method ends in 404, as no such route exists, while a wrong
// body on the right route gives 400.
TEST_F(Storage, MultipartRefusalsStoreNothing) {
  User u = NewUser();
  const std::string bytes = Bytes(200000, 12);
  const std::string sign = Md5Hex(bytes);
  json ins = Instructions(u, bytes, "multipart");
  // Taken from the instructions, so the cases that are not about the field name stay correct if
  // the server renames it.
  const std::string field = ins["upload_file_field"];
  std::string flipped = bytes;
  flipped[5] ^= 1;
  json noSignature = ins;
  noSignature["upload_query"] = json::object();
  struct Case {
    const char* what;
    std::function<HttpResult()> send;
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong field name", [&] { return UploadMultipart(ins, "file", sign, bytes); }, 400},
      {"wrong file name", [&] { return UploadMultipart(ins, field, "upload.bin", bytes); }, 400},
      {"other content", [&] { return UploadMultipart(ins, field, sign, flipped); }, 400},
      {"short content", [&] { return UploadMultipart(ins, field, sign, bytes.substr(0, 1000)); }, 400},
      {"raw body to the form URL", [&] { return Request("POST", UploadUrl(ins), bytes); }, 400},
      {"missing query signature", [&] { return UploadMultipart(noSignature, field, sign, bytes); }, 403},
      {"form URL used with PUT", [&] { return Request("PUT", UploadUrl(ins), bytes); }, 404},
  };
  for (const auto& c : cases) {
    HttpResult r = c.send();
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.error << " " << r.body;
    EXPECT_FALSE(Stored(sign)) << c.what;
  }
  EXPECT_TRUE(TmpEmpty());
  // The final, valid upload goes through libcurl, so the form is accepted from a second client and
  // not just from the one used in the cases.
  EXPECT_EQ(CurlUpload(ins, sign, bytes).status, 200);
  EXPECT_TRUE(Stored(sign));
}

TEST_F(Storage, StatusSwitchAnswersTheNextRequestsThenLetsThemThrough) {
  User u = NewUser();
  for (const char* form : {"raw", "multipart"}) {
    // The first letter of the form is the seed, 114 for "raw" and 109 for "multipart", so the
    // second round does not find the first one's object stored. 1500000 bytes are large enough for
    // libcurl to announce the body and still fit one 2 MiB shard.
    const std::string bytes = Bytes(1500000, form[0]);
    const std::string sign = Md5Hex(bytes);
    json ins = Instructions(u, bytes, form);
    // A count of 2 must refuse exactly two uploads: 403, 403, then 200 with the same instructions.
    ASSERT_TRUE(server_->SetFaults({{"storage_status", 403}, {"count", 2}, {"target", "upload"}}).ok());
    // libcurl announces the body with "Expect: 100-continue"; the refusal must still arrive as
    // a status, not as a reset connection.
    EXPECT_EQ(CurlUpload(ins, sign, bytes).status, 403) << form;
    EXPECT_EQ(CurlUpload(ins, sign, bytes).status, 403) << form;
    EXPECT_FALSE(Stored(sign)) << form;
    EXPECT_EQ(CurlUpload(ins, sign, bytes).status, 200) << form;
    EXPECT_TRUE(Stored(sign)) << form;
  }
  // The successful upload after the two refusals must not push the counter below zero.
  EXPECT_EQ((*server_->Faults())["count"], 0);
}

// A stored object with download instructions for the running test's user.
struct Downloadable {
  std::string bytes;
  json other;
};
// Sends a file through the whole task flow and fetches its download instructions. The size must
// not exceed one shard: the object is asked for by the digest of the whole file, which equals the
// shard's sign only when there is a single shard.
Downloadable Upload(const User& u, ReferenceServer& server, size_t size, uint32_t seed, const std::string& code) {
  Downloadable d{Bytes(size, seed), {}};
  auto file = FileEntry("obj.bin", static_cast<int64_t>(size));
  ojson t = u.Ok("prepare_upload", TaskPayload({file}, "/p", code));
  UploadFile(u, t, file, d.bytes);
  ojson obj = u.Ok("download_file_object", {{"sign", Md5Hex(d.bytes)}, {"storage_id", 1}});
  d.other = json::parse(obj["other"].dump());
  (void)server;
  return d;
}

// Each fault is armed for one request, and a plain download afterwards shows that it has worn off.
// The order matters: a fault left over from one part would change the answer in the next.
TEST_F(Storage, DownloadSwitchesStatusCorruptionAndDelay) {
  User u = NewUser();
  Downloadable d = Upload(u, *server_, 1 << 20, 21, "900001");

  ASSERT_TRUE(server_->SetFaults({{"storage_status", 500}, {"count", 1}, {"target", "download"}}).ok());
  EXPECT_EQ(DownloadByInstructions(d.other).status, 500);
  EXPECT_EQ(DownloadByInstructions(d.other).body, d.bytes);

  ASSERT_TRUE(server_->SetFaults({{"corrupt_download", 1}}).ok());
  HttpResult bad = DownloadByInstructions(d.other);
  // Corruption has to look like success, with status 200 and the full length, so that a client can
  // notice it by the digest alone.
  EXPECT_EQ(bad.status, 200);
  // An ASSERT, since the loop below indexes both strings with the same position.
  ASSERT_EQ(bad.body.size(), d.bytes.size());
  EXPECT_NE(Md5Hex(bad.body), Md5Hex(d.bytes));
  size_t differing = 0;
  for (size_t i = 0; i < bad.body.size(); ++i) differing += bad.body[i] != d.bytes[i];
  // Exactly one byte may differ; a truncated or wholly different body would be another kind of
  // fault.
  EXPECT_EQ(differing, 1u);
  EXPECT_EQ(DownloadByInstructions(d.other).body, d.bytes);

  ASSERT_TRUE(server_->SetFaults({{"delay_ms", 400}, {"delay_count", 1}}).ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadByInstructions(d.other).status, 200);
  // Only a lower bound is checked, so a slow machine cannot fail the test. The steady clock is not
  // moved by changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ((*server_->Faults())["delay_ms"], 0);
}

TEST_F(Storage, ResetSwitchCutsTheConnectionMidBody) {
  User u = NewUser();
  Downloadable d = Upload(u, *server_, 1 << 20, 31, "900002");
  ASSERT_TRUE(server_->SetFaults({{"reset_mid_body", 1}, {"reset_target", "download"}}).ok());
  HttpResult r = DownloadByInstructions(d.other);
  // Status 0 means that no complete response arrived; an HTTP error would carry its own number.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(DownloadByInstructions(d.other).body, d.bytes);

  for (const char* form : {"raw", "multipart"}) {
    // Adding 100 gives the seeds 214 and 209, apart from the 114 and 109 of the status test, whose
    // objects are still on this server.
    const std::string bytes = Bytes(1800000, form[0] + 100);
    const std::string sign = Md5Hex(bytes);
    json ins = Instructions(u, bytes, form);
    ASSERT_TRUE(server_->SetFaults({{"reset_mid_body", 1}, {"reset_target", "upload"}}).ok());
    HttpResult up = CurlUpload(ins, sign, bytes);
    EXPECT_EQ(up.status, 0) << form;
    // Demands a real connection reset. An orderly close in the middle would give another message,
    // and a client may treat the two differently.
    EXPECT_NE(up.error.find("reset by peer"), std::string::npos) << form << ": " << up.error;
    EXPECT_FALSE(Stored(sign)) << form;
    EXPECT_EQ(CurlUpload(ins, sign, bytes).status, 200) << form;
  }
  // An upload cut off midway must clean up its partial file as a refused one does.
  EXPECT_TRUE(TmpEmpty());
}

// Walks through who may skip sending: the same account with the same content may, another account
// may not, and an account that sent some of the shards skips just those. The steps build on each
// other, so their order must stay.
TEST_F(Storage, InstantUploadOfContentTheCallerSent) {
  User a = NewUser("_a");
  User b = NewUser("_b");
  // 5 MiB in shards of 2 MiB: three objects.
  const std::string content = Bytes(5u << 20, 41);
  auto file = FileEntry("big.bin", static_cast<int64_t>(content.size()));
  ojson ta = a.Ok("prepare_upload", TaskPayload({file}, "/a", "910001"));
  const size_t logStart = server_->LogText().size();  // the suite's server has earlier tests' lines
  UploadedFile first = UploadFile(a, ta, file, content);
  ASSERT_EQ(first.shards.size(), 3u);
  const auto objectsBefore = StoredObjects(server_->dataDir());
  // A request's log line follows its answer, and lines of different connections may come in
  // any order: wait for the completion's line and each shard's storage line.
  std::string logBefore;
  // Counts the occurrences by searching again from one position past the last hit.
  auto storageLines = [](const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("/storage/"); at != std::string::npos; at = log.find("/storage/", at + 1)) ++n;
    return n;
  };
  // Waits at most about two seconds. Without the wait a late storage line of the first upload
  // could land after logBefore is taken and be mistaken for traffic of the second one.
  for (int i = 0; i < 100; ++i) {
    logBefore = server_->LogText();
    if (logBefore.find("action=task_file_completed") != std::string::npos &&
        storageLines(logBefore.substr(logStart)) >= first.shards.size()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The same account again: "completed" at once, the entry gets the shard list, no storage request.
  auto again = FileEntry("again.bin", static_cast<int64_t>(content.size()));
  ojson ta2 = a.Ok("prepare_upload", TaskPayload({again}, "/a2", "910005"));
  UploadedFile second = UploadFile(a, ta2, again, content);
  // UploadFile returns right after this answer, so the shard list is found in the prepared entry
  // while its own list stays empty.
  EXPECT_EQ(second.prepared["status"], "completed");
  EXPECT_EQ(second.prepared["shard"], ojson(first.shards));
  EXPECT_TRUE(second.shards.empty());
  // The log only grows during the test, so cutting off the earlier length leaves the lines written
  // since.
  std::string logAfter = server_->LogText().substr(logBefore.size());
  EXPECT_EQ(logAfter.find("/storage/"), std::string::npos) << logAfter;
  EXPECT_EQ(StoredObjects(server_->dataDir()), objectsBefore);

  // Another account sends the bytes once more; the store still keeps one copy.
  auto copy = FileEntry("copy.bin", static_cast<int64_t>(content.size()));
  ojson tb = b.Ok("prepare_upload", TaskPayload({copy}, "/b", "910002"));
  UploadedFile third = UploadFile(b, tb, copy, content);
  // The server has the content but does not tell this account so; it has to prove possession by
  // sending the bytes.
  EXPECT_EQ(third.prepared["status"], "processing");
  ASSERT_EQ(third.forms.size(), 3u);
  // UploadFile records an empty form for a shard it did not have to send, so three non-empty ones
  // mean three real uploads.
  for (const auto& f : third.forms) EXPECT_NE(f, "");
  EXPECT_EQ(StoredObjects(server_->dataDir()), objectsBefore);
  ojson entry = b.Ok("task_detail", FilesFilter(tb["uuid"]))["records"][0];
  EXPECT_EQ(entry["status"], "completed");
  EXPECT_EQ(entry["shard"], ojson(first.shards));
  // The third shard is the last 1 MiB of the file and starts at offset 4 MiB, the sum of the two
  // full shards before it.
  ojson obj = b.Ok("download_file_object", {{"sign", first.shards[2]}, {"storage_id", 1}});
  EXPECT_EQ(DownloadByInstructions(json::parse(obj["other"].dump())).body, content.substr(4u << 20));

  // A file that begins like it: b sent its first two shards, only the tail goes out.
  const std::string longer = content.substr(0, 4u << 20) + Bytes(1000, 42);
  auto fourth = FileEntry("longer.bin", static_cast<int64_t>(longer.size()));
  ojson tc = b.Ok("prepare_upload", TaskPayload({fourth}, "/c", "910003"));
  UploadedFile partial = UploadFile(b, tc, fourth, longer);
  EXPECT_EQ(partial.prepared["status"], "processing");
  ASSERT_EQ(partial.forms.size(), 3u);
  EXPECT_EQ(partial.forms[0], "");
  EXPECT_EQ(partial.forms[1], "");
  EXPECT_NE(partial.forms[2], "");

  // Same sign, other size: not the same content.
  auto liar = FileEntry("liar.bin", static_cast<int64_t>(content.size()) + 1);
  ojson td = b.Ok("prepare_upload", TaskPayload({liar}, "/d", "910004"));
  // Filled in by hand, because UploadFile would compute a sign and here the size, 5242881 instead
  // of 5242880, must contradict it.
  liar.sign = Md5Hex(content);
  liar.taskId = td["id"];
  liar.storageId = 1;
  EXPECT_EQ(b.Ok("prepare_upload_task_file", json::parse(ToJson(liar).dump()))["status"], "processing");
}

// Two files of one upload with the same content, sent side by side by two workers: the first
// to finish must not take the second's object away.
TEST_F(Storage, SameContentInTwoFilesAtOnce) {
  User u = NewUser();
  const std::string content = Bytes(3u << 20, 45);
  auto f1 = FileEntry("one.bin", static_cast<int64_t>(content.size()));
  auto f2 = FileEntry("two.bin", static_cast<int64_t>(content.size()));
  ojson t = u.Ok("prepare_upload", TaskPayload({f1, f2}, "/p", "915001"));
  std::vector<ojson> prepared;
  // Iterates over copies, so f1 and f2 stay as they were. Both entries are prepared before either
  // is complete; otherwise the second could be answered "completed" at once and there would be no
  // race to test.
  for (auto f : {f1, f2}) {
    f.sign = Md5Hex(content);
    f.taskId = t["id"];
    f.storageId = 1;
    prepared.push_back(u.Ok("prepare_upload_task_file", json::parse(ToJson(f).dump())));
    EXPECT_EQ(prepared.back()["status"], "processing");
  }
  std::vector<std::string> shards;
  std::vector<std::vector<ojson>> objects(2);
  for (size_t off = 0; off < content.size(); off += 2u << 20) {
    std::string piece = content.substr(off, 2u << 20);
    shards.push_back(Md5Hex(piece));
    // Both workers prepare each piece before its bytes are sent, so each holds an object of its
    // own for the same sign. The bytes then go out once, with the first worker's instructions.
    for (int w = 0; w < 2; ++w) {
      objects[w].push_back(
          u.Ok("prepare_upload_file_objects", ShardPayload(shards.back(), static_cast<int64_t>(piece.size()))));
    }
    ASSERT_EQ(UploadByInstructions(json::parse(objects[0].back()["other"].dump()), shards.back(), piece).status, 200);
  }
  auto complete = [&](int w) {
    UploadTaskFile done;
    done.id = prepared[w]["id"];
    done.taskId = t["id"];
    done.shard = shards;
    u.Ok("task_file_completed", json::parse(ToJson(done).dump()));
  };
  // The first file is reported and completed in full before the second worker reports anything.
  // Its reports must still find their objects, although the first file's completion has already
  // dealt with the same signs.
  for (const auto& o : objects[0]) u.Ok("file_object_completed", {{"id", o["id"]}});
  complete(0);
  for (const auto& o : objects[1]) u.Ok("file_object_completed", {{"id", o["id"]}});
  complete(1);
  u.Ok("task_completed", {{"id", t["id"]}});
  EXPECT_EQ(u.Ok("list_task", TaskFilter(t["uuid"], true))["records"][0]["status"], "completed");
  u.Ok("delete_task", {{"id", t["id"]}});
  // With the one task that used them deleted, no leftover hold of either worker may keep the
  // bytes.
  for (const auto& sign : shards) EXPECT_FALSE(Stored(sign));
}

// The shards are genuine and stored; it is the sign claimed for the whole file that is false, so
// the completion has to compare the joined content with it.
TEST_F(Storage, CompletionChecksTheWholeFileAgainstItsSign) {
  User u = NewUser();
  const std::string content = Bytes(3u << 20, 51);
  auto file = FileEntry("f.bin", static_cast<int64_t>(content.size()));
  ojson t = u.Ok("prepare_upload", TaskPayload({file}, "/p", "920001"));
  // The entry claims a sign that its content does not have.
  file.sign = Md5Hex("something else");
  file.taskId = t["id"];
  file.storageId = 1;
  ojson p = u.Ok("prepare_upload_task_file", json::parse(ToJson(file).dump()));
  std::vector<std::string> shards;
  for (size_t off = 0; off < content.size(); off += 2u << 20) {
    std::string piece = content.substr(off, 2u << 20);
    shards.push_back(Md5Hex(piece));
    ojson obj = u.Ok("prepare_upload_file_objects", ShardPayload(shards.back(), static_cast<int64_t>(piece.size())));
    if (obj["status"] != "completed") {
      ASSERT_EQ(UploadByInstructions(json::parse(obj["other"].dump()), shards.back(), piece).status, 200);
    }
  }
  UploadTaskFile done;
  done.id = p["id"];
  done.taskId = t["id"];
  // Out of order, then the right order: both fail the digest check.
  done.shard = std::vector<std::string>{shards[1], shards[0]};
  // The pieces are 2 MiB and 1 MiB, and only the last may be short, so the swapped list is refused
  // for its sizes with 400. In the right order the sizes pass and the wrong digest gives 409.
  EXPECT_EQ(u.Code("task_file_completed", json::parse(ToJson(done).dump())), 400);  // short shard first
  done.shard = shards;
  EXPECT_EQ(u.Code("task_file_completed", json::parse(ToJson(done).dump())), 409);
  // A failed completion leaves the entry open, so a client can still try again.
  EXPECT_EQ(u.Ok("task_detail", FilesFilter(t["uuid"]))["records"][0]["status"], "processing");
}

// No object is sent for zero bytes: the shard list stays null, not an empty array, while the sign
// is still the digest of the empty content.
TEST_F(Storage, EmptyFileCompletesWithoutShards) {
  User u = NewUser();
  auto file = FileEntry("empty", 0);
  ojson t = u.Ok("prepare_upload", TaskPayload({file}, "/p", "930001"));
  UploadedFile up = UploadFile(u, t, file, "");
  EXPECT_TRUE(up.shards.empty());
  ojson e = u.Ok("task_detail", FilesFilter(t["uuid"]))["records"][0];
  EXPECT_EQ(e["status"], "completed");
  EXPECT_TRUE(e["shard"].is_null());
  EXPECT_EQ(e["sign"], Md5Hex(""));
}

// 32 MiB at 16 MiB a shard make two objects, the first sent raw and the second as a form. It has a
// server of its own because the suite's shard size is 2 MiB.
TEST(StorageLarge, ObjectsOfTheFullShardSizeByBothForms) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.shardSizeMiB = 16, .uploadForm = "alternate"}).ok());
  User u = User::SignIn(server, "large");
  const std::string content = Bytes(32u << 20, 61);
  auto file = FileEntry("large.bin", static_cast<int64_t>(content.size()));
  ojson t = u.Ok("prepare_upload", TaskPayload({file}, "/p", "940001"));
  UploadedFile up = UploadFile(u, t, file, content);
  EXPECT_EQ(up.forms, (std::vector<std::string>{"raw", "multipart"}));
  std::string rebuilt;
  for (const auto& sign : up.shards) {
    ojson obj = u.Ok("download_file_object", {{"sign", sign}, {"storage_id", 1}});
    rebuilt += DownloadByInstructions(json::parse(obj["other"].dump())).body;
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print 32 MiB of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(rebuilt == content);
}

// Both sets of instructions are fetched first and used only after the pause, so the 403 comes from
// their age.
TEST(StorageExpiry, UrlsStopWorkingWhenTheyExpire) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({.extraArgs = {"--url-lifetime", "1s"}}).ok());
  User u = User::SignIn(server, "expiry");
  const std::string bytes = Bytes(1000, 71);
  auto file = FileEntry("f", 1000);
  ojson t = u.Ok("prepare_upload", TaskPayload({file}, "/p", "950001"));
  UploadFile(u, t, file, bytes);
  ojson obj = u.Ok("download_file_object", {{"sign", Md5Hex(bytes)}, {"storage_id", 1}});
  // Needs content that was never sent, since a prepare for stored bytes would return no upload
  // instructions.
  const std::string other2 = Bytes(1000, 72);
  ojson up = u.Ok("prepare_upload_file_objects", ShardPayload(Md5Hex(other2), 1000));
  // More than twice the one-second lifetime, which leaves room for expiry times counted in whole
  // seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(DownloadByInstructions(json::parse(obj["other"].dump())).status, 403);
  EXPECT_EQ(UploadByInstructions(json::parse(up["other"].dump()), Md5Hex(other2), other2).status, 403);
}

}  // namespace
}  // namespace vt::test
