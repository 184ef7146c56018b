// Identity: the temporary user, sign-in, the login record file and the account description.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "config/identity.h"
#include "config/login_status.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the bytes unchanged, so the tests can compare whole files exactly. A file that cannot be
// opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A predictable random source: it repeats the given bytes until the request is filled, and starts
// again from the first byte on every call. The list must not be empty, because its size is the
// divisor of the index.
RandomSource Bytes(std::vector<unsigned char> bytes) {
  return [bytes](unsigned char* out, size_t n) -> Status {
    for (size_t i = 0; i < n; ++i) out[i] = bytes[i % bytes.size()];
    return Status::Ok();
  };
}

// A scripted service: records what was sent and answers from a list.
struct FakeService {
  // Guards the list of sent requests, which several threads may append to. The answer function is
  // not covered, so tests set it before any call is running.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> sent;
  std::function<Result<std::string>(const std::string&, const json&)> answer = [](const std::string&, const json&) {
    return Result<std::string>(std::string(R"({"is_new":true,"token":"issued"})"));
  };
  // The returned sender points back to this object, so the service has to outlive the Identity
  // that uses it; the tests declare it first for that reason.
  ActionSender sender() {
    return [this](const std::string& action, const std::string& data) {
      json payload = json::parse(data);
      {
        // The lock is released before the answer is produced. A slow answer therefore does not
        // hold back other callers, and a second registration would show up in the list.
        std::lock_guard<std::mutex> lock(mu);
        sent.emplace_back(action, payload);
      }
      return answer(action, payload);
    };
  }
};

TEST(Identity, TemporaryUsernameAlphabet) {
  // The bytes hit both ends of each range in the alphabet: 0 is "_", 1 is "-", 2 to 11 are the
  // digits, 12 to 37 the lower-case letters and 38 to 63 the upper-case ones.
  auto name = NewTemporaryUsername(Bytes({0, 1, 2, 11, 12, 37, 38, 63}));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "_-09azAZ");
  // Taken modulo 64 these bytes are 0, 1, 63 and 2, which gives "_-Z0". The source repeats its
  // four bytes to fill the eight characters.
  auto wrapped = NewTemporaryUsername(Bytes({64, 65, 255, 128 + 2}));
  EXPECT_EQ(*wrapped, "_-Z0_-Z0") << "only the low 6 bits count";
  auto real = NewTemporaryUsername(OsRandom);
  ASSERT_TRUE(real.ok());
  EXPECT_TRUE(std::regex_match(*real, std::regex("[-_0-9a-zA-Z]{8}"))) << *real;
  // The fixed 4 is the UUID version, and the digit from 8 to b carries the variant bits.
  EXPECT_TRUE(
      std::regex_match(NewUuidV4(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(Identity, FirstUseRegistersATemporaryUser) {
  // The settings live in a real directory: the secret is kept beside them.
  const fs::path dir = fs::temp_directory_path() / ("vt-identity-" + std::to_string(::getpid()));
  // The process id in the directory name keeps test runs at the same time from sharing a secret
  // file.
  fs::create_directories(dir);
  ConfigStore store((dir / "settings.json").string());
  store.Update([](AppConfig& c) { c.token = "old"; });
  FakeService svc;
  // Bytes 12 to 19 map to the letters a to h, so the name is "abcdefgh". The secret is drawn by a
  // new call that starts again at 12, or 0c in hex, and its 32 bytes are the same eight repeated
  // four times.
  Identity id(store, svc.sender(), Bytes({12, 13, 14, 15, 16, 17, 18, 19}));
  log::Capture cap;
  EXPECT_EQ(id.GetUsername(), "abcdefgh");
  ASSERT_EQ(svc.sent.size(), 1u);
  EXPECT_EQ(svc.sent[0].first, "login");
  // The password is a random secret, never the name that travels in every request header.
  const std::string secret =
      "0c0d0e0f10111213"
      "0c0d0e0f10111213"
      "0c0d0e0f10111213"
      "0c0d0e0f10111213";
  EXPECT_EQ(svc.sent[0].second, json({{"username", "abcdefgh"}, {"password", secret}}));
  EXPECT_EQ(ReadFile((dir / "temporary_secret").string()), secret);
  // Exactly owner read and write: the file holds a password, so group and others must get no
  // access.
  EXPECT_EQ(fs::status(dir / "temporary_secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  AppConfig c = store.Get();
  EXPECT_EQ(c.username, "abcdefgh");
  EXPECT_EQ(c.token, "issued");
  EXPECT_FALSE(c.isLoggedIn) << "the sign-in fields are not touched";
  EXPECT_TRUE(cap.Has(log::Level::Info, "用户 abcdefgh 注册成功并已登录"));
  // The second call finds the name in the settings and sends nothing.
  EXPECT_EQ(id.GetUsername(), "abcdefgh");
  EXPECT_EQ(svc.sent.size(), 1u) << "registered once";
  fs::remove_all(dir);
}

TEST(Identity, RegistrationFailureKeepsTheNameLocally) {
  ConfigStore store("/dev/null");
  store.Update([](AppConfig& c) { c.token = "old"; });
  FakeService svc;
  svc.answer = [](const std::string&, const json&) {
    return Result<std::string>(Error("SendRequest retry 5/5 for actions: login (waiting 5s)"));
  };
  Identity id(store, svc.sender(), [](unsigned char*, size_t) -> Status { return Error("no entropy"); });
  log::Capture cap;
  std::string name = id.GetUsername();
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << name;
  EXPECT_TRUE(cap.Has(log::Level::Error, "生成用户名失败: no entropy"));
  EXPECT_TRUE(cap.Has(log::Level::Warn,
                      "自动登录失败: SendRequest retry 5/5 for actions: login (waiting 5s)，将使用临时用户名"));
  EXPECT_EQ(store.Get().username, name);
  EXPECT_EQ(store.Get().token, "old");
  EXPECT_TRUE(id.MadeThisRun());
  EXPECT_FALSE(id.MadeAndRegistered());

  // Once the service answers, the same name registers with the same secret, once.
  svc.answer = [](const std::string&, const json&) {
    return Result<std::string>(std::string(R"({"is_new":true,"token":"late"})"));
  };
  ASSERT_TRUE(id.RegisterAgain().ok());
  ASSERT_TRUE(id.RegisterAgain().ok());
  ASSERT_EQ(svc.sent.size(), 2u);
  EXPECT_EQ(svc.sent[1].second["username"], name);
  EXPECT_EQ(svc.sent[1].second["password"], svc.sent[0].second["password"]);
  EXPECT_EQ(store.Get().token, "late");
  EXPECT_TRUE(id.MadeAndRegistered());
}

TEST(Identity, RegisterAgainLeavesAnotherSignedInAccountAlone) {
  ConfigStore store("/dev/null");
  FakeService svc;
  svc.answer = [](const std::string&, const json&) { return Result<std::string>(Error("unreachable")); };
  Identity id(store, svc.sender());
  (void)id.GetUsername();
  store.Update([](AppConfig& c) { c.username = "grace"; });
  svc.answer = [](const std::string&, const json&) { return Result<std::string>(std::string("{}")); };
  ASSERT_TRUE(id.RegisterAgain().ok());
  EXPECT_EQ(svc.sent.size(), 1u) << "grace signed in meanwhile: nothing registered under her name";
}

// Eight threads ask for the name while no account exists. One of them must register, and the
// others must wait for it and get the same name.
TEST(Identity, ConcurrentCallersRegisterOnce) {
  ConfigStore store("/dev/null");
  FakeService svc;
  svc.answer = [](const std::string&, const json&) {
    // Keeps the first registration under way long enough for the other threads to arrive in the
    // middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Result<std::string>(std::string("{}"));
  };
  Identity id(store, svc.sender());
  // The list has its full size before the threads start, so each one writes to its own element and
  // nothing is reallocated under them.
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i) threads.emplace_back([&, i] { names[i] = id.GetUsername(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(svc.sent.size(), 1u);
  for (const auto& n : names) EXPECT_EQ(n, names[0]);
  EXPECT_EQ(store.Get().username, names[0]);
}

TEST(Identity, Login) {
  ConfigStore store("/dev/null");
  store.Update([](AppConfig& c) {
    c.username = "temp1234";
    c.token = "old";
  });
  FakeService svc;
  Identity id(store, svc.sender());

  // An empty name or password is refused before anything is sent, which the check on the sent list
  // confirms.
  for (auto [u, p] : {std::pair{"", "pw"}, std::pair{"bob", ""}}) {
    auto got = id.Login(u, p);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.message(), "用户名和密码不能为空");
  }
  EXPECT_TRUE(svc.sent.empty());

  // The cases run in order against one store, so each expected token depends on the cases before
  // it: "t-new" from the first stays through the two replies without a usable token, the fourth
  // replaces it with "t2", and the refusal leaves that as it is.
  struct Case {
    const char* name;
    Result<std::string> reply;
    std::string token;    // the settings token afterwards
    const char* logLine;  // nullptr: the call fails
  } cases[] = {
      {"new account", std::string(R"({"is_new":true,"token":"t-new"})"), "t-new", "用户 bob 注册成功并已登录"},
      {"existing account without a token", std::string(R"({"is_new":false})"), "t-new", "用户 bob 登录成功"},
      {"token not a text", std::string(R"({"is_new":false,"token":7})"), "t-new", "用户 bob 登录成功"},
      {"is_new missing", std::string(R"({"token":"t2"})"), "t2", "用户 bob 登录成功"},
      {"service refuses", Error("密码错误"), "t2", nullptr},
  };
  for (auto& c : cases) {
    svc.answer = [&](const std::string&, const json&) { return c.reply; };
    // Taken before the call, so that the refused login can be compared with the complete settings
    // and not just the token.
    AppConfig before = store.Get();
    log::Capture cap;
    auto got = id.Login("bob", "secret");
    if (!c.logLine) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.message(), "密码错误");
      EXPECT_EQ(store.Get(), before) << c.name << ": nothing changes";
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_TRUE(got->isLoggedIn);
    EXPECT_EQ(got->username, "bob");
    EXPECT_TRUE(std::regex_match(got->loginTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    AppConfig after = store.Get();
    EXPECT_EQ(after.username, "bob");
    EXPECT_EQ(after.token, c.token) << c.name;
    EXPECT_TRUE(after.isLoggedIn);
    // The returned status and the stored settings must carry the same times, not two separate
    // readings of the clock.
    EXPECT_EQ(after.loginTime, got->loginTime);
    EXPECT_EQ(after.lastActivity, got->lastActivity);
    EXPECT_TRUE(cap.Has(log::Level::Info, c.logLine)) << c.name;
    EXPECT_TRUE(cap.Has(log::Level::Info, "用户登录成功: bob")) << c.name;
    EXPECT_EQ(svc.sent.back().second, json({{"username", "bob"}, {"password", "secret"}}));
  }
}

TEST(LoginRecord, FileFormat) {
  LoginStatus s{true, "a&b<c>\"é", "2026-01-02 03:04:05", "old"};
  auto enc = EncodeLoginRecord(s);
  ASSERT_TRUE(enc.ok());
  // The text is compared as a whole because field order and indentation are part of the format.
  // Parsing alone would not show a changed order, as a plain nlohmann json object sorts its keys.
  std::string want =
      "{\n"
      "  \"isLoggedIn\": true,\n"
      "  \"username\": \"a\\u0026b\\u003cc\\u003e\\\"é\",\n"
      "  \"loginTime\": \"2026-01-02 03:04:05\",\n"
      "  \"lastActivity\": \"old\"\n"
      "}";
  EXPECT_EQ(*enc, want);
  EXPECT_EQ(json::parse(*enc)["username"], "a&b<c>\"é");
}

TEST(LoginRecord, SaveWritesTheFileWithItsModes) {
  test::ScopedHome home;
  mode_t old = ::umask(022);
  LoginStatus s{true, "x&y", "t0", "stale"};
  Status st = SaveLoginStatus(s);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_NE(s.lastActivity, "stale") << "the caller's record is stamped too";
  std::string path = LoginStatusFilePath();
  EXPECT_EQ(path, home.path() + "/.vt/login_status.json");
  std::string text = ReadFile(path);
  EXPECT_EQ(text, *EncodeLoginRecord(s));
  EXPECT_NE(text.find("x\\u0026y"), std::string::npos);
  struct stat fst {
  }, dst{};
  ASSERT_EQ(::stat(path.c_str(), &fst), 0);
  ASSERT_EQ(::stat((home.path() + "/.vt").c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  // Nothing is left beside it.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(home.path() + "/.vt"))
    entries += e.path().filename() == "login_status.json" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(LoginRecord, SaveFailures) {
  test::ScopedHome home;
  // A plain file takes the place of the .vt directory, so creating the directory fails with a
  // system error whose text becomes part of the message.
  std::ofstream(home.path() + "/.vt") << "a file where the directory belongs";
  LoginStatus s;
  Status st = SaveLoginStatus(s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "创建目录失败: mkdir " + home.path() + "/.vt: not a directory");

  fs::remove(home.path() + "/.vt");
  // Now the directory exists, but the record's own path is a directory too, so the failure moves
  // on to the writing step and has another prefix.
  fs::create_directories(home.path() + "/.vt/login_status.json");
  st = SaveLoginStatus(s);
  ASSERT_FALSE(st.ok());
  // Only the start is compared, because the rest of the message is the system's own reason. rfind
  // with position 0 tests for a prefix.
  EXPECT_EQ(st.message().rfind("写入登录状态文件失败: ", 0), 0u) << st.message();
}

// Follows the record file and the settings through logout, check and update. The two may disagree:
// the file is what was last written, while the settings decide who is signed in.
TEST(LoginRecord, LogoutThenCheckAndUpdate) {
  test::ScopedHome home;
  ConfigStore store("/dev/null");
  store.Update([](AppConfig& c) {
    c.username = "carol";
    c.token = "tok";
    c.isLoggedIn = true;
  });
  FakeService svc;
  Identity id(store, svc.sender());
  // Logout is compared against this copy, so a change to any setting, the token included, would be
  // noticed.
  AppConfig before = store.Get();
  log::Capture cap;
  ASSERT_TRUE(id.Logout().ok());
  EXPECT_TRUE(cap.Has(log::Level::Info, "用户已登出"));
  json rec = json::parse(ReadFile(LoginStatusFilePath()));
  EXPECT_EQ(rec["isLoggedIn"], false);
  EXPECT_EQ(rec["username"], "");
  EXPECT_EQ(rec["loginTime"], "");
  EXPECT_NE(rec["lastActivity"], "");
  EXPECT_EQ(store.Get(), before) << "signing out leaves the settings alone";

  // Answered from the settings, which still name carol, and not from the record just written as
  // signed out.
  LoginStatus now = id.CheckLoginStatus();
  EXPECT_TRUE(now.isLoggedIn);
  EXPECT_EQ(now.username, "carol");
  EXPECT_EQ(json::parse(ReadFile(LoginStatusFilePath()))["isLoggedIn"], false) << "checking does not write";

  ASSERT_TRUE(id.UpdateLastActivity().ok());
  rec = json::parse(ReadFile(LoginStatusFilePath()));
  EXPECT_EQ(rec["isLoggedIn"], true);
  EXPECT_EQ(rec["username"], "carol");
  // No login time was set in the store, so both fields get the same stamp.
  EXPECT_EQ(rec["loginTime"], rec["lastActivity"]);
  EXPECT_TRUE(svc.sent.empty());

  // A failing write reaches the caller of Logout with its own prefix.
  fs::remove(LoginStatusFilePath());
  // A directory at the record's path makes the next write fail, even when the test runs as root
  // and file permissions would not stop it.
  fs::create_directories(LoginStatusFilePath());
  Status st = id.Logout();
  ASSERT_FALSE(st.ok());
  // Logout puts its own prefix before the one from saving, so the message shows both steps.
  EXPECT_EQ(st.message().rfind("保存登出状态失败: 写入登录状态文件失败: ", 0), 0u) << st.message();
}

TEST(Account, FromTheAccountDatabase) {
  auto a = LookupCurrentAccount();
  // The result points into storage that a later getpwuid call may overwrite, so the lookup under
  // test runs first and this entry is read straight after.
  passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) GTEST_SKIP() << "this account has no entry";
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->uid, std::to_string(::getuid()));
  EXPECT_EQ(a->gid, std::to_string(pw->pw_gid));
  EXPECT_EQ(a->username, pw->pw_name);
  EXPECT_EQ(a->homeDir, pw->pw_dir);
  std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
  // The first comma-separated part of the field is the full name: "Ann,Room 5" gives "Ann". With
  // no comma, find returns npos and the whole text is used.
  EXPECT_EQ(a->name, gecos.substr(0, gecos.find(',')));
}

TEST(Account, EnvironmentFallback) {
  // USERNAME holds the display name here, while USER holds the login name. GID is given as a null
  // value and must come out as an empty group id.
  test::ScopedEnv user("USER", "envuser"), uid("UID", "1234"), gid("GID", nullptr), name("USERNAME", "Env User"),
      home("HOME", "/home/env");
  // The lookup is passed in and finds nothing, which forces the fallback on machines where the
  // account database does have an entry.
  AccountInfo a = DescribeAccount([] { return std::optional<AccountInfo>(); });
  EXPECT_EQ(a, (AccountInfo{"envuser", "1234", "", "Env User", "/home/env"}));
}

}  // namespace
}  // namespace vt
