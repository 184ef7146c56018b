// Accounts (sign-in creates a new user), the caller's authentication, and the update check.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "server/actions/payload.h"
#include "server/actions/service.h"
#include "server/actions/service_util.h"
#include "server/common/crypto.h"

namespace vt::server {

using nlohmann::json;

namespace {

constexpr size_t kMaxTokensPerUser = 16;

bool IsValidUsername(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Dotted versions compared part by part, numerically where both parts are numbers.
bool VersionLess(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '.') {
        parts.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return parts;
  };
  auto pa = split(a), pb = split(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::string x = i < pa.size() ? pa[i] : "0";
    std::string y = i < pb.size() ? pb[i] : "0";
    bool nx = !x.empty() && std::all_of(x.begin(), x.end(), ::isdigit);
    bool ny = !y.empty() && std::all_of(y.begin(), y.end(), ::isdigit);
    if (nx && ny) {
      x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size();
    }
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace

Result<int64_t> Service::AdmitTo(CodeGuard& local, SharedCodeGuard* shared, int64_t userId,
                                 const std::string& address) {
  if (shared) {
    std::lock_guard lock(mu_);
    return shared->Admit(userId, address);
  }
  return local.Admit(userId, address,
                     std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

Status Service::MissAt(CodeGuard& local, SharedCodeGuard* shared, int64_t userId, const std::string& address) {
  if (shared) {
    std::lock_guard lock(mu_);
    return shared->Miss(userId, address);
  }
  local.Miss(userId, address,
             std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  return {};
}

ApiReply Service::Login(const json& data, const std::string& address) {
  Fields f(data, "login");
  std::string name = f.Text("username");
  std::string password = f.Text("password");
  if (!f.ok()) return Bad(f.error());
  if (!IsValidUsername(name)) return Bad("the user name must be 1 to 64 characters without control characters");
  if (password.empty() || password.size() > 1024) return Bad("the password must be 1 to 1024 bytes");

  struct UserRow {
    int64_t id;
    std::string salt, hash;
    int iterations;
  };
  auto lookup = [&]() -> Result<std::optional<UserRow>> {
    std::lock_guard lock(mu_);
    auto st = db_.Prepare("SELECT id, salt, hash, iterations FROM users WHERE name = ?");
    if (!st) return st.error();
    st->Bind(name);
    if (!st->Step()) {
      if (!st->error().empty()) return Error(st->error());
      return std::optional<UserRow>{};
    }
    return std::optional<UserRow>(UserRow{st->Int(0), st->Blob(1), st->Blob(2), static_cast<int>(st->Int(3))});
  };

  // The cheap limits come before the slow hash: failed sign-ins per account and per address,
  // new accounts per address.
  auto admitted = [&](CodeGuard& local, SharedCodeGuard* shared, int64_t userId) -> std::optional<ApiReply> {
    auto wait = AdmitTo(local, shared, userId, address);
    if (!wait) return Internal(wait.message());
    if (*wait > 0) return Fail(kCodeTooMany, "请求过于频繁，请稍后再试（" + std::to_string(*wait) + " 秒后）");
    return std::nullopt;
  };
  auto row = lookup();
  if (!row) return Internal(row.message());
  bool isNew = false;
  int64_t userId = 0;
  if (!*row) {
    // The name travels in every request header and log line: it is no password for a new
    // account (accounts made that way before keep signing in).
    if (password == name) return Bad("密码不能与用户名相同");
    if (auto refused = admitted(registrationGuard_, sharedRegistrationGuard_.get(), 0)) return *refused;
    // The slow hash runs outside the lock; a concurrent registration of the same name is
    // caught by the UNIQUE constraint and then treated as a sign-in.
    auto salt = RandomBytes(16);
    if (!salt) return Internal(salt.message());
    auto hash = Pbkdf2(password, *salt, opt_.pbkdf2Iterations);
    if (!hash) return Internal(hash.message());
    std::lock_guard lock(mu_);
    auto ins = db_.Prepare(
        "INSERT INTO users(name, salt, hash, iterations, created_at) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(name) DO NOTHING");
    if (!ins) return Internal(ins.message());
    ins->Bind(name, BlobArg{*salt}, BlobArg{*hash}, opt_.pbkdf2Iterations, Now());
    if (auto s = ins->Run(); !s) return Internal(s.message());
    if (db_.Changes() == 1) {
      isNew = true;
      userId = db_.LastInsertId();
    }
  }
  if (!isNew) {
    if (!*row) {
      row = lookup();
      if (!row || !*row) return Internal("user lookup failed");
    }
    const UserRow& u = **row;
    if (auto refused = admitted(signInGuard_, sharedSignInGuard_.get(), u.id)) return *refused;
    auto hash = Pbkdf2(password, u.salt, u.iterations);
    if (!hash) return Internal(hash.message());
    if (!ConstantTimeEqual(*hash, u.hash)) {
      if (auto s = MissAt(signInGuard_, sharedSignInGuard_.get(), u.id, address); !s) return Internal(s.message());
      return Fail(kCodeForbidden, "用户名或密码错误");
    }
    userId = u.id;
  }

  auto raw = RandomBytes(32);
  if (!raw) return Internal(raw.message());
  std::string token = HexEncode(*raw);
  {
    std::lock_guard lock(mu_);
    // The new token and the pruning of old ones are one write.
    Txn txn(db_);
    if (auto s = txn.Begin(); !s) return Internal(s.message());
    auto ins = db_.Prepare("INSERT INTO tokens(user_id, digest, created_at) VALUES(?, ?, ?)");
    if (!ins) return Internal(ins.message());
    std::string digest = Sha256(token);
    ins->Bind(userId, BlobArg{digest}, Now());
    if (auto s = ins->Run(); !s) return Internal(s.message());
    // Each sign-in issues a token; only the newest few stay valid.
    auto prune = db_.Prepare(
        "DELETE FROM tokens WHERE user_id = ? AND id NOT IN "
        "(SELECT id FROM tokens WHERE user_id = ? ORDER BY id DESC LIMIT ?)");
    if (!prune) return Internal(prune.message());
    prune->Bind(userId, userId, static_cast<int64_t>(kMaxTokensPerUser));
    if (auto s = prune->Run(); !s) return Internal(s.message());
    if (auto s = txn.Commit(); !s) return Internal(s.message());
  }
  // Tokens the sign-in pruned are no longer taken here (other processes drop theirs within
  // the cache's few seconds).
  tokens_.Forget(name);
  ojson out;
  out["is_new"] = isNew;
  out["token"] = token;
  ApiReply r = Ok(out);
  r.username = name;
  return r;
}

Result<Service::Caller> Service::Authenticate(const ApiHeaders& h, std::string* fault) {
  std::string auth = Trim(h.authorization);
  if (auth.size() < 7 || Lower(auth.substr(0, 7)) != "bearer ") return Error("未授权: 缺少访问令牌");
  std::string token = Trim(auth.substr(7));
  if (token.empty() || token.size() > 512) return Error("未授权: 缺少访问令牌");
  if (h.username.empty()) return Error("未授权: 缺少用户名");
  const std::string digest = Sha256(token);
  const auto checkedAt = TokenCache::Clock::now();
  if (auto id = tokens_.Find(h.username, digest, checkedAt)) return Caller{*id, h.username, h.remoteAddr};

  std::lock_guard lock(mu_);
  // A lookup that fails is the service's fault, not the caller's: it must not read as a bad
  // token (clients sign in again on 401).
  auto failed = [&](const std::string& detail) -> Result<Caller> {
    if (fault) *fault = detail;
    return Error("database: " + detail);
  };
  auto st = db_.Prepare("SELECT u.id, t.digest FROM users u JOIN tokens t ON t.user_id = u.id WHERE u.name = ?");
  if (!st) return failed(st.message());
  st->Bind(h.username);
  int64_t userId = 0;
  bool match = false;
  while (st->Step()) {
    // Every stored token is compared, in constant time, whatever the earlier ones gave.
    if (ConstantTimeEqual(digest, st->Blob(1))) {
      match = true;
      userId = st->Int(0);
    }
  }
  if (!st->error().empty()) return failed(st->error());
  if (!match) return Error("未授权: 令牌无效");
  tokens_.Remember(h.username, digest, userId, checkedAt);
  return Caller{userId, h.username, h.remoteAddr};
}

ApiReply Service::SelfUpdate(const json& data) {
  Fields f(data, "self_update");
  f.Text("name");
  f.Text("os_name");
  f.Text("arch");
  std::string version = f.Text("version");
  if (!f.ok()) return Bad(f.error());
  bool need = false;
  if (faults_.NeedUpdate() || opt_.needUpdate == "true")
    need = true;
  else if (opt_.needUpdate == "auto")
    need = VersionLess(version, opt_.latestVersion);
  ojson out;
  out["need_update"] = need;
  out["version"] = opt_.latestVersion;
  out["file_url"] = opt_.fileUrl;
  out["checksum"] = opt_.checksum;
  out["file_size"] = opt_.fileSize;
  out["release_notes"] = opt_.releaseNotes;
  return Ok(out);
}
}  // namespace vt::server
