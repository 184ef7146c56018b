/*
 * Settles which user name the client acts under and signs it in through the injected sender.
 * GetUsername returns the configured name or makes a temporary name and secret, saves the secret
 * and sends "login"; a failed send leaves the pair pending for RegisterAgain. Names and tokens go
 * into the ConfigStore in memory, while UpdateLastActivity and Logout write the separate login
 * record. mu_ is taken before the store's own lock and held across a temporary registration's
 * send, so the sender must not call back into code that takes mu_.
 */
#include "config/identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "utils/fd.h"
#include "utils/timefmt.h"

namespace vt {

using nlohmann::json;

namespace {

// Must stay exactly 64 characters long: NewTemporaryUsername indexes it with `b & 63`, and each
// character then answers to 4 of the 256 byte values. Byte 75 gives index 11, which is '9'.
constexpr std::string_view kUsernameAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The replace handler turns invalid UTF-8, which a typed name may hold, into U+FFFD; the default
// handler would throw from dump.
std::string Compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The result of "login" as an object; anything else is logged and treated as an empty result.
json DecodeResult(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The parser counts bytes from 1 and reports size + 1 when the text ends too early: the 4
    // bytes `{"a"` fail at byte 5, which is logged as an unexpected end.
    log::Error(text.empty() || e.byte > text.size()
                   ? "FromJsonString failed: unexpected end of JSON input"
                   : "FromJsonString failed: invalid JSON at byte " + std::to_string(e.byte));
  }
  // With an empty object callers find no token and no is_new, so an unreadable reply still counts
  // as a successful login.
  return json::object();
}

// nullopt makes callers keep the token already stored; an empty string counts as issued and
// replaces it.
std::optional<std::string> IssuedToken(const json& result) {
  if (result.is_object() && result.contains("token") && result["token"].is_string())
    return result["token"].get<std::string>();
  return std::nullopt;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Constructing a std::string from the null that getenv returns for an unset variable would be
  // undefined.
  return v ? v : "";
}

}  // namespace

Status OsRandom(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until the buffer is full.
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return Status::Ok();
}

Result<std::string> NewTemporaryUsername(const RandomSource& random) {
  unsigned char bytes[8];
  if (Status st = random(bytes, sizeof bytes); !st.ok()) return st.error();
  std::string name;
  for (unsigned char b : bytes) name.push_back(kUsernameAlphabet[b & 63]);
  return name;
}

std::string NewTemporarySecret(const RandomSource& random) {
  unsigned char b[32];
  if (!random(b, sizeof b).ok()) {
    // Each UUID has 32 hex digits once its hyphens are gone, so the fallback is 64 characters
    // long, like the hex of 32 bytes.
    std::string fallback = NewUuidV4() + NewUuidV4();
    fallback.erase(std::remove(fallback.begin(), fallback.end(), '-'), fallback.end());
    return fallback;
  }
  std::string out;
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

std::string TemporarySecretPath(const std::string& settingsPath) {
  struct stat sb {};
  // A settings file that does not exist yet is accepted, since stat fails for it; only an empty
  // path or an existing non-regular file such as /dev/null gives "".
  if (settingsPath.empty() || (::stat(settingsPath.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode))) return {};
  const auto slash = settingsPath.rfind('/');
  // "/a/s.json" gives "/a/temporary_secret", "s.json" gives "./temporary_secret", and "/s.json"
  // gives "/temporary_secret".
  return (slash == std::string::npos ? std::string(".") : settingsPath.substr(0, slash)) + "/temporary_secret";
}

std::string NewUuidV4() {
  unsigned char b[16];
  if (!OsRandom(b, sizeof b).ok()) {
    // The cryptographic source already failed once; a seeded generator still gives a usable name.
    std::random_device rd;
    // Clock and process id are mixed in so that runs still differ where random_device repeats its
    // values.
    std::mt19937_64 gen(rd() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        static_cast<uint64_t>(::getpid()));
    for (auto& x : b) x = static_cast<unsigned char>(gen());
  }
  // The high four bits become version 4 and the top two bits of byte 8 become the variant 10: 0xc7
  // turns into 0x47, and 0xff in byte 8 into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// The store is held by reference and must outlive this object.
Identity::Identity(ConfigStore& config, ActionSender send, RandomSource random)
    : config_(config), send_(std::move(send)), random_(std::move(random)) {}

std::string Identity::GetUsername() {
  // Read once without mu_, so callers with a configured name never wait for a registration, and
  // again under mu_, so only the first of several waiting callers registers.
  auto configured = [&] { return config_.Read([](const AppConfig& c) { return c.username; }); };
  if (std::string name = configured(); !name.empty()) return name;

  std::lock_guard<std::mutex> lock(mu_);
  if (std::string name = configured(); !name.empty()) return name;  // registered meanwhile

  std::string name;
  auto generated = NewTemporaryUsername(random_);
  if (generated.ok()) {
    name = *generated;
  } else {
    log::Error("生成用户名失败: " + generated.message());
    name = NewUuidV4();
  }

  // Saved before the login is sent, so the secret is already on disk if the process ends while the
  // service is creating the account. A failed save is only logged and registration goes on.
  const std::string secret = NewTemporarySecret(random_);
  if (const std::string path = TemporarySecretPath(config_.path()); !path.empty()) {
    // Readable by its owner only, and synced: a lost secret loses the temporary account.
    if (auto w = WriteFileAtomic(path, secret, 0600); !w) log::Warn("保存临时用户密钥失败: " + w.message());
  }
  // Set whatever the service answers; RegisterAgain relies on it to tell a name made by this
  // process from a configured one.
  madeThisRun_ = true;
  auto got = send_("login", Compact(json{{"username", name}, {"password", secret}}));
  if (!got.ok()) {
    log::Warn("自动登录失败: " + got.message() + "，将使用临时用户名");
    // Once the name is stored, later GetUsername calls return it at the first check and do not
    // retry; the pending pair lets RegisterAgain do so.
    config_.Update([&](AppConfig& c) { c.username = name; });
    pendingName_ = name;
    pendingSecret_ = secret;
    return name;
  }
  auto token = IssuedToken(DecodeResult(*got));
  // Name and token change in one Update, so no reader sees the new name with the old token.
  config_.Update([&](AppConfig& c) {
    c.username = name;
    if (token) c.token = *token;
  });
  madeAndRegistered_ = true;
  log::Info("用户 " + name + " 注册成功并已登录");
  return name;
}

Status Identity::RegisterAgain() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!madeThisRun_ || madeAndRegistered_ || pendingSecret_.empty()) return Status::Ok();
  const std::string name = pendingName_;
  // Signed in as someone else meanwhile: that account is the one in use.
  if (config_.Read([](const AppConfig& c) { return c.username; }) != name) return Status::Ok();
  // The same name and secret are sent again, and a failure returns before the pending secret is
  // cleared, so the call can be repeated.
  auto got = send_("login", Compact(json{{"username", name}, {"password", pendingSecret_}}));
  if (!got.ok()) return got.error();
  auto token = IssuedToken(DecodeResult(*got));
  // Login stores its result under mu_, so a sign-in finishing during this send waits and its token
  // is not overwritten here.
  config_.Update([&](AppConfig& c) {
    if (token) c.token = *token;
  });
  pendingSecret_.clear();
  madeAndRegistered_ = true;
  log::Info("用户 " + name + " 注册成功并已登录");
  return Status::Ok();
}

Result<LoginStatus> Identity::Login(const std::string& username, const std::string& password) {
  if (username.empty() || password.empty()) return Error("用户名和密码不能为空");
  // Sent without mu_, so a sign-in does not wait for a registration until it has a result to
  // store.
  auto got = send_("login", Compact(json{{"username", username}, {"password", password}}));
  if (!got.ok()) return got.error();

  json result = DecodeResult(*got);
  // The service always says whether it created the account; a reply without it counts as a
  // sign-in to an existing one.
  bool isNew =
      result.is_object() && result.contains("is_new") && result["is_new"].is_boolean() && result["is_new"].get<bool>();
  log::Info(isNew ? "用户 " + username + " 注册成功并已登录" : "用户 " + username + " 登录成功");

  auto token = IssuedToken(result);
  LoginStatus status{true, username, NowLocalYmdHms(), NowLocalYmdHms()};
  {
    // Under the registration lock, so a temporary registration still under way cannot overwrite
    // this sign-in when it finishes.
    std::lock_guard<std::mutex> lock(mu_);
    config_.Update([&](AppConfig& c) {
      c.username = username;
      if (token) c.token = *token;
      c.loginTime = status.loginTime;
      c.lastActivity = status.lastActivity;
      c.isLoggedIn = true;
    });
  }
  log::Info("用户登录成功: " + username);
  return status;
}

LoginStatus Identity::CheckLoginStatus() {
  // May register a temporary user first, and so wait for the service.
  std::string name = GetUsername();
  return LoginStatus{true, name, NowLocalYmdHms(), NowLocalYmdHms()};
}

Status Identity::UpdateLastActivity() {
  LoginStatus status = CheckLoginStatus();
  return SaveLoginStatus(status);
}

Status Identity::Logout() {
  // A named variable is needed because SaveLoginStatus takes a reference and stamps lastActivity
  // itself.
  LoginStatus status{false, "", "", NowLocalYmdHms()};
  if (Status st = SaveLoginStatus(status); !st.ok()) return st.error().WithLead("保存登出状态失败: ");
  log::Info("用户已登出");
  return Status::Ok();
}

std::optional<AccountInfo> LookupCurrentAccount() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest; 16384 is then the starting size.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer is too small. It doubles until it reaches 1 MiB; ERANGE at that size
    // ends the lookup with nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry is reported as rc 0 with a null `found`, so both need checking.
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  AccountInfo a;
  // The strings in pw point into buf, so they are copied out before it goes away.
  a.name = pw.pw_gecos ? pw.pw_gecos : "";
  if (auto comma = a.name.find(','); comma != std::string::npos) a.name.resize(comma);
  a.uid = std::to_string(pw.pw_uid);
  a.gid = std::to_string(pw.pw_gid);
  a.username = pw.pw_name ? pw.pw_name : "";
  a.homeDir = pw.pw_dir ? pw.pw_dir : "";
  return a;
}

AccountInfo DescribeAccount(const std::function<std::optional<AccountInfo>()>& lookup) {
  if (auto a = lookup()) return *a;
  // The values are matched to fields by position: USER fills the display name and USERNAME the
  // username. All fields are strings, so reordering AccountInfo would shift them without a compile
  // error.
  return AccountInfo{Env("USER"), Env("UID"), Env("GID"), Env("USERNAME"), Env("HOME")};
}

}  // namespace vt
