// Who the client is towards the service: the configured user name (a temporary one registered on
// first use), sign-in with a name and password, and the description of this machine's account.
// The service is reached through an injected sender (the request envelope lives above this layer).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/app_config.h"
#include "config/login_status.h"
#include "utils/result.h"

namespace vt {

// Sends one action with its JSON payload; yields the result text or the envelope's error.
using ActionSender = std::function<Result<std::string>(const std::string& action, const std::string& data)>;
// Fills `n` bytes from a cryptographic random source.
using RandomSource = std::function<Status(unsigned char* out, std::size_t n)>;

// The operating system's cryptographic random source (getrandom).
Status OsRandom(unsigned char* out, std::size_t n);

// 8 characters of "_-0-9a-zA-Z", each chosen by the low 6 bits of one random byte.
Result<std::string> NewTemporaryUsername(const RandomSource& random);
// A random version-4 UUID, lower-case 8-4-4-4-12 (the fallback when the random source fails).
std::string NewUuidV4();
// The password of a temporary user: 32 random bytes as hex (two UUIDs when the source fails).
std::string NewTemporarySecret(const RandomSource& random);
// Where the temporary user's secret is kept: beside the settings file (which holds its token),
// or "" when the settings do not live in a regular file.
std::string TemporarySecretPath(const std::string& settingsPath);

class Identity {
 public:
  Identity(ConfigStore& config, ActionSender send, RandomSource random = OsRandom);

  // The configured user name; when there is none, registers a temporary user with the service
  // at most once, concurrent callers waiting for it: "login" with a random secret as password,
  // kept (0600) beside the settings file, never the name, which travels in every request. A
  // failed registration keeps the name locally (logged at warn level).
  std::string GetUsername();

  // Signs in (or creates the account). Empty arguments: "用户名和密码不能为空", nothing sent.
  // Success stores the name, the token when one is issued, and the sign-in times in the
  // settings (in memory; the file is written at the next save).
  Result<LoginStatus> Login(const std::string& username, const std::string& password);

  // Always signed in: the user name (settled as above) with the current time twice.
  LoginStatus CheckLoginStatus();
  // Writes CheckLoginStatus to the login record.
  Status UpdateLastActivity();
  // Writes a signed-out record; settings and service are left alone. Logs "用户已登出".
  Status Logout();

  // Whether this process made the temporary user name (a first start), and whether the service
  // took its registration. The page greets such an account as new, not "back".
  bool MadeThisRun() const { return madeThisRun_.load(); }
  bool MadeAndRegistered() const { return madeAndRegistered_.load(); }
  // A temporary user made by this start whose registration the service never took is registered
  // now (once the service answers, e.g. after it was started); nothing to do otherwise.
  Status RegisterAgain();

 private:
  ConfigStore& config_;
  ActionSender send_;
  RandomSource random_;
  std::mutex mu_;  // registration and storing a sign-in
  std::atomic<bool> madeThisRun_{false};
  std::atomic<bool> madeAndRegistered_{false};
  // A registration still to be made (under mu_): the temporary name and its secret.
  std::string pendingName_;
  std::string pendingSecret_;
};

// The current account as the operating system describes it.
struct AccountInfo {
  std::string name;  // display name (GECOS up to the first comma)
  std::string uid;
  std::string gid;
  std::string username;
  std::string homeDir;
  bool operator==(const AccountInfo&) const = default;
};

// getpwuid_r for the real user id; nullopt when the account database has no entry.
std::optional<AccountInfo> LookupCurrentAccount();
// The lookup, or when it fails the environment: USER, UID, GID, USERNAME, HOME (unset → "").
AccountInfo DescribeAccount(const std::function<std::optional<AccountInfo>()>& lookup = LookupCurrentAccount);

}  // namespace vt
