/*
 * Runs a server binary as a child process for tests and talks to it over HTTP. Start makes a run
 * directory, works out the back ends from the options or the environment, spawns the child and
 * learns its port from the line it prints; the requests then go to that port on loopback. Database
 * and bucket names are derived from the data directory, so a restart on the same directory meets
 * the same data. Stop ends the child and removes what Start created, and the destructor calls it
 * too. Failures come back as Status or Result values for the test to assert on.
 */
#include "tests/server/server_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "api/request_token.h"
#include "server/store/s3_object_store.h"
#include "server/store/sigv4.h"

// POSIX leaves this declaration to the program; Start copies the child's environment from it.
extern char** environ;

namespace vt::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Draws once per digit and keeps the low four bits: a draw of 43 gives 43 % 16 = 11, the digit
// 'b'.
std::string RandomHex(size_t n) {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kDigits[rd() % 16]);
  return s;
}

// A name for the data directory's database and bucket: the same directory gets the same ones
// when a test restarts its server on it.
std::string NameFor(const std::string& dataDir) {
  // Mixes in each byte by XOR and multiplication modulo 2^64. The result depends on nothing but
  // the path, so separate test processes agree on it.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : dataDir) h = (h ^ c) * 1099511628211ULL;
  char buf[24];
  // Padding with zeros fixes the length: a hash of 0xab gives "vt" and then "00000000000000ab".
  // Lowercase letters and digits alone fit both an unquoted SQL name and a bucket name.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string("vt") + buf;
}

// One request to a presigned URL of the test's S3 endpoint.
int PresignedRequest(const std::string& method, const std::string& url, const std::string& body) {
  const size_t hostStart = url.find("://") + 3;
  const size_t pathStart = url.find('/', hostStart);
  httplib::Client http(url.substr(0, pathStart));
  http.set_connection_timeout(5);
  auto r =
      method == "PUT" ? http.Put(url.substr(pathStart), body, "application/json") : http.Head(url.substr(pathStart));
  // 0 stands for no answer at all, which callers treat like any other unexpected status.
  return r ? r->status : 0;
}

// With VT_TEST_S3_UPLOAD_USER (the store's user of S3_UPLOAD_ACCESS_KEY) and
// VT_TEST_S3_OWNER_USER (that of S3_ACCESS_KEY), the bucket is made before the service starts
// and given the policy the README asks for: the upload credential may only put objects outside
// kept/, without an ACL.
Status PrepareUploadOnlyBucket(const std::string& objectStore) {
  const char* uploader = std::getenv("VT_TEST_S3_UPLOAD_USER");
  const char* owner = std::getenv("VT_TEST_S3_OWNER_USER");
  // Without both users there is no policy to write, and that counts as success: the bucket is left
  // alone.
  if (!uploader || !*uploader || !owner || !*owner) return {};
  auto where = server::ParseS3Location(objectStore);
  if (!where) return where.error();
  auto creds = server::S3ObjectStore::CredentialsFromEnvironment();
  if (!creds) return creds.error();
  // Read once, so every URL signed below is valid for the same 60 seconds.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Signs a request on the bucket itself, with its name in the path. The method is part of the
  // signature, so a URL made for HEAD can't be used for PUT.
  auto presign = [&](const std::string& method, std::map<std::string, std::string> query) {
    server::sigv4::PresignRequest req;
    req.method = method;
    req.scheme = where->scheme;
    req.host = where->host;
    req.path = "/" + where->bucket;
    req.region = where->region;
    req.now = now;
    req.expiresIn = 60;
    req.query = std::move(query);
    return server::sigv4::Presign(req, *creds).url;
  };
  // On a restart with the same data directory the bucket is already there. Any other outcome, even
  // no answer, leads to the attempt to create it, which then reports the error.
  if (PresignedRequest("HEAD", presign("HEAD", {}), "") != 200) {
    const int made = PresignedRequest("PUT", presign("PUT", {}), "");
    // 409 means the name is already taken, as when the bucket appeared after the HEAD request.
    if (made != 200 && made != 409) return Error("creating the test bucket answered HTTP " + std::to_string(made));
  }
  const std::string bucket = "arn:aws:s3:::" + where->bucket;
  const json up = {{"AWS", {std::string("arn:aws:iam:::user/") + uploader}}};
  // In S3 policies an explicit Deny beats any Allow. The uploader may therefore put objects
  // anywhere, minus kept/ and minus requests that carry an ACL header; the pattern "?*" matches
  // any value of at least one character.
  const json policy = {
      {"Version", "2012-10-17"},
      {"Statement",
       {{{"Effect", "Allow"},
         {"Principal", {{"AWS", {std::string("arn:aws:iam:::user/") + owner}}}},
         {"Action", {"s3:*"}},
         {"Resource", {bucket, bucket + "/*"}}},
        {{"Effect", "Allow"}, {"Principal", up}, {"Action", {"s3:PutObject"}}, {"Resource", {bucket + "/*"}}},
        {{"Effect", "Deny"},
         {"Principal", up},
         {"Action", {"s3:GetObject", "s3:GetObjectAcl", "s3:PutObjectAcl", "s3:DeleteObject", "s3:ListBucket"}},
         {"Resource", {bucket, bucket + "/*"}}},
        {{"Effect", "Deny"}, {"Principal", up}, {"Action", {"s3:PutObject"}}, {"Resource", {bucket + "/kept/*"}}},
        {{"Effect", "Deny"},
         {"Principal", up},
         {"Action", {"s3:PutObject"}},
         {"Resource", {bucket + "/*"}},
         {"Condition", {{"StringLike", {{"s3:x-amz-acl", "?*"}}}}}}}}};
  // The "policy" query turns a PUT on the bucket into setting its policy. It has to be signed
  // along with the rest.
  const int set = PresignedRequest("PUT", presign("PUT", {{"policy", ""}}), policy.dump());
  if (set != 200 && set != 204) return Error("setting the test bucket's policy answered HTTP " + std::to_string(set));
  return {};
}

}  // namespace

// Makes the database if need be, but only names the bucket. With neither variable set both strings
// stay empty, and Start then passes no back-end flags unless its options name them.
Result<TestBackends> BackendsFromEnvironment(const std::string& dataDir) {
  TestBackends b;
  const char* pg = std::getenv("VT_TEST_PG_URL");
  if (pg && *pg) {
    std::string url = pg;
    const std::string name = NameFor(dataDir);
    // Made with psql; an existing one (a restart on the same directory) is kept.
    std::string cmd = "psql -q -X -v ON_ERROR_STOP=0 '" + url + "' -c 'CREATE DATABASE " + name + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    auto slash = url.rfind('/');
    if (slash == std::string::npos || slash < url.find("://") + 3) return Error("VT_TEST_PG_URL needs a database path");
    b.db = url.substr(0, slash + 1) + name;
  }
  const char* s3 = std::getenv("VT_TEST_S3_ENDPOINT");
  if (s3 && *s3) b.objectStore = "s3://" + NameFor(dataDir) + "?endpoint=" + s3;
  return b;
}

ReferenceServer::~ReferenceServer() { Stop(); }

// Any failure is returned as an error. One that comes after the run directory was made leaves
// runDir_ set, so Stop or the destructor still clears it away.
Status ReferenceServer::Start(const ReferenceServerOptions& o) {
  if (pid_ > 0) return Error("server already running");
  char tmpl[] = "/tmp/vt-server-test-XXXXXX";
  if (!::mkdtemp(tmpl)) return Error("mkdtemp failed");
  runDir_ = tmpl;
  // Remembered for Stop, which deletes only a data directory made here; a caller's own directory
  // survives for a restart.
  ownsDataDir_ = o.dataDir.empty();
  dataDir_ = ownsDataDir_ ? runDir_ + "/data" : o.dataDir;
  logPath_ = runDir_ + "/server.log";
  adminToken_ = RandomHex(32);

  // With port 0 the system picks the port, which is why it has to be read from the child's output
  // below.
  std::vector<std::string> args = {VT_SERVER_BINARY,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(o.port),
                                   "--data",
                                   dataDir_,
                                   "--admin",
                                   "--pbkdf2-iterations",
                                   std::to_string(o.pbkdf2Iterations)};
  // An empty value adds no flag, which leaves the server's own default in force.
  auto add = [&](const char* flag, const std::string& v) {
    if (!v.empty()) {
      args.push_back(flag);
      args.push_back(v);
    }
  };
  if (o.shardSizeMiB > 0) add("--shard-size", std::to_string(o.shardSizeMiB));
  if (o.newAccountsPerHour > 0) add("--new-accounts-per-hour", std::to_string(o.newAccountsPerHour));
  add("--upload-form", o.uploadForm);
  add("--task-lifetime", o.taskLifetime);
  add("--cleanup-interval", o.cleanupInterval);
  add("--latest-version", o.latestVersion);
  add("--need-update", o.needUpdate);
  add("--file-url", o.fileUrl);
  add("--release-notes", o.releaseNotes);
  {
    auto env = BackendsFromEnvironment(dataDir_);
    if (!env) return env.error();
    // A back end named in the options wins over the environment's.
    add("--db", o.db.empty() ? env->db : o.db);
    const std::string objectStore = o.objectStore.empty() ? env->objectStore : o.objectStore;
    add("--object-store", objectStore);
    if (!objectStore.empty()) {
      if (auto st = PrepareUploadOnlyBucket(objectStore); !st) return st;
    }
  }
  for (const auto& a : o.extraArgs) args.push_back(a);

  int out[2];
  // Close-on-exec keeps the two pipe descriptors out of the child; the copy that dup2 puts on
  // stdout stays open. Another child inheriting the write end would hide the end of output when
  // this server dies.
  if (::pipe2(out, O_CLOEXEC) != 0) return Error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // The admin token goes through the environment rather than the command line.
  std::vector<std::string> env;
  // Drops an inherited token so that the child finds one entry only, the one added after the loop.
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("VANTOR_ADMIN_TOKEN=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("VANTOR_ADMIN_TOKEN=" + adminToken_);
  // These arrays point into the strings of args and env, so neither vector may change until
  // posix_spawn returns. Both must end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, VT_SERVER_BINARY, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    return Error(std::string("cannot start ") + VT_SERVER_BINARY + ": " + std::strerror(rc));
  }
  // Set before the waits below, so that Stop can end the child if one of them fails.
  pid_ = pid;

  // The server prints "listening on http://127.0.0.1:<port>" once it has bound its port.
  std::string line;
  // One deadline for both waits: time spent on the port line is taken from the wait for GET /.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted call goes back to the loop condition, so the deadline is checked
    // at least about every 200 ms.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero means the child has closed its stdout, usually by exiting. It can be seen only because
    // the parent closed its own write end after the spawn.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "listening on ";
  auto at = line.find(prefix);
  if (at == std::string::npos) {
    Stop();
    return Error("server did not start: " + LogText());
  }
  // Takes the rest of the line as the URL. For one ending in ":41233" the port is what follows the
  // last colon, since "http:" has a colon too.
  baseUrl_ = line.substr(at + prefix.size());
  baseUrl_ = baseUrl_.substr(0, baseUrl_.find('\n'));
  port_ = std::atoi(baseUrl_.substr(baseUrl_.rfind(':') + 1).c_str());

  httplib::Client probe("127.0.0.1", port_);
  probe.set_connection_timeout(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any HTTP answer will do, whatever its status; only a failed connection or request is tried
    // again.
    if (auto r = probe.Get("/")) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return Error("server did not answer GET /");
}

// Ends the process and clears the directory as two separate steps, so files are removed even if no
// child was ever spawned. With pid_ reset and runDir_ emptied, a second call does nothing and
// returns -1.
int ReferenceServer::Stop(int signal) {
  int result = -1;
  if (pid_ > 0) {
    ::kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
      // WNOHANG returns at once while the child still runs, which lets the loop watch its
      // deadline.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0) {
        // The child can't be waited for, so there is no exit status; the negative value keeps
        // result at -1.
        status = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only a normal exit has a code: exit(3) gives 3, while death by a signal leaves -1.
    if (status >= 0 && WIFEXITED(status)) result = WEXITSTATUS(status);
    pid_ = -1;
  }
  if (!runDir_.empty()) {
    std::error_code ec;
    // The order matters: fs::remove deletes a directory only when it is empty, so the data and the
    // log go before runDir_. Errors land in ec and are ignored.
    if (ownsDataDir_) fs::remove_all(dataDir_, ec);
    fs::remove(logPath_, ec);
    fs::remove(runDir_, ec);
    runDir_.clear();
  }
  return result;
}

// Opens the file anew on each call, so it includes what the child has appended since the last one.
std::string ReferenceServer::LogText() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReferenceServer::LogOnceItHolds(const std::vector<std::string>& needles,
                                            std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::string log = LogText();
    bool all = true;
    // The needles may appear in any order, and an empty list is satisfied at once.
    for (const auto& n : needles) all = all && log.find(n) != std::string::npos;
    // Checked after reading, so the log is read at least once even when `within` is zero.
    if (all || std::chrono::steady_clock::now() >= deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status ReferenceServer::SetFaults(const json& faults) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/admin/faults", {{"X-Vt-Admin-Token", adminToken_}}, faults.dump(), "application/json");
  // No answer and a refusal are reported apart; a refusal carries the server's status and body.
  if (!r) return Error("admin request failed: " + httplib::to_string(r.error()));
  if (r->status != 200) return Error("admin request refused: " + std::to_string(r->status) + " " + r->body);
  return {};
}

Result<json> ReferenceServer::Faults() {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/admin/faults", {{"X-Vt-Admin-Token", adminToken_}});
  if (!r) return Error("admin request failed: " + httplib::to_string(r.error()));
  // Parsing without exceptions: bad JSON gives a discarded value, which is turned into an error
  // next.
  json j = json::parse(r->body, nullptr, false);
  if (r->status != 200 || j.is_discarded()) return Error("admin request refused: " + r->body);
  return j;
}

// An error means that no JSON came back. A refusal by the service is still a successful Result, so
// callers have to look at the envelope's "code".
Result<json> ReferenceServer::Call(const std::string& action, const json& data, const std::string& username,
                                   const std::string& token) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(120);
  httplib::Headers h = {
      {"vt-source", "gui"}, {"vt-version", "1.0.0"}, {"vt-username", username}, {"vt-sign", vt::api::NewToken()}};
  // Register passes an empty token, since a login has none yet; the header is then left out.
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  // `data` travels as text inside the JSON: {"id": 5} is sent as "data": "{\"id\":5}".
  json body = {{"actions", action}, {"data", data.dump()}};
  auto r = c.Post("/api/task/gui", h, body.dump(), "application/json");
  if (!r) return Error("request failed: " + httplib::to_string(r.error()));
  json reply = json::parse(r->body, nullptr, false);
  if (reply.is_discarded()) return Error("reply is not JSON: " + r->body);
  return reply;
}

Result<std::string> ReferenceServer::Register(const std::string& username, const std::string& password) {
  auto r = Call("login", {{"username", username}, {"password", password}}, username, "");
  if (!r) return r.error();
  if ((*r)["code"] != 0) return Error("login refused: " + r->dump());
  // The reply's "data" is JSON text as well and needs a second parse. If that fails, the discarded
  // value is not an object, so the check below catches it.
  json data = json::parse((*r)["data"].get<std::string>(), nullptr, false);
  if (!data.is_object() || !data.contains("token") || !data["token"].is_string()) {
    return Error("login reply without token: " + r->dump());
  }
  return data["token"].get<std::string>();
}

}  // namespace vt::test
