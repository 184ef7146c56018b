/*
 * Answers the service's API: accounts, upload tasks, their files, and the objects that hold the
 * bytes. HandleEnvelope checks a request, authenticates the caller and passes the data to a
 * handler through Dispatch. An upload goes from PrepareUpload through PrepareUploadTaskFile and
 * PrepareUploadFileObjects to CheckUpload and CommitObject, and is closed by TaskFileCompleted and
 * TaskCompleted. A download needs a URL signed by DownloadFileObject and tested by CheckDownload.
 * The database is used under mu_, which helpers such as TaskJson and ObjectStoredLocked expect to
 * be held already. Rows in shard_refs and pending_refs keep objects alive, and
 * CollectGarbageLocked removes the others.
 */
#include "server/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "api/request_token.h"
#include "server/crypto.h"
#include "server/payload.h"
#include "transfer/records.h"
#include "utils/md5.h"
#include "utils/timefmt.h"

namespace vt::server {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The options give sizes in MiB while the database holds bytes. Being 64-bit, this factor keeps
// their products from being worked out in int.
constexpr int64_t kMiB = 1024 * 1024;
// A seventeenth sign-in makes Login drop the user's oldest token, so the client that holds it has
// to sign in again.
constexpr size_t kMaxTokensPerUser = 16;
constexpr int64_t kMaxPageLimit = 1000;
constexpr int64_t kDefaultPageLimit = 20;

// Wall-clock time rather than steady time, because these seconds are stored in the database and in
// signed URLs and must keep their meaning after a restart.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string TimeText(int64_t unixSeconds) {
  return LocalRfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
}

// The data is emptied explicitly, so a refusal carries no payload whatever ApiReply starts with.
ApiReply Fail(int code, std::string message) {
  ApiReply r;
  r.code = code;
  r.message = std::move(message);
  r.data.clear();
  return r;
}

ApiReply Bad(const std::string& message) { return Fail(kCodeBadRequest, "参数错误: " + message); }
ApiReply Internal(const std::string& message) { return Fail(kCodeInternal, "服务内部错误: " + message); }

// A template so that it takes ordered_json, which keeps the keys in the order they were set, as
// well as plain json. The reply's code stays at ApiReply's default.
template <class J>
ApiReply Ok(const J& data) {
  ApiReply r;
  r.data = data.dump();
  return r;
}

std::string Lower(std::string s) {
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // holding a UTF-8 byte can have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Without this return a text of blanks alone would reach substr with npos and throw.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Accepts 100000 to 999999, the same range AllocateTaskCode draws from. A leading zero is refused,
// so a code reads the same as a number and as text.
bool IsSixDigitCode(const std::string& s) {
  if (s.size() != 6 || s[0] == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names travel to other machines that join them under a save folder: refuse the forms that
// would leave it (absolute paths, drive letters, ".." components) and NUL bytes.
bool IsSafeRelativeName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  // "C:x" is refused even without a slash, since Windows takes it as relative to the current
  // directory of that drive.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    // Running one step past the end lets the last component be tested like the others, and both
    // kinds of slash separate on any platform. "a/../b" is refused at i = 4, while "a/..b" passes
    // because its second component is three characters long.
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.compare(start, i - start, "..") == 0 && i - start == 2) return false;
      start = i + 1;
    }
  }
  return true;
}

// The limit counts bytes, so a name in three-byte UTF-8 characters may have at most 21 of them.
// Bytes from 0x80 up pass, which is what lets such names through; only the ASCII control
// characters are refused.
bool IsValidUsername(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Dotted versions compared part by part, numerically where both parts are numbers.
bool VersionLess(const std::string& a, const std::string& b) {
  // Keeps empty parts, so "1..2" gives three parts, the middle one empty. An empty part is not a
  // number and is later compared as text.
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
    // A missing part counts as 0, which makes 1.2 and 1.2.0 equal.
    std::string x = i < pa.size() ? pa[i] : "0";
    std::string y = i < pb.size() ? pb[i] : "0";
    bool nx = !x.empty() && std::all_of(x.begin(), x.end(), ::isdigit);
    bool ny = !y.empty() && std::all_of(y.begin(), y.end(), ::isdigit);
    if (nx && ny) {
      // With leading zeros gone, the number with more digits is the larger, and equal lengths can
      // be compared as text. Nothing is converted, so a very long number cannot overflow. For 1.9
      // against 1.10, "9" has one digit and "10" two, so 1.9 is less. A part of zeros alone
      // becomes empty, which the min with size() allows for.
      x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size();
    }
    // Also settles parts that are not both numbers, by plain text order: "10" comes before "2b".
    if (x != y) return x < y;
  }
  return false;
}

// The ten text keys of the uploader's description.
constexpr const char* kSystemInfoKeys[] = {"sep", "os_name", "arch", "name", "uid",
                                           "gid", "username", "home_dir", "source", "version"};

// One proposed entry as ReadNewEntry leaves it. The fields are filled before they are checked, so
// they may be used only when that function returned an empty text.
struct EntryIn {
  std::string fullPath;
  bool dir = false, file = false, link = false;
  uint32_t gid = 0, uid = 0;
  int64_t mode = 0;
  std::string name;
  std::optional<json> other;
  std::string sign;
  int64_t size = 0;
  std::string status;
};

// Reads one entry of "prepare_upload" strictly. Returns "" or the problem.
std::string ReadNewEntry(const json& e, size_t index, EntryIn& out) {
  Fields f(e, "task_files[" + std::to_string(index) + "]");
  out.fullPath = f.Text("full_path");
  int64_t id = f.Int("id");
  out.dir = f.Bool("dir");
  out.file = f.Bool("file");
  out.gid = f.UInt32("gid");
  out.link = f.Bool("link");
  out.mode = f.Int("mode");
  out.name = f.Text("name");
  out.other = f.ObjectOrNull("other");
  auto shard = f.TextListOrNull("shard");
  out.sign = f.Text("sign");
  out.size = f.Int("size");
  out.status = f.Text("status");
  out.uid = f.UInt32("uid");
  // The values read from here on are dropped, because the service sets the times, the task and
  // storage numbers and the shard size itself.
  f.Text("created_at");
  f.Text("updated_at");
  f.Int("task_id");
  f.Int("storage_id");
  f.Int("shard_size");
  f.Int("progress");
  f.Int("percent");
  f.ListOrNull("shards");
  if (!f.ok()) return f.error();
  const std::string what = "task_files[" + std::to_string(index) + "]";
  if (id != 0) return what + ": \"id\" must be 0 (the service assigns it)";
  // Adding the flags as numbers catches both mistakes in one test: no kind chosen gives 0, several
  // give 2 or 3.
  if (int(out.dir) + int(out.file) + int(out.link) != 1) return what + ": exactly one of dir, file and link must be true";
  if (out.mode < 0 || out.mode > 0xFFFFFFFFLL) return what + ": \"mode\" must be a 32-bit mode word";
  // The range was checked on the 64-bit value just above, so this narrowing loses nothing.
  const auto m = static_cast<uint32_t>(out.mode);
  if (out.dir && !(m & mode::kDir)) return what + ": a directory's mode must have the directory bit";
  if (out.link && !(m & mode::kSymlink)) return what + ": a link's mode must have the link bit";
  if (out.file && (m & mode::kTypeMask)) return what + ": a regular file's mode must have no type bits";
  if (!IsSafeRelativeName(out.name)) return what + ": \"name\" must be a relative path without \"..\"";
  if (out.fullPath.empty()) return what + ": \"full_path\" must not be empty";
  if (out.size < 0) return what + ": \"size\" must not be negative";
  // The shard list is settled later, by PrepareUploadTaskFile or TaskFileCompleted; a list sent
  // now would name objects that nobody has checked.
  if (shard && !shard->empty()) return what + ": \"shard\" must be empty before the upload";
  if (out.link) {
    // The order of the tests matters: the target's type may be looked at only once "other" is
    // known to be there and to contain the key.
    if (!out.other || !out.other->contains("target") || !(*out.other)["target"].is_string()) {
      return what + ": a link needs \"other\" with a text \"target\"";
    }
    for (const auto& [k, v] : out.other->items()) {
      if (!v.is_string()) return what + ": \"other\" must hold only texts";
    }
  } else if (out.other) {
    return what + ": \"other\" must be null for a directory or regular file";
  }
  if (out.file) {
    if (out.status != "processing") return what + ": a regular file is proposed with status \"processing\"";
    if (!out.sign.empty() && !IsMd5Sign(out.sign)) return what + ": \"sign\" must be empty or 32 lower-case hex digits";
  } else {
    // A directory or link has no bytes to send, so it counts as finished from the start and its
    // sign is taken from its name instead of from content.
    if (out.status != "completed") return what + ": a directory or link is proposed with status \"completed\"";
    if (out.sign != Md5Hex(out.name)) return what + ": \"sign\" must be the MD5 of the name";
  }
  return {};
}

}  // namespace

Service::Service(Options options, Faults& faults) : opt_(std::move(options)), faults_(faults) {}

// The server's main calls Close itself before this runs, so db_.Close() has to bear a second call.
Service::~Service() { Close(); }

// Taking the lock makes closing wait for a handler that is in the middle of its database work.
void Service::Close() {
  std::lock_guard lock(mu_);
  db_.Close();
}

// Drops trailing slashes because the storage paths added later begin with one: a base ending in
// "/vt//" is kept as "/vt". Call it before requests are served, since the handlers read publicUrl_
// for the links they give out.
void Service::SetPublicUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  publicUrl_ = std::move(url);
}

// Files are spread over subdirectories named by the first two digits: a sign starting with ab12
// lies at objects/ab/ab12... The sign enters the path as it is, so it must have passed IsMd5Sign
// before it gets here.
std::string Service::ObjectPath(const std::string& sign) const {
  return objectsDir_ + "/" + sign.substr(0, 2) + "/" + sign;
}

// Makes the directories, then the signing key, then the database, and stops at the first failure.
// It must finish before any request is handled, because objectsDir_, tmpDir_ and key_ are set here
// without the lock and only read afterwards.
Status Service::Open() {
  std::error_code ec;
  objectsDir_ = opt_.dataDir + "/objects";
  tmpDir_ = opt_.dataDir + "/tmp";
  for (const auto& d : {opt_.dataDir, objectsDir_, tmpDir_}) {
    fs::create_directories(d, ec);
    if (ec) return Error("create directory " + d + ": " + ec.message());
  }
  ::chmod(opt_.dataDir.c_str(), 0700);
  // Whatever an interrupted upload left behind is incomplete by definition.
  for (const auto& e : fs::directory_iterator(tmpDir_, ec)) fs::remove(e.path(), ec);

  const std::string keyPath = opt_.dataDir + "/storage.key";
  {
    std::ifstream in(keyPath, std::ios::binary);
    if (in) key_.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A missing key file and one of the wrong length are treated alike: a new key is made. Upload
  // and download URLs signed with an earlier key then no longer match.
  if (key_.size() != 32) {
    auto k = RandomBytes(32);
    if (!k) return k.error();
    key_ = *k;
    // The key goes to a side file first, is synced, and is then renamed over the real name. A
    // crash in between leaves the old state or the whole new key, not a cut one. Mode 0600 keeps
    // it readable by the service's own user only.
    int fd = ::open((keyPath + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error("write " + keyPath + ": " + std::strerror(errno));
    bool ok = ::write(fd, key_.data(), key_.size()) == static_cast<ssize_t>(key_.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    // The rename is tried only after a full write and a good sync, so a short file never takes the
    // key's place.
    if (!ok || ::rename((keyPath + ".tmp").c_str(), keyPath.c_str()) != 0) {
      return Error("write " + keyPath + ": " + std::strerror(errno));
    }
  }

  std::lock_guard lock(mu_);
  if (auto st = db_.Open(opt_.dataDir + "/vantor.db"); !st) return st;
  return InitSchema();
}

// Runs on each start. IF NOT EXISTS makes the script harmless on a database that already has its
// tables, but it also means a column added to the script does not reach an existing table; such a
// column needs its own step, like the one for uses at the end.
Status Service::InitSchema() {
  static constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, salt BLOB NOT NULL, hash BLOB NOT NULL,
  iterations INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  digest BLOB NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, user_id INTEGER NOT NULL REFERENCES users(id),
  path TEXT NOT NULL, dir INTEGER NOT NULL, status TEXT NOT NULL, other TEXT NOT NULL,
  file_count INTEGER NOT NULL, file_size INTEGER NOT NULL, storage_id INTEGER NOT NULL,
  expire_at INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tasks_user ON tasks(user_id, id);
CREATE INDEX IF NOT EXISTS tasks_expire ON tasks(expire_at);
CREATE TABLE IF NOT EXISTS task_files(
  id INTEGER PRIMARY KEY, task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  full_path TEXT NOT NULL, dir INTEGER NOT NULL, file INTEGER NOT NULL, link INTEGER NOT NULL,
  gid INTEGER NOT NULL, uid INTEGER NOT NULL, mode INTEGER NOT NULL, name TEXT NOT NULL,
  other TEXT, shard TEXT, sign TEXT NOT NULL, size INTEGER NOT NULL, status TEXT NOT NULL,
  storage_id INTEGER NOT NULL, shard_size INTEGER NOT NULL DEFAULT 0,
  verified INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS task_files_task ON task_files(task_id, id);
CREATE INDEX IF NOT EXISTS task_files_content ON task_files(sign, size) WHERE file = 1;
CREATE TABLE IF NOT EXISTS shard_refs(
  task_file_id INTEGER NOT NULL REFERENCES task_files(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL, sign TEXT NOT NULL, PRIMARY KEY(task_file_id, seq));
CREATE INDEX IF NOT EXISTS shard_refs_sign ON shard_refs(sign);
CREATE TABLE IF NOT EXISTS objects(
  id INTEGER PRIMARY KEY, sign TEXT NOT NULL UNIQUE, size INTEGER NOT NULL,
  storage_id INTEGER NOT NULL, stored INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pending_refs(
  user_id INTEGER NOT NULL, sign TEXT NOT NULL, touched_at INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(user_id, sign));
CREATE INDEX IF NOT EXISTS pending_refs_sign ON pending_refs(sign);
CREATE TABLE IF NOT EXISTS grants(
  user_id INTEGER NOT NULL, task_id INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  granted_at INTEGER NOT NULL, PRIMARY KEY(user_id, task_id));
)SQL";
  if (auto st = db_.Exec(kSchema); !st) return st;
  // Databases made before pending holds were counted get the column.
  auto cols = db_.Prepare("SELECT 1 FROM pragma_table_info('pending_refs') WHERE name = 'uses'");
  if (!cols) return cols.error();
  // The missing column is looked up first because SQLite's ADD COLUMN has no IF NOT EXISTS form.
  // Holds that were already there count as one use.
  if (!cols->Step()) return db_.Exec("ALTER TABLE pending_refs ADD COLUMN uses INTEGER NOT NULL DEFAULT 1");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Envelope

ApiReply Service::HandleEnvelope(const std::string& body, const ApiHeaders& h) {
  ApiReply reply;
  std::string action;
  // Wraps each reply on its way out. The action is captured by reference, so a refusal made before
  // it was read carries an empty one. The header's user name is filled in only when no handler set
  // a name; Login and the authenticated path set their own.
  auto finish = [&](ApiReply r) {
    r.action = action;
    if (r.username.empty()) r.username = h.username;
    return r;
  };

  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // tests for.
  json env = json::parse(body, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return finish(Bad("the body must be a JSON object"));
  if (!env.contains("actions") || !env["actions"].is_string()) return finish(Bad("\"actions\" must be a text"));
  action = env["actions"].get<std::string>();
  // The name is copied into the reply, so its length is bounded. The names handled here are far
  // shorter than 64, so one that was cut still ends as an unknown action.
  if (action.size() > 64) action.resize(64);
  // The payload is JSON carried inside a JSON text, which is why it is parsed a second time
  // further down.
  if (!env.contains("data") || !env["data"].is_string()) return finish(Bad("\"data\" must be a text holding JSON"));

  // Parameters after the semicolon do not count: "Application/JSON; charset=utf-8" is compared as
  // "application/json". Without a semicolon find gives npos and substr keeps the whole value.
  std::string ct = Lower(Trim(h.contentType.substr(0, h.contentType.find(';'))));
  if (ct != "application/json") return finish(Bad("Content-Type must be application/json"));
  if (h.source.empty() || h.version.empty()) return finish(Bad("the vt-source and vt-version headers are required"));
  // Tested before the payload is parsed and before login, so signing in needs a valid vt-sign as
  // well.
  if (!vt::api::VerifyToken(h.sign)) return finish(Fail(kCodeUnauthorized, "请求签名无效 (vt-sign)"));

  std::string perr;
  auto data = ParseObject(env["data"].get<std::string>(), perr);
  if (!data) return finish(Bad(perr));

  // An injected failure comes before login and authentication, so it can be provoked for any
  // action name, with or without a valid token.
  if (auto f = faults_.TakeActionFailure(action)) return finish(Fail(f->code, f->message));

  // Login has to be handled ahead of Authenticate, since its caller has no token yet.
  if (action == "login") return finish(Login(*data));

  auto caller = Authenticate(h);
  if (!caller) return finish(Fail(kCodeUnauthorized, caller.message()));
  ApiReply r = Dispatch(action, *data, *caller);
  r.username = caller->name;
  return finish(std::move(r));
}

// The two header checks of HandleEnvelope without the envelope. The signature comes first, so a
// bad one costs no database query. Authenticate takes mu_, so the caller must not hold it.
bool Service::HeadersAuthorised(const ApiHeaders& h) {
  return vt::api::VerifyToken(h.sign) && Authenticate(h).ok();
}

// Expects an authenticated caller and chooses the handler by exact name. The handlers take mu_
// themselves, so no lock may be held here. A new action needs a line in this list, or it is
// answered as unknown.
ApiReply Service::Dispatch(const std::string& action, const json& data, const Caller& c) {
  if (action == "self_update") return SelfUpdate(data);
  if (action == "prepare_upload") return PrepareUpload(c, data);
  if (action == "prepare_upload_task_file") return PrepareUploadTaskFile(c, data);
  if (action == "prepare_upload_file_objects") return PrepareUploadFileObjects(c, data);
  if (action == "file_object_completed") return FileObjectCompleted(c, data);
  if (action == "task_file_completed") return TaskFileCompleted(c, data);
  if (action == "task_completed") return TaskCompleted(c, data);
  if (action == "list_task") return ListTask(c, data);
  if (action == "task_detail") return TaskDetail(c, data);
  if (action == "delete_task") return DeleteTask(c, data);
  if (action == "download_file_object") return DownloadFileObject(c, data);
  return Fail(kCodeBadRequest, "未知操作: " + action);
}

// ---------------------------------------------------------------------------------------------
// Accounts

ApiReply Service::Login(const json& data) {
  // Signs in a known user and registers an unknown name with the password given; there is no
  // separate sign-up. Both ways meet below, where a token is issued.
  Fields f(data, "login");
  std::string name = f.Text("username");
  std::string password = f.Text("password");
  if (!f.ok()) return Bad(f.error());
  if (!IsValidUsername(name)) return Bad("the user name must be 1 to 64 characters without control characters");
  // The upper limit bounds the input handed to the slow hash.
  if (password.empty() || password.size() > 1024) return Bad("the password must be 1 to 1024 bytes");

  struct UserRow {
    int64_t id;
    std::string salt, hash;
    int iterations;
  };
  // Has three outcomes: an error, an empty optional for an unknown name, or the row. Step() gives
  // false both at the end of the rows and on a failure, so the error text decides between them. It
  // takes mu_ itself and must be called without it.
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

  auto row = lookup();
  if (!row) return Internal(row.message());
  bool isNew = false;
  int64_t userId = 0;
  if (!*row) {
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
    // No changed row means another request registered the name while this one was hashing. isNew
    // then stays false and the password is checked against that other row.
    if (db_.Changes() == 1) {
      isNew = true;
      userId = db_.LastInsertId();
    }
  }
  if (!isNew) {
    // Reached with an empty row only after losing that race, so the winner's row has to be read
    // now.
    if (!*row) {
      row = lookup();
      if (!row || !*row) return Internal("user lookup failed");
    }
    const UserRow& u = **row;
    // Uses the iteration count stored with the user, not the current option, so accounts made
    // under another setting can still sign in.
    auto hash = Pbkdf2(password, u.salt, u.iterations);
    if (!hash) return Internal(hash.message());
    if (!ConstantTimeEqual(*hash, u.hash)) return Fail(kCodeForbidden, "用户名或密码错误");
    userId = u.id;
  }

  auto raw = RandomBytes(32);
  if (!raw) return Internal(raw.message());
  // The client gets these 64 hex digits, and the table only their SHA-256. The digest is taken
  // over the hex text, not the raw bytes, because Authenticate hashes the text it receives.
  std::string token = HexEncode(*raw);
  {
    std::lock_guard lock(mu_);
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
  }
  ojson out;
  out["is_new"] = isNew;
  out["token"] = token;
  ApiReply r = Ok(out);
  r.username = name;
  return r;
}

// The name header picks the user's tokens and the bearer token must match one of them, so a valid
// token sent under another user's name is refused. Takes mu_, so it must be called without it.
Result<Service::Caller> Service::Authenticate(const ApiHeaders& h) {
  std::string auth = Trim(h.authorization);
  // The scheme is matched in any case. Trimming has already removed a trailing space, so a bare
  // "Bearer " is six characters long here and fails the length test.
  if (auth.size() < 7 || Lower(auth.substr(0, 7)) != "bearer ") return Error("未授权: 缺少访问令牌");
  std::string token = Trim(auth.substr(7));
  if (token.empty() || token.size() > 512) return Error("未授权: 缺少访问令牌");
  if (h.username.empty()) return Error("未授权: 缺少用户名");
  const std::string digest = Sha256(token);

  std::lock_guard lock(mu_);
  auto st = db_.Prepare("SELECT u.id, t.digest FROM users u JOIN tokens t ON t.user_id = u.id WHERE u.name = ?");
  if (!st) return st.error();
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
  // An unknown name, a wrong token and a query that broke off before a match all end in the same
  // answer.
  if (!match) return Error("未授权: 令牌无效");
  return Caller{userId, h.username};
}

// ---------------------------------------------------------------------------------------------
// Update check

ApiReply Service::SelfUpdate(const json& data) {
  Fields f(data, "self_update");
  f.Text("name");
  f.Text("os_name");
  f.Text("arch");
  std::string version = f.Text("version");
  if (!f.ok()) return Bad(f.error());
  bool need = false;
  // A fault switch or the setting "true" announces an update to each client, "auto" only to
  // clients older than latestVersion. Any other setting leaves need at false, but the release
  // details are still sent.
  if (faults_.NeedUpdate() || opt_.needUpdate == "true") need = true;
  else if (opt_.needUpdate == "auto") need = VersionLess(version, opt_.latestVersion);
  ojson out;
  out["need_update"] = need;
  out["version"] = opt_.latestVersion;
  out["file_url"] = opt_.fileUrl;
  out["checksum"] = opt_.checksum;
  out["file_size"] = opt_.fileSize;
  out["release_notes"] = opt_.releaseNotes;
  return Ok(out);
}

// ---------------------------------------------------------------------------------------------
// Tasks and entries

Result<std::string> Service::AllocateTaskCode(const std::string& proposed) {
  // Tells a free code from a failed query; reading a failure as free would let a code be used
  // twice. The caller must be inside its write transaction, so that a code found free is still
  // free when the task is inserted.
  auto taken = [&](const std::string& code) -> Result<bool> {
    auto st = db_.Prepare("SELECT 1 FROM tasks WHERE uuid = ?");
    if (!st) return st.error();
    st->Bind(code);
    bool row = st->Step();
    if (!row && !st->error().empty()) return Error(st->error());
    return row;
  };
  auto t = taken(proposed);
  if (!t) return t.error();
  // The proposed code is kept when it is free, so the reply's code differs from the proposal only
  // on a clash.
  if (!*t) return proposed;
  // Draws codes at random and gives up after 1000 tries, so a nearly full range ends in an error
  // and not in an endless loop. Expired tasks still occupy their codes until RunCleanup deletes
  // them.
  for (int i = 0; i < 1000; ++i) {
    auto n = RandomInRange(100000, 999999);
    if (!n) return n.error();
    std::string code = std::to_string(*n);
    auto t2 = taken(code);
    if (!t2) return t2.error();
    if (!*t2) return code;
  }
  return Error("no free task code");
}

// Reads the task as it is stored now. Call it with mu_ held. The columns are taken by position, so
// the SELECT list and the numbers below must change together.
Result<ojson> Service::TaskJson(int64_t taskId) {
  auto st = db_.Prepare(
      "SELECT id, uuid, path, dir, status, other, expire_at, file_count, file_size, user_id, storage_id, "
      "created_at, updated_at FROM tasks WHERE id = ?");
  if (!st) return st.error();
  st->Bind(taskId);
  if (!st->Step()) return Error(st->error().empty() ? "task not found" : st->error());
  PrepareUploadResponse t;
  t.id = st->Int(0);
  t.uuid = st->Text(1);
  t.path = st->Text(2);
  t.dir = st->Int(3) != 0;
  t.status = st->Text(4);
  FromJson(json::parse(st->Text(5), nullptr, false), t.other);
  t.expire = TimeText(st->Int(6));
  t.fileCount = st->Int(7);
  t.fileSize = st->Int(8);
  t.userId = st->Int(9);
  t.storageId = st->Int(10);
  t.createdAt = TimeText(st->Int(11));
  t.updatedAt = TimeText(st->Int(12));
  return ToJson(t);
}

namespace {

// EntryFromRow reads these by position, with id at 0, shard at 11 and updated_at at 18. A new
// column goes at the end, or the later numbers there have to move too.
constexpr const char* kEntryColumns =
    "id, task_id, full_path, dir, file, link, gid, uid, mode, name, other, shard, sign, size, status, "
    "storage_id, shard_size, created_at, updated_at";

UploadTaskFile EntryFromRow(const Stmt& st) {
  UploadTaskFile e;
  e.id = st.Int(0);
  e.taskId = st.Int(1);
  e.fullPath = st.Text(2);
  e.dir = st.Int(3) != 0;
  e.file = st.Int(4) != 0;
  e.link = st.Int(5) != 0;
  e.gid = static_cast<uint32_t>(st.Int(6));
  e.uid = static_cast<uint32_t>(st.Int(7));
  e.mode = st.Int(8);
  e.name = st.Text(9);
  if (!st.IsNull(10)) e.other = json::parse(st.Text(10), nullptr, false);
  // NULL means no list was recorded and leaves shard unset; a stored "[]" gives an empty list.
  // Clients can tell the two apart.
  if (!st.IsNull(11)) {
    json s = json::parse(st.Text(11), nullptr, false);
    if (s.is_array()) e.shard = s.get<std::vector<std::string>>();
  }
  e.sign = st.Text(12);
  e.size = st.Int(13);
  e.status = st.Text(14);
  e.storageId = st.Int(15);
  e.shardSize = st.Int(16);
  e.createdAt = TimeText(st.Int(17));
  e.updatedAt = TimeText(st.Int(18));
  // Progress has no column of its own: a completed entry is shown as fully sent, and any other
  // keeps the defaults.
  if (e.status == "completed") {
    e.progress = e.size;
    e.percent = 100;
  }
  return e;
}

}  // namespace

// Needs mu_ held, like TaskJson. The handlers call it after their update, so the reply shows what
// was stored.
Result<ojson> Service::EntryJson(int64_t entryId) {
  std::string sql = std::string("SELECT ") + kEntryColumns + " FROM task_files WHERE id = ?";
  auto st = db_.Prepare(sql.c_str());
  if (!st) return st.error();
  st->Bind(entryId);
  if (!st->Step()) return Error(st->error().empty() ? "entry not found" : st->error());
  return ToJson(EntryFromRow(*st));
}

ApiReply Service::PrepareUpload(const Caller& c, const json& data) {
  Fields f(data, "prepare_upload");
  int64_t id = f.Int("id");
  bool dir = f.Bool("dir");
  auto other = f.ObjectOrNull("other");
  std::string path = f.Text("path");
  std::string status = f.Text("status");
  std::string uuid = f.Text("uuid");
  int64_t fileCount = f.Int("file_count");
  int64_t fileSize = f.Int("file_size");
  f.ListOrNull("task_files");
  if (!f.ok()) return Bad(f.error());
  // Zero is the client's way to say "new"; the real number comes from the insert and is returned
  // in the reply.
  if (id != 0) return Bad("\"id\" must be 0 (the service assigns it)");
  if (!other) return Bad("\"other\" must describe the uploading machine");
  for (const char* k : kSystemInfoKeys) {
    if (!other->contains(k) || !(*other)[k].is_string()) return Bad(std::string("\"other\" needs a text \"") + k + "\"");
  }
  if (path.empty()) return Bad("\"path\" must not be empty");
  if (status != "processing") return Bad("a new task has status \"processing\"");
  if (!IsSixDigitCode(uuid)) return Bad("\"uuid\" must be six digits, 100000 to 999999");

  std::vector<EntryIn> entries;
  const json& list = data["task_files"];
  // null stands for a task without entries; both totals below must then be 0.
  if (list.is_array()) {
    entries.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto e = ReadNewEntry(list[i], i, entries[i]); !e.empty()) return Bad(e);
    }
  }
  int64_t files = 0, total = 0;
  for (const auto& e : entries) {
    // Only regular files are counted, but the size of each entry is added, directories and links
    // included, so a client has to sum them the same way.
    files += e.file ? 1 : 0;
    // Tests before adding, because signed overflow is undefined. ReadNewEntry has refused negative
    // sizes, so the subtraction cannot overflow either. With total at INT64_MAX - 1, a size of 2
    // is refused and a size of 1 still fits.
    if (total > INT64_MAX - e.size) return Bad("sizes overflow");
    total += e.size;
  }
  if (files != fileCount) {
    return Bad("\"file_count\" is " + std::to_string(fileCount) + " but the task lists " + std::to_string(files) +
               " regular files");
  }
  if (total != fileSize) {
    return Bad("\"file_size\" is " + std::to_string(fileSize) + " but the entries add up to " + std::to_string(total));
  }

  UploadSystemUserInfo info;
  FromJson(*other, info);
  const std::string otherText = ToJson(info).dump();
  const int64_t now = Now();
  // The same now serves the creation time, the update time and the expiry, so they differ by
  // exactly the task lifetime.
  const int64_t expireAt = now + opt_.taskLifetime.count();

  std::lock_guard lock(mu_);
  // IMMEDIATE takes SQLite's write lock at once, so the code chosen by AllocateTaskCode cannot be
  // taken by another writer before the insert. Everything that can be checked without the database
  // was checked before this point.
  if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return Internal(s.message());
  // Hands the reply through, so that each failure is a single return. Leaving the transaction open
  // would make the next BEGIN on this shared connection fail.
  auto rollback = [&](ApiReply r) {
    (void)db_.Exec("ROLLBACK");
    return r;
  };
  auto code = AllocateTaskCode(uuid);
  if (!code) return rollback(Internal(code.message()));
  auto ins = db_.Prepare(
      "INSERT INTO tasks(uuid, user_id, path, dir, status, other, file_count, file_size, storage_id, expire_at, "
      "created_at, updated_at) VALUES(?, ?, ?, ?, 'processing', ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return rollback(Internal(ins.message()));
  ins->Bind(*code, c.userId, path, dir, otherText, fileCount, fileSize, opt_.storageId, expireAt, now, now);
  if (auto s = ins->Run(); !s) return rollback(Internal(s.message()));
  // Has to be read before the entries are inserted, since each of those inserts changes the last
  // id.
  const int64_t taskId = db_.LastInsertId();

  auto insE = db_.Prepare(
      "INSERT INTO task_files(task_id, full_path, dir, file, link, gid, uid, mode, name, other, shard, sign, size, "
      "status, storage_id, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?)");
  if (!insE) return rollback(Internal(insE.message()));
  for (const auto& e : entries) {
    std::optional<std::string> otherJson;
    if (e.other) otherJson = e.other->dump();
    // One prepared statement serves all the entries, so it must be reset before new values are
    // bound.
    insE->Reset();
    // A file's sign is settled when its upload starts.
    insE->Bind(taskId, e.fullPath, e.dir, e.file, e.link, e.gid, e.uid, e.mode, e.name, otherJson,
               e.file ? std::string() : e.sign, e.size, e.file ? "processing" : "completed", opt_.storageId, now, now);
    if (auto s = insE->Run(); !s) return rollback(Internal(s.message()));
  }
  if (auto s = db_.Exec("COMMIT"); !s) return rollback(Internal(s.message()));
  // Read back from the table, because the stored code can differ from the proposed one and the
  // service has added the id, the times and the expiry.
  auto out = TaskJson(taskId);
  if (!out) return Internal(out.message());
  return Ok(*out);
}

namespace {

// Holds just the task columns that the permission and state checks need; TaskJson reads the full
// record.
struct TaskRow {
  int64_t id = 0, userId = 0, storageId = 0, expireAt = 0;
  std::string status, uuid;
};

// An error means the query failed and an empty optional means there is no such task. Expired tasks
// are returned as well: refusing them is left to CheckOwnTask.
Result<std::optional<TaskRow>> LoadTask(Db& db, int64_t id) {
  auto st = db.Prepare("SELECT id, user_id, storage_id, expire_at, status, uuid FROM tasks WHERE id = ?");
  if (!st) return st.error();
  st->Bind(id);
  if (!st->Step()) {
    if (!st->error().empty()) return Error(st->error());
    return std::optional<TaskRow>{};
  }
  return std::optional<TaskRow>(TaskRow{st->Int(0), st->Int(1), st->Int(2), st->Int(3), st->Text(4), st->Text(5)});
}

// The caller's own live task, or the reply that refuses it.
std::optional<ApiReply> CheckOwnTask(const Result<std::optional<TaskRow>>& t, int64_t userId, int64_t now,
                                     bool mustBeOpen) {
  if (!t) return Internal(t.message());
  // Absence and expiry are tested before ownership, and both must be settled before the task is
  // read. When this function returns nullopt the caller may use the task without testing it again.
  // The task ends in the very second of expireAt, the same limit RunCleanup uses.
  if (!*t || (*t)->expireAt <= now) return Fail(kCodeNotFound, "任务不存在或已过期");
  if ((*t)->userId != userId) return Fail(kCodeForbidden, "无权操作该任务");
  // A finished task refuses changes to its files, but it can still be deleted or closed again;
  // those handlers pass false.
  if (mustBeOpen && (*t)->status != "processing") return Fail(kCodeConflict, "任务已结束，不能再修改");
  return std::nullopt;
}

// The keys of an entry record as the client writes it; `zeroExcept` lists the keys allowed to
// carry values (for "task_file_completed", whose other fields are sent empty).
struct EntryKeys {
  std::string fullPath, name, sign, status;
  int64_t id = 0, mode = 0, size = 0, taskId = 0, storageId = 0, shardSize = 0, progress = 0, percent = 0;
  bool dir = false, file = false, link = false;
  uint32_t gid = 0, uid = 0;
  std::optional<json> other;
  std::optional<std::vector<std::string>> shard;
  bool shardsNull = true;
};

// Checks the form of the keys and leaves their meaning to the handlers: PrepareUploadTaskFile
// wants a filled record, TaskFileCompleted one that is nearly empty. The problem text names the
// request through what; an empty text means success.
std::string ReadEntryKeys(const json& data, const std::string& what, EntryKeys& k) {
  Fields f(data, what);
  k.fullPath = f.Text("full_path");
  k.id = f.Int("id");
  k.dir = f.Bool("dir");
  k.file = f.Bool("file");
  k.gid = f.UInt32("gid");
  k.link = f.Bool("link");
  k.mode = f.Int("mode");
  k.name = f.Text("name");
  k.other = f.ObjectOrNull("other");
  k.shard = f.TextListOrNull("shard");
  k.sign = f.Text("sign");
  k.size = f.Int("size");
  k.status = f.Text("status");
  k.uid = f.UInt32("uid");
  f.Text("created_at");
  f.Text("updated_at");
  k.taskId = f.Int("task_id");
  k.storageId = f.Int("storage_id");
  k.shardSize = f.Int("shard_size");
  k.progress = f.Int("progress");
  k.percent = f.Int("percent");
  f.ListOrNull("shards");
  // Looked at only after a good read, so that the key is known to be there.
  if (f.ok()) k.shardsNull = data["shards"].is_null();
  return f.ok() ? std::string() : f.error();
}

ojson PageJson(int64_t page, int64_t limit, int64_t count, ojson records) {
  ojson out;
  out["page"] = page;
  // Rounds up: 41 records at 20 a page give (41 + 19) / 20 = 3 pages, and no records give 0. The
  // limit must be above 0, which NormalisePage sees to.
  out["pages"] = (count + limit - 1) / limit;
  out["limit"] = limit;
  out["count"] = count;
  out["records"] = std::move(records);
  return out;
}

// A page or limit of 0 or less means the default, and a limit over 1000 is cut. The limit is
// settled first because the last line divides by it. That line keeps the product (page - 1) *
// limit, used as the OFFSET, within 64 bits for a huge page number.
void NormalisePage(int64_t& page, int64_t& limit) {
  if (limit <= 0) limit = kDefaultPageLimit;
  if (limit > kMaxPageLimit) limit = kMaxPageLimit;
  if (page <= 0) page = 1;
  if (page > INT64_MAX / limit) page = INT64_MAX / limit;
}

}  // namespace

// Says yes only when the row is marked stored and the file on disk has the recorded size. A
// negative size skips the comparison with the caller's figure. A failed query counts as not
// stored. Call with mu_ held, so that collection cannot remove the file meanwhile.
bool Service::ObjectStoredLocked(const std::string& sign, int64_t size) {
  auto st = db_.Prepare("SELECT size FROM objects WHERE sign = ? AND stored = 1");
  if (!st) return false;
  st->Bind(sign);
  if (!st->Step()) return false;
  if (size >= 0 && st->Int(0) != size) return false;
  struct stat sb {};
  // Because of this look at the disk, an object whose file was lost or cut short counts as absent,
  // and PrepareUploadFileObjects asks for its bytes again.
  return ::stat(ObjectPath(sign).c_str(), &sb) == 0 && sb.st_size == st->Int(0);
}

ApiReply Service::PrepareUploadTaskFile(const Caller& c, const json& data) {
  // Settles which content an entry will have. The entry leaves here either completed, by sharing
  // objects that are already stored, or still processing, with the shard size at which the client
  // has to cut the file.
  EntryKeys k;
  if (auto e = ReadEntryKeys(data, "prepare_upload_task_file", k); !e.empty()) return Bad(e);
  if (!k.file || k.dir || k.link) return Bad("only regular-file entries are prepared");
  if (!IsMd5Sign(k.sign)) return Bad("\"sign\" must be 32 lower-case hex digits");
  if (k.taskId <= 0) return Bad("\"task_id\" must name the task");
  if (k.size < 0) return Bad("\"size\" must not be negative");

  const int64_t now = Now();
  std::lock_guard lock(mu_);
  auto task = LoadTask(db_, k.taskId);
  if (auto refuse = CheckOwnTask(task, c.userId, now, true)) return *refuse;
  if (k.storageId != (*task)->storageId) return Bad("\"storage_id\" is not the task's storage");

  // The prepared entry: by number when the client has one, else by its paths (a name alone can
  // repeat when several directories were chosen).
  int64_t entryId = 0, entrySize = 0;
  std::string entrySign, entryStatus;
  std::optional<std::string> entryShard;
  {
    // Several entries can share both paths. The order takes one that has no sign yet first, then
    // one being uploaded, then a finished one. As preparing sets the sign, a second call with the
    // same paths gets the next unprepared duplicate, in the order of the ids.
    auto st = k.id > 0 ? db_.Prepare("SELECT id, size, sign, status, shard FROM task_files "
                                     "WHERE id = ? AND task_id = ? AND file = 1")
                       : db_.Prepare("SELECT id, size, sign, status, shard FROM task_files "
                                     "WHERE task_id = ? AND file = 1 AND name = ? AND full_path = ? "
                                     "ORDER BY CASE WHEN status = 'processing' AND sign = '' THEN 0 "
                                     "WHEN status = 'processing' THEN 1 ELSE 2 END, id LIMIT 1");
    if (!st) return Internal(st.message());
    // The two statements take their values in different orders: the entry's id first in one, the
    // task's first in the other.
    if (k.id > 0) st->Bind(k.id, k.taskId);
    else st->Bind(k.taskId, k.name, k.fullPath);
    if (!st->Step()) {
      if (!st->error().empty()) return Internal(st->error());
      return Fail(kCodeNotFound, "任务中没有该文件: " + k.name);
    }
    entryId = st->Int(0);
    entrySize = st->Int(1);
    entrySign = st->Text(2);
    entryStatus = st->Text(3);
    if (!st->IsNull(4)) entryShard = st->Text(4);
  }
  // The size was counted into the task's total when it was proposed, so it may not change now.
  if (entrySize != k.size) {
    return Bad("\"size\" " + std::to_string(k.size) + " differs from the proposed " + std::to_string(entrySize));
  }
  // A repeated request for a finished file gets the stored entry back unchanged, so a client may
  // retry after a lost reply. Another sign would mean other content and is refused.
  if (entryStatus == "completed") {
    if (entrySign != k.sign) return Fail(kCodeConflict, "文件已完成，内容不同");
    auto out = EntryJson(entryId);
    if (!out) return Internal(out.message());
    return Ok(*out);
  }

  // Instant upload: a checked, completed entry with the same content whose objects are all here.
  std::optional<std::pair<std::string, int64_t>> source;  // shard list text, shard size
  {
    // Only entries with verified = 1 qualify: those whose whole-file MD5 the service worked out
    // itself, or that were completed from such an entry. The sign and the size must both match.
    // The eight newest are tried, because the objects of one may be missing on disk while those of
    // another are there.
    auto st = db_.Prepare(
        "SELECT tf.shard, tf.shard_size FROM task_files tf JOIN tasks t ON t.id = tf.task_id "
        "WHERE tf.file = 1 AND tf.status = 'completed' AND tf.verified = 1 AND tf.sign = ? AND tf.size = ? "
        "AND t.expire_at > ? AND tf.id <> ? ORDER BY tf.id DESC LIMIT 8");
    if (!st) return Internal(st.message());
    st->Bind(k.sign, k.size, now, entryId);
    while (!source && st->Step()) {
      // An empty file may have no list at all. It is read as "[]", which passes the object test
      // below without a lookup.
      std::string text = st->IsNull(0) ? "[]" : st->Text(0);
      json list = json::parse(text, nullptr, false);
      if (!list.is_array()) continue;
      bool all = true;
      for (const auto& s : list) {
        if (!s.is_string() || !ObjectStoredLocked(s.get<std::string>(), -1)) {
          all = false;
          break;
        }
      }
      if (all) source = std::make_pair(list.dump(), st->Int(1));
    }
  }

  if (source) {
    json list = json::parse(source->first);
    // The status and the shard_refs rows must change together. A completed entry without its
    // references would point at objects that the next collection may delete.
    if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return Internal(s.message());
    auto rollback = [&](ApiReply r) {
      (void)db_.Exec("ROLLBACK");
      return r;
    };
    auto up = db_.Prepare(
        "UPDATE task_files SET sign = ?, status = 'completed', shard = ?, shard_size = ?, verified = 1, "
        "updated_at = ? WHERE id = ?");
    if (!up) return rollback(Internal(up.message()));
    up->Bind(k.sign, source->first, source->second, now, entryId);
    if (auto s = up->Run(); !s) return rollback(Internal(s.message()));
    // The key of shard_refs is entry and position, so older rows have to go before positions are
    // numbered from 0 again.
    auto del = db_.Prepare("DELETE FROM shard_refs WHERE task_file_id = ?");
    if (!del) return rollback(Internal(del.message()));
    del->Bind(entryId);
    if (auto s = del->Run(); !s) return rollback(Internal(s.message()));
    auto ref = db_.Prepare("INSERT INTO shard_refs(task_file_id, seq, sign) VALUES(?, ?, ?)");
    if (!ref) return rollback(Internal(ref.message()));
    for (size_t i = 0; i < list.size(); ++i) {
      ref->Reset();
      // The position keeps the order in which the shards make up the file, and lets one object
      // appear in it several times.
      ref->Bind(entryId, static_cast<int64_t>(i), list[i].get<std::string>());
      if (auto s = ref->Run(); !s) return rollback(Internal(s.message()));
    }
    if (auto s = db_.Exec("COMMIT"); !s) return rollback(Internal(s.message()));
  } else {
    // The entry stays in processing. Storing the shard size with it ties this upload to the size
    // it began with: TaskFileCompleted checks against the row, so changing the option later does
    // not break an upload under way.
    auto up = db_.Prepare("UPDATE task_files SET sign = ?, shard_size = ?, updated_at = ? WHERE id = ?");
    if (!up) return Internal(up.message());
    up->Bind(k.sign, opt_.shardSizeMiB, now, entryId);
    if (auto s = up->Run(); !s) return Internal(s.message());
  }
  auto out = EntryJson(entryId);
  if (!out) return Internal(out.message());
  return Ok(*out);
}

ApiReply Service::PrepareUploadFileObjects(const Caller& c, const json& data) {
  // Registers one object and answers that its bytes are here already or how to send them. In both
  // cases the caller gets a hold on the object, which keeps it until the file that uses it is
  // completed.
  Fields f(data, "prepare_upload_file_objects");
  int64_t id = f.Int("id");
  auto other = f.ObjectOrNull("other");
  std::string path = f.Text("path");
  std::string sign = f.Text("sign");
  int64_t size = f.Int("size");
  std::string status = f.Text("status");
  f.Text("created_at");
  f.Text("updated_at");
  int64_t storageId = f.Int("storage_id");
  f.Int("progress");
  if (!f.ok()) return Bad(f.error());
  if (id != 0) return Bad("\"id\" must be 0 (the service assigns it)");
  if (other) return Bad("\"other\" must be null");
  if (!path.empty()) return Bad("\"path\" must be empty");
  if (status != "processing") return Bad("a new object has status \"processing\"");
  if (!IsMd5Sign(sign)) return Bad("\"sign\" must be 32 lower-case hex digits");
  // An object of 0 bytes is not allowed; an empty file has an empty shard list instead. With a
  // shard size of 4 MiB the largest object is 4 * 1048576 = 4194304 bytes.
  if (size <= 0 || size > opt_.shardSizeMiB * kMiB) {
    return Bad("\"size\" must be 1 to " + std::to_string(opt_.shardSizeMiB * kMiB) + " bytes");
  }
  if (storageId != opt_.storageId) return Bad("unknown \"storage_id\"");

  const int64_t now = Now();
  std::lock_guard lock(mu_);
  int64_t objectId = 0;
  bool stored = false;
  {
    auto st = db_.Prepare("SELECT id, size, stored FROM objects WHERE sign = ?");
    if (!st) return Internal(st.message());
    st->Bind(sign);
    if (st->Step()) {
      objectId = st->Int(0);
      int64_t have = st->Int(1);
      // The row's mark alone is not enough: when the file is missing on disk, stored becomes false
      // here, the row is reset below and the client is asked to upload again.
      stored = st->Int(2) != 0 && ObjectStoredLocked(sign, -1);
      // The same MD5 with another size cannot be the stored content, so the request is refused
      // before it gets a hold.
      if (stored && have != size) return Fail(kCodeConflict, "对象大小与已存储的不一致");
    } else if (!st->error().empty()) {
      return Internal(st->error());
    }
  }
  if (objectId == 0) {
    auto ins = db_.Prepare(
        "INSERT INTO objects(sign, size, storage_id, stored, created_at, updated_at) VALUES(?, ?, ?, 0, ?, ?)");
    if (!ins) return Internal(ins.message());
    ins->Bind(sign, size, opt_.storageId, now, now);
    if (auto s = ins->Run(); !s) return Internal(s.message());
    objectId = db_.LastInsertId();
  } else if (!stored) {
    // Not stored yet: the size of the newest claim is kept; the storage checks the real one.
    auto up = db_.Prepare("UPDATE objects SET size = ?, stored = 0, updated_at = ? WHERE id = ?");
    if (!up) return Internal(up.message());
    up->Bind(size, now, objectId);
    if (auto s = up->Run(); !s) return Internal(s.message());
  }
  // Keeps the object from being collected while the caller's file is not complete. Holds are
  // counted: the same user may send the same content in several files at once, and each
  // completed file releases only its own uses.
  auto pend = db_.Prepare(
      "INSERT INTO pending_refs(user_id, sign, touched_at) VALUES(?, ?, ?) "
      "ON CONFLICT(user_id, sign) DO UPDATE SET touched_at = excluded.touched_at, uses = uses + 1");
  if (!pend) return Internal(pend.message());
  // A first request leaves uses at its default of 1, a second one for the same content makes it 2,
  // and TaskFileCompleted takes one off for each shard it records. The touched time matters too: a
  // hold not renewed within pendingGrace is dropped by the collection.
  pend->Bind(c.userId, sign, now);
  if (auto s = pend->Run(); !s) return Internal(s.message());

  UploadTaskFileShard out;
  out.id = objectId;
  out.sign = sign;
  out.size = size;
  out.storageId = opt_.storageId;
  out.createdAt = TimeText(now);
  out.updatedAt = TimeText(now);
  ojson instructions;
  if (stored) {
    out.status = "completed";
  } else {
    out.status = "processing";
    UploadForm form = opt_.uploadForm;
    if (form == UploadForm::Alternate) {
      // The counter's old value decides: 0 gives raw, 1 multipart, 2 raw again.
      form = (formCounter_.fetch_add(1) % 2 == 0) ? UploadForm::Raw : UploadForm::Multipart;
    }
    const int64_t expires = now + opt_.urlLifetime.count();
    // Form, size and expiry all go into the signature, so the values in the URL have to come back
    // unchanged for CheckUpload to accept them.
    const std::string sig = SignUpload(form, sign, size, expires);
    if (form == UploadForm::Raw) {
      // In the raw form the URL is bare and the client adds all three query values itself.
      instructions["upload_url"] = publicUrl_ + "/storage/object/" + sign;
      instructions["upload_method"] = "PUT";
      instructions["upload_query"] = ojson{{kQueryExpires, std::to_string(expires)},
                                           {kQuerySize, std::to_string(size)},
                                           {kQuerySignature, sig}};
      instructions["upload_file_content"] = "raw";
    } else {
      // Part of the signature rides in the URL, the rest in the query the client adds.
      instructions["upload_url"] = publicUrl_ + "/storage/form/" + sign + "?" + kQueryExpires + "=" +
                                   std::to_string(expires) + "&" + kQuerySize + "=" + std::to_string(size);
      instructions["upload_method"] = "POST";
      instructions["upload_query"] = ojson{{kQuerySignature, sig}};
      instructions["upload_file_content"] = "multipart";
    }
    instructions["upload_file_field"] = kUploadFileField;
  }
  ojson reply = ToJson(out);
  // Instructions are sent only while bytes are needed; a client that sees the status "completed"
  // can skip the upload.
  if (!stored) reply["other"] = instructions;
  return Ok(reply);
}

ApiReply Service::FileObjectCompleted(const Caller& c, const json& data) {
  // Does not mark anything as stored, since CommitObject did that when the bytes arrived. It
  // confirms the upload to the client and renews the caller's hold.
  Fields f(data, "file_object_completed");
  int64_t id = f.Int("id");
  if (!f.ok()) return Bad(f.error());
  if (id <= 0) return Bad("\"id\" must name the object");
  std::lock_guard lock(mu_);
  auto st = db_.Prepare("SELECT sign, stored FROM objects WHERE id = ?");
  if (!st) return Internal(st.message());
  st->Bind(id);
  if (!st->Step()) return Fail(kCodeNotFound, "对象不存在");
  const std::string sign = st->Text(0);
  // Worked out before the update but reported after it, so the hold is renewed even when the
  // answer is that the object has not arrived yet.
  const bool stored = st->Int(1) != 0 && ObjectStoredLocked(sign, -1);
  auto pend = db_.Prepare("UPDATE pending_refs SET touched_at = ? WHERE user_id = ? AND sign = ?");
  if (!pend) return Internal(pend.message());
  pend->Bind(Now(), c.userId, sign);
  if (auto s = pend->Run(); !s) return Internal(s.message());
  // The update doubles as the permission check: no changed row means this user has no hold on the
  // object and so never prepared it, or let the hold lapse.
  if (db_.Changes() == 0) return Fail(kCodeForbidden, "未准备上传该对象");
  if (!stored) return Fail(kCodeConflict, "对象尚未上传: " + sign);
  return Ok(ojson::object());
}

// Hashes the objects as one stream, so the result is the MD5 of the joined file and not of the
// separate shards. An empty text reports a missing or unreadable object; an empty list gives the
// MD5 of no bytes, which is not empty. It takes no lock, so something else must keep the objects
// in place.
std::string Service::ContentMd5(const std::vector<std::string>& signs) const {
  Md5 md5;
  std::vector<char> buf(1 << 20);
  for (const auto& s : signs) {
    int fd = ::open(ObjectPath(s).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // A read broken off by a signal has delivered nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return {};
      }
      if (n == 0) break;
      md5.Update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }
  return md5.HexDigest();
}

ApiReply Service::TaskFileCompleted(const Caller& c, const json& data) {
  // Checks the shard list under the lock, hashes the content without it, then checks again and
  // writes under the lock. The gap lets other requests go on while a large file is read.
  EntryKeys k;
  if (auto e = ReadEntryKeys(data, "task_file_completed", k); !e.empty()) return Bad(e);
  // Only the entry number, the shard list and the task number travel here.
  const char* extra = nullptr;
  // The chain stops at the first filled key, so the message names one offending field even when
  // there are several.
  if (!k.fullPath.empty()) extra = "full_path";
  else if (k.dir || k.file || k.link) extra = "dir/file/link";
  else if (k.gid || k.uid) extra = "uid/gid";
  else if (k.mode) extra = "mode";
  else if (!k.name.empty()) extra = "name";
  else if (k.other) extra = "other";
  else if (!k.sign.empty()) extra = "sign";
  else if (k.size) extra = "size";
  else if (!k.status.empty()) extra = "status";
  else if (k.storageId || k.shardSize || k.progress || k.percent) extra = "storage_id/shard_size/progress/percent";
  else if (!k.shardsNull) extra = "shards";
  if (extra) return Bad(std::string("only \"id\", \"shard\" and \"task_id\" are set here (\"") + extra + "\" is not empty)");
  if (k.id <= 0 || k.taskId <= 0) return Bad("\"id\" and \"task_id\" must name the entry and its task");
  // An absent list is treated as an empty one in the checks; the update below still stores the
  // difference.
  const std::vector<std::string> shards = k.shard.value_or(std::vector<std::string>{});
  for (const auto& s : shards) {
    if (!IsMd5Sign(s)) return Bad("\"shard\" must hold 32-digit lower-case hex signs");
  }

  const int64_t now = Now();
  std::string sign, currentShard;
  int64_t size = 0, shardSize = 0;
  // Runs with mu_ held and is called twice. It returns the final reply, a refusal or the success
  // of a repeated request, or nullopt when the file may be completed. On the way it sets sign,
  // size and shardSize for the code after it.
  auto check = [&]() -> std::optional<ApiReply> {
    auto task = LoadTask(db_, k.taskId);
    if (auto refuse = CheckOwnTask(task, c.userId, now, true)) return refuse;
    auto st = db_.Prepare("SELECT file, sign, size, status, shard_size, shard FROM task_files WHERE id = ? AND task_id = ?");
    if (!st) return Internal(st.message());
    st->Bind(k.id, k.taskId);
    if (!st->Step()) return Fail(kCodeNotFound, "任务中没有该文件");
    if (st->Int(0) == 0) return Bad("only regular files have shards");
    sign = st->Text(1);
    size = st->Int(2);
    shardSize = st->Int(4);
    // A repeat with the same list succeeds without a change, and another list is a conflict. A
    // stored NULL is compared as an empty list.
    if (st->Text(3) == "completed") {
      json have = st->IsNull(5) ? json::array() : json::parse(st->Text(5), nullptr, false);
      if (have == json(shards)) return Ok(ojson::object());
      return Fail(kCodeConflict, "文件已完成，分片列表不同");
    }
    // Both values are set by PrepareUploadTaskFile; until then the sign is empty and the shard
    // size 0.
    if (sign.empty() || shardSize <= 0) return Fail(kCodeConflict, "文件尚未准备上传");
    // The content is the shards in order: full shards of the chosen size, then a shorter tail.
    const int64_t full = shardSize * kMiB;
    int64_t sum = 0;
    for (size_t i = 0; i < shards.size(); ++i) {
      auto o = db_.Prepare("SELECT size FROM objects WHERE sign = ? AND stored = 1");
      if (!o) return Internal(o.message());
      o->Bind(shards[i]);
      if (!o->Step() || !ObjectStoredLocked(shards[i], -1)) return Fail(kCodeConflict, "分片对象未上传: " + shards[i]);
      const int64_t n = o->Int(0);
      // Each shard but the last must be exactly full, and the last may hold 1 byte up to a full
      // shard. At 4 MiB a file of 10 MiB has to come as 4, 4 and 2; the order 4, 2, 4 is refused
      // at shard 1.
      if (i + 1 < shards.size() ? n != full : (n <= 0 || n > full)) {
        return Bad("shard " + std::to_string(i) + " has " + std::to_string(n) + " bytes; shards are cut at " +
                   std::to_string(full) + " bytes");
      }
      sum += n;
    }
    // An empty file passes with no shards, as both sides are 0.
    if (sum != size) {
      return Bad("the shards hold " + std::to_string(sum) + " bytes but the file has " + std::to_string(size));
    }
    return std::nullopt;
  };
  {
    std::lock_guard lock(mu_);
    if (auto r = check()) return *r;
  }
  // The whole-file digest is read outside the lock; pending references keep the objects.
  bool verified = false;
  // Larger files are not hashed as a whole. They keep verified = 0 and so are not used as a source
  // for instant uploads.
  if (size <= opt_.verifyFilesUpToMiB * kMiB) {
    std::string md5 = ContentMd5(shards);
    if (md5.empty()) return Fail(kCodeConflict, "分片对象不可读");
    if (md5 != sign) return Fail(kCodeConflict, "文件内容与签名不符: " + sign);
    verified = true;
  }

  std::lock_guard lock(mu_);
  // While the lock was free the task may have been closed or deleted, or another request may have
  // completed the file, so nothing found earlier can be relied on.
  if (auto r = check()) return *r;
  if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return Internal(s.message());
  auto rollback = [&](ApiReply r) {
    (void)db_.Exec("ROLLBACK");
    return r;
  };
  auto up = db_.Prepare(
      "UPDATE task_files SET status = 'completed', shard = ?, verified = ?, updated_at = ? WHERE id = ?");
  if (!up) return rollback(Internal(up.message()));
  // Keeps an absent list as NULL and an empty one as "[]", so the entry later shows what the
  // client sent.
  up->Bind(k.shard ? std::optional<std::string>(json(shards).dump()) : std::nullopt, verified, now, k.id);
  if (auto s = up->Run(); !s) return rollback(Internal(s.message()));
  auto del = db_.Prepare("DELETE FROM shard_refs WHERE task_file_id = ?");
  if (!del) return rollback(Internal(del.message()));
  del->Bind(k.id);
  if (auto s = del->Run(); !s) return rollback(Internal(s.message()));
  auto ref = db_.Prepare("INSERT INTO shard_refs(task_file_id, seq, sign) VALUES(?, ?, ?)");
  // New references and released holds belong in one transaction. Otherwise a collection between
  // the two steps could find an object with neither and delete it.
  auto unpend = db_.Prepare("UPDATE pending_refs SET uses = uses - 1 WHERE user_id = ? AND sign = ?");
  auto drop = db_.Prepare("DELETE FROM pending_refs WHERE user_id = ? AND uses <= 0");
  if (!ref || !unpend || !drop) return rollback(Internal("prepare failed"));
  for (size_t i = 0; i < shards.size(); ++i) {
    ref->Reset();
    ref->Bind(k.id, static_cast<int64_t>(i), shards[i]);
    if (auto s = ref->Run(); !s) return rollback(Internal(s.message()));
    // The task now holds the object; one use of the upload's own hold ends.
    unpend->Reset();
    unpend->Bind(c.userId, shards[i]);
    if (auto s = unpend->Run(); !s) return rollback(Internal(s.message()));
  }
  // Removes the user's holds that have reached zero. One still counted for another file under way
  // stays.
  drop->Bind(c.userId);
  if (auto s = drop->Run(); !s) return rollback(Internal(s.message()));
  if (auto s = db_.Exec("COMMIT"); !s) return rollback(Internal(s.message()));
  return Ok(ojson::object());
}

ApiReply Service::TaskCompleted(const Caller& c, const json& data) {
  Fields f(data, "task_completed");
  int64_t id = f.Int("id");
  if (!f.ok()) return Bad(f.error());
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  auto task = LoadTask(db_, id);
  if (auto refuse = CheckOwnTask(task, c.userId, now, false)) return *refuse;
  // Closing a task that is already closed succeeds without a change, whether it ended as completed
  // or failed, so a repeated call does no harm.
  if ((*task)->status != "processing") return Ok(ojson::object());
  auto st = db_.Prepare("SELECT COUNT(*) FROM task_files WHERE task_id = ? AND file = 1 AND status <> 'completed'");
  if (!st) return Internal(st.message());
  st->Bind(id);
  st->Step();
  // A task without regular files has nothing left to finish and counts as complete.
  const bool complete = st->Int(0) == 0;
  // Both updates go together, so a task is not left in processing with its files already marked
  // failed.
  if (auto s = db_.Exec("BEGIN IMMEDIATE"); !s) return Internal(s.message());
  // Files that never finished are marked failed, and so is their task.
  auto failFiles = db_.Prepare(
      "UPDATE task_files SET status = 'failed', updated_at = ? WHERE task_id = ? AND file = 1 AND status <> 'completed'");
  auto up = db_.Prepare("UPDATE tasks SET status = ?, updated_at = ? WHERE id = ?");
  if (!failFiles || !up) {
    (void)db_.Exec("ROLLBACK");
    return Internal("prepare failed");
  }
  // Runs in either case; for a complete task it matches no rows.
  failFiles->Bind(now, id);
  up->Bind(complete ? "completed" : "failed", now, id);
  if (auto s = failFiles->Run(); !s) {
    (void)db_.Exec("ROLLBACK");
    return Internal(s.message());
  }
  if (auto s = up->Run(); !s) {
    (void)db_.Exec("ROLLBACK");
    return Internal(s.message());
  }
  if (auto s = db_.Exec("COMMIT"); !s) {
    (void)db_.Exec("ROLLBACK");
    return Internal(s.message());
  }
  return Ok(ojson::object());
}

ApiReply Service::ListTask(const Caller& c, const json& data) {
  Fields f(data, "list_task");
  std::string path = f.Text("path");
  std::string uuid = f.Text("uuid");
  std::string status = f.Text("status");
  bool exact = f.Bool("exact_uuid");
  int64_t page = f.Int("page");
  int64_t limit = f.Int("limit");
  if (!f.ok()) return Bad(f.error());
  NormalisePage(page, limit);
  const int64_t now = Now();

  // The caller's own tasks; a full code also opens the task it names, whoever uploaded it.
  std::string where = " FROM tasks t WHERE t.expire_at > ? AND instr(t.path, ?) > 0 AND (? = '' OR t.status = ?)";
  where += exact ? " AND t.uuid = ?" : " AND ((t.user_id = ? AND instr(t.uuid, ?) > 0) OR t.uuid = ?)";
  // The values must follow the order of the question marks in where: five for an exact code, seven
  // otherwise. The status goes in twice, once to see whether it is empty, which means no filter,
  // and once to compare. An empty path matches each task, as instr gives 1 for an empty text.
  auto bindAll = [&](Stmt& st) {
    if (exact) st.Bind(now, path, status, status, uuid);
    else st.Bind(now, path, status, status, c.userId, uuid, uuid);
  };

  std::lock_guard lock(mu_);
  // Counts with the same conditions but without the page, so that the number of pages covers the
  // whole result.
  auto cnt = db_.Prepare(("SELECT COUNT(*)" + where).c_str());
  if (!cnt) return Internal(cnt.message());
  bindAll(*cnt);
  cnt->Step();
  const int64_t count = cnt->Int(0);

  auto st = db_.Prepare(("SELECT t.id, t.user_id" + where + " ORDER BY t.id DESC LIMIT ? OFFSET ?").c_str());
  if (!st) return Internal(st.message());
  // Page 3 at a limit of 20 skips (3 - 1) * 20 = 40 rows. Ordering by id, which is unique, gives
  // the pages a fixed order with the newest task first.
  if (exact) st->Bind(now, path, status, status, uuid, limit, (page - 1) * limit);
  else st->Bind(now, path, status, status, c.userId, uuid, uuid, limit, (page - 1) * limit);
  std::vector<std::pair<int64_t, int64_t>> rows;
  while (st->Step()) rows.emplace_back(st->Int(0), st->Int(1));
  if (!st->error().empty()) return Internal(st->error());

  ojson records = ojson::array();
  auto grant = db_.Prepare(
      "INSERT INTO grants(user_id, task_id, granted_at) VALUES(?, ?, ?) "
      "ON CONFLICT(user_id, task_id) DO UPDATE SET granted_at = excluded.granted_at");
  if (!grant) return Internal(grant.message());
  for (const auto& [taskId, owner] : rows) {
    auto t = TaskJson(taskId);
    if (!t) return Internal(t.message());
    records.push_back(*t);
    // A task of someone else can match only through its full code. Finding it records a grant, and
    // that grant is what DownloadFileObject later accepts in place of ownership. A repeated search
    // just renews its time.
    if (owner != c.userId) {
      grant->Reset();
      grant->Bind(c.userId, taskId, now);
      if (auto s = grant->Run(); !s) return Internal(s.message());
    }
  }
  return Ok(PageJson(page, limit, count, std::move(records)));
}

ApiReply Service::TaskDetail(const Caller& c, const json& data) {
  Fields f(data, "task_detail");
  std::string uuid = f.Text("uuid");
  std::string name = f.Text("name");
  std::string fileType = f.Text("file_type");
  std::string status = f.Text("status");
  int64_t page = f.Int("page");
  int64_t limit = f.Int("limit");
  if (!f.ok()) return Bad(f.error());
  if (uuid.empty()) return Bad("\"uuid\" must name the task");
  // The condition is picked from fixed texts and the client's word is never put into the SQL; an
  // unknown word is refused.
  const char* kind = "";
  if (fileType == "file") kind = " AND file = 1";
  else if (fileType == "dir") kind = " AND dir = 1";
  else if (fileType == "link") kind = " AND link = 1";
  else if (!fileType.empty()) return Bad("\"file_type\" must be empty, \"file\", \"dir\" or \"link\"");
  NormalisePage(page, limit);
  const int64_t now = Now();

  std::lock_guard lock(mu_);
  // A task's code opens its entries to whoever holds it.
  auto t = db_.Prepare("SELECT id, user_id FROM tasks WHERE uuid = ? AND expire_at > ?");
  if (!t) return Internal(t.message());
  t->Bind(uuid, now);
  // An unknown or expired code gives an empty page and not an error, the same result ListTask has
  // for it.
  if (!t->Step()) return Ok(PageJson(page, limit, 0, ojson::array()));
  const int64_t taskId = t->Int(0);
  // Opening a task directly by its code is enough for downloads, so the grant is recorded here as
  // well as in ListTask.
  if (t->Int(1) != c.userId) {
    auto grant = db_.Prepare(
        "INSERT INTO grants(user_id, task_id, granted_at) VALUES(?, ?, ?) "
        "ON CONFLICT(user_id, task_id) DO UPDATE SET granted_at = excluded.granted_at");
    if (!grant) return Internal(grant.message());
    grant->Bind(c.userId, taskId, now);
    if (auto s = grant->Run(); !s) return Internal(s.message());
  }

  // Shared by the count and the page query, so both see the same rows. Its four values come first
  // in each; the page query adds the limit and the offset.
  const std::string where =
      std::string(" FROM task_files WHERE task_id = ? AND instr(name, ?) > 0 AND (? = '' OR status = ?)") + kind;
  auto cnt = db_.Prepare(("SELECT COUNT(*)" + where).c_str());
  if (!cnt) return Internal(cnt.message());
  cnt->Bind(taskId, name, status, status);
  cnt->Step();
  const int64_t count = cnt->Int(0);
  auto st = db_.Prepare((std::string("SELECT ") + kEntryColumns + where + " ORDER BY id LIMIT ? OFFSET ?").c_str());
  if (!st) return Internal(st.message());
  st->Bind(taskId, name, status, status, limit, (page - 1) * limit);
  ojson records = ojson::array();
  while (st->Step()) records.push_back(ToJson(EntryFromRow(*st)));
  if (!st->error().empty()) return Internal(st->error());
  return Ok(PageJson(page, limit, count, std::move(records)));
}

ApiReply Service::DeleteTask(const Caller& c, const json& data) {
  Fields f(data, "delete_task");
  int64_t id = f.Int("id");
  if (!f.ok()) return Bad(f.error());
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  auto task = LoadTask(db_, id);
  // Finished tasks may be deleted too, hence the false.
  if (auto refuse = CheckOwnTask(task, c.userId, now, false)) return *refuse;
  auto del = db_.Prepare("DELETE FROM tasks WHERE id = ? AND user_id = ?");
  if (!del) return Internal(del.message());
  del->Bind(id, c.userId);
  if (auto s = del->Run(); !s) return Internal(s.message());
  // The cascades have just removed the task's shard_refs, so objects that no other file refers to
  // and nobody holds are freed now, without waiting for the next cleanup.
  CollectGarbageLocked(now);
  return Ok(ojson::object());
}

ApiReply Service::DownloadFileObject(const Caller& c, const json& data) {
  Fields f(data, "download_file_object");
  std::string sign = f.Text("sign");
  int64_t storageId = f.Int("storage_id");
  if (!f.ok()) return Bad(f.error());
  if (!IsMd5Sign(sign)) return Bad("\"sign\" must be 32 lower-case hex digits");
  if (storageId != opt_.storageId) return Bad("unknown \"storage_id\"");
  const int64_t now = Now();

  std::lock_guard lock(mu_);
  // Only objects of a live task that the caller owns or has opened by its code.
  auto acc = db_.Prepare(
      "SELECT 1 FROM shard_refs r JOIN task_files tf ON tf.id = r.task_file_id JOIN tasks t ON t.id = tf.task_id "
      "WHERE r.sign = ? AND t.expire_at > ? AND (t.user_id = ? OR EXISTS "
      "(SELECT 1 FROM grants g WHERE g.user_id = ? AND g.task_id = t.id)) LIMIT 1");
  if (!acc) return Internal(acc.message());
  // The user id is bound twice, once as the task's owner and once as the holder of a grant.
  acc->Bind(sign, now, c.userId, c.userId);
  auto o = db_.Prepare("SELECT id, size, created_at, updated_at FROM objects WHERE sign = ? AND stored = 1");
  if (!o) return Internal(o.message());
  o->Bind(sign);
  // No access, no such object and a lost file all get the same reply, so the answer does not tell
  // whether the object exists.
  if (!acc->Step() || !o->Step() || !ObjectStoredLocked(sign, -1)) return Fail(kCodeNotFound, "对象不存在: " + sign);

  const int64_t expires = now + opt_.urlLifetime.count();
  UploadTaskFileShard out;
  out.id = o->Int(0);
  out.sign = sign;
  out.size = o->Int(1);
  out.status = "completed";
  out.storageId = opt_.storageId;
  out.createdAt = TimeText(o->Int(2));
  out.updatedAt = TimeText(o->Int(3));
  ojson other;
  other["download_url"] = publicUrl_ + "/storage/object/" + sign;
  // The header and the query carry two different signatures over the same object and expiry.
  // CheckDownload asks for both, so the URL without its header is not enough.
  other["download_header"] = ojson{{kDownloadAuthHeader, kDownloadAuthScheme + SignDownload("get-auth", sign, expires)}};
  other["download_query"] =
      ojson{{kQueryExpires, std::to_string(expires)}, {kQuerySignature, SignDownload("get", sign, expires)}};
  ojson reply = ToJson(out);
  reply["other"] = other;
  return Ok(reply);
}

// ---------------------------------------------------------------------------------------------
// Storage

std::string Service::SignUpload(UploadForm form, const std::string& sign, int64_t size, int64_t expires) const {
  // The signed text for a raw upload of 4096 bytes is "v1|put|raw|SIGN|4096|EXPIRES". The form is
  // part of it, so a signature for one route fails on the other. Changing the layout makes URLs
  // already given out invalid.
  const char* f = form == UploadForm::Multipart ? "multipart" : "raw";
  return HmacSha256Hex(key_, std::string("v1|put|") + f + "|" + sign + "|" + std::to_string(size) + "|" +
                                 std::to_string(expires));
}

// The part is "get" for the query and "get-auth" for the header, which keeps one signature from
// passing as the other. Upload texts begin with "v1|put|", so they cannot be mixed up with these.
std::string Service::SignDownload(const char* part, const std::string& sign, int64_t expires) const {
  return HmacSha256Hex(key_, std::string("v1|") + part + "|" + sign + "|" + std::to_string(expires));
}

namespace {

std::optional<int64_t> ParsePositive(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  // Eighteen digits always fit in 64 bits, so the conversion at the end cannot throw. Signs and
  // blanks are refused by the digit test, but a plain 0 is let through.
  if (it == q.end() || it->second.empty() || it->second.size() > 18) return std::nullopt;
  if (!std::all_of(it->second.begin(), it->second.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(it->second);
}

// Makes a missing parameter look like an empty one; the callers refuse both.
std::string Param(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

}  // namespace

// Decides from the URL and the key alone, without the database or the lock. Returns nullopt when
// the upload may go on, and only then fills out. The size given there is the signed one, not a
// figure the client could change.
std::optional<StorageRefusal> Service::CheckUpload(UploadForm form, const std::string& sign,
                                                   const std::map<std::string, std::string>& query, UploadTicket& out) {
  if (!IsMd5Sign(sign)) return StorageRefusal{400, "bad object name"};
  auto expires = ParsePositive(query, kQueryExpires);
  auto size = ParsePositive(query, kQuerySize);
  const std::string sig = Param(query, kQuerySignature);
  if (!expires || !size || sig.empty()) return StorageRefusal{403, "missing or malformed signature"};
  // A URL is still good in the very second it expires. The expiry comes from the query, but it is
  // covered by the signature tested next.
  if (*expires < Now()) return StorageRefusal{403, "URL expired"};
  if (!ConstantTimeEqual(sig, SignUpload(form, sign, *size, *expires))) return StorageRefusal{403, "signature mismatch"};
  out.sign = sign;
  out.size = *size;
  return std::nullopt;
}

// Hands the caller an open descriptor and the path; closing the one and moving or deleting the
// other is then the caller's task. O_EXCL makes the open fail on an existing name instead of
// sharing that file between two uploads.
Result<std::pair<int, std::string>> Service::CreateTempFile() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto rnd = RandomBytes(8);
    if (!rnd) return rnd.error();
    std::string path = tmpDir_ + "/" + std::to_string(tmpCounter_.fetch_add(1)) + "-" + HexEncode(*rnd) + ".part";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    // Only a name clash is worth another try; other errors, such as a full disk, end the search at
    // once.
    if (errno != EEXIST) return Error("create " + path + ": " + std::strerror(errno));
  }
  return Error("could not create a temporary file");
}

// Puts a finished temporary file in place and marks the object as stored. Nothing is read here, so
// the caller must already have checked the bytes against the ticket's sign and size.
Status Service::CommitObject(const UploadTicket& ticket, const std::string& tmpPath) {
  const std::string dest = ObjectPath(ticket.sign);
  const std::string dir = dest.substr(0, dest.rfind('/'));
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  // The two-digit directories are made on first use, so finding one already there is normal.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error("mkdir " + dir + ": " + std::strerror(errno));
  // The file is moved before the row says stored, so the mark never runs ahead of the bytes. Both
  // paths lie under the data directory, which a rename needs, as it cannot cross file systems. An
  // older copy of the object is replaced in one step.
  if (::rename(tmpPath.c_str(), dest.c_str()) != 0) return Error("rename to " + dest + ": " + std::strerror(errno));
  auto up = db_.Prepare(
      "INSERT INTO objects(sign, size, storage_id, stored, created_at, updated_at) VALUES(?, ?, ?, 1, ?, ?) "
      "ON CONFLICT(sign) DO UPDATE SET size = excluded.size, stored = 1, updated_at = excluded.updated_at");
  if (!up) return up.error();
  // The row usually exists since PrepareUploadFileObjects. If it was collected because the hold
  // lapsed during a slow upload, the insert makes it anew.
  up->Bind(ticket.sign, ticket.size, opt_.storageId, now, now);
  return up->Run();
}

// Tests the form, the expiry and both signatures before it touches the database, so a forged URL
// costs no query. Fills out only when it returns nullopt. Takes mu_ itself.
std::optional<StorageRefusal> Service::CheckDownload(const std::string& sign,
                                                     const std::map<std::string, std::string>& query,
                                                     const std::string& authHeader, DownloadTicket& out) {
  if (!IsMd5Sign(sign)) return StorageRefusal{400, "bad object name"};
  auto expires = ParsePositive(query, kQueryExpires);
  const std::string sig = Param(query, kQuerySignature);
  if (!expires || sig.empty()) return StorageRefusal{403, "missing or malformed signature"};
  if (*expires < Now()) return StorageRefusal{403, "URL expired"};
  const std::string scheme = kDownloadAuthScheme;
  // rfind with position 0 tests for a prefix. It also makes sure that the substr below starts
  // inside the text.
  if (authHeader.rfind(scheme, 0) != 0) return StorageRefusal{403, "missing storage authorization"};
  // Both signatures are compared before either result is used, and the refusal does not say which
  // one was wrong.
  const bool sigOk = ConstantTimeEqual(sig, SignDownload("get", sign, *expires));
  const bool authOk = ConstantTimeEqual(authHeader.substr(scheme.size()), SignDownload("get-auth", sign, *expires));
  if (!sigOk || !authOk) return StorageRefusal{403, "signature mismatch"};
  std::lock_guard lock(mu_);
  auto o = db_.Prepare("SELECT size FROM objects WHERE sign = ? AND stored = 1");
  if (!o) return StorageRefusal{500, "database"};
  o->Bind(sign);
  // A signed URL does not hold the object: it can be collected, or its file lost, between signing
  // and download.
  if (!o->Step() || !ObjectStoredLocked(sign, -1)) return StorageRefusal{404, "no such object"};
  out.sign = sign;
  out.size = o->Int(0);
  out.path = ObjectPath(sign);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Expiry and collection

void Service::CollectGarbageLocked(int64_t now) {
  // Lapsed holds go first, because the query below spares objects that still have one. Call with
  // mu_ held, so that no request can take a new hold between the query and the deletion.
  if (auto p = db_.Prepare("DELETE FROM pending_refs WHERE touched_at < ?")) {
    p->Bind(now - opt_.pendingGrace.count());
    (void)p->Run();
  }
  auto st = db_.Prepare(
      "SELECT id, sign FROM objects o WHERE NOT EXISTS (SELECT 1 FROM shard_refs r WHERE r.sign = o.sign) "
      "AND NOT EXISTS (SELECT 1 FROM pending_refs p WHERE p.sign = o.sign)");
  // If the query cannot be prepared nothing is deleted, and a later run tries again.
  if (!st) return;
  // The list is gathered in full before anything is deleted, so the query is not reading the table
  // while its rows go away.
  std::vector<std::pair<int64_t, std::string>> victims;
  while (st->Step()) victims.emplace_back(st->Int(0), st->Text(1));
  auto del = db_.Prepare("DELETE FROM objects WHERE id = ?");
  if (!del) return;
  for (const auto& [id, sign] : victims) {
    // The sign becomes part of a path, so it is tested once more before a file is deleted by it.
    if (IsMd5Sign(sign)) ::unlink(ObjectPath(sign).c_str());
    del->Reset();
    del->Bind(id);
    (void)del->Run();
  }
}

// Deletes the expired tasks and then collects, in that order, because the cascades from the tasks
// are what free their objects. It takes mu_, so it must not be called with the lock held. The
// server's main runs it once at start and then from the janitor thread.
void Service::RunCleanup() {
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  if (auto del = db_.Prepare("DELETE FROM tasks WHERE expire_at <= ?")) {
    del->Bind(now);
    (void)del->Run();
  }
  CollectGarbageLocked(now);
}

}  // namespace vt::server
