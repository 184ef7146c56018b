/*
 * Starts and stops the service and takes each API request from its raw envelope to the handler of
 * its action. Open prepares the directory, the stores, the signing key and the database in that
 * order, and must succeed before requests are handled. HandleEnvelope checks the envelope,
 * authenticates the caller and passes the parsed data to Dispatch. The remaining methods are
 * shared by handlers: they load a task on behalf of its owner, push back the expiry of uploads in
 * progress, and tell whether an object is stored and who sent it.
 */
#include "server/actions/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "api/request_token.h"
#include "server/actions/payload.h"
#include "server/actions/service_util.h"
#include "server/common/text.h"
#include "server/db/schema.h"
#include "server/store/s3_object_store.h"

namespace vt::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An address gets four times the free misses of an account: with lookupFreeMisses at 5, that is
// 20.
CodeGuardLimits GuardLimits(const Options& o) {
  CodeGuardLimits l;
  l.freeMissesAccount = o.lookupFreeMisses;
  l.freeMissesAddress = o.lookupFreeMisses * 4;
  return l;
}

// Wrong passwords: a few free per account and per address, then the doubling block, on the
// address for every account there (a spray over many names); sign-ins themselves are counted
// only loosely (each costs a slow hash).
CodeGuardLimits SignInLimits() {
  CodeGuardLimits l;
  l.subject = "login:";
  l.freeMissesAccount = 5;
  l.freeMissesAddress = 30;
  l.burstAccount = 60;
  l.refillAccount = 2;
  l.burstAddress = 600;
  l.refillAddress = 20;
  l.addressBlocksEveryone = true;
  return l;
}

// New accounts per address and hour (all new accounts share the account side: not limited).
CodeGuardLimits RegistrationLimits(const Options& o) {
  // The burst is the whole hourly allowance and the refill spreads it over 3600 seconds: 36 an
  // hour gives 0.01. The divisor is a floating-point literal so that small allowances do not round
  // down to 0.
  CodeGuardLimits l;
  l.subject = "register:";
  l.burstAccount = 1e9;
  l.refillAccount = 1e9;
  l.burstAddress = o.newAccountsPerHour;
  l.refillAddress = o.newAccountsPerHour / 3600.0;
  return l;
}

}  // namespace

// Members are initialised in declaration order, whatever the order here, so opt_ must be declared
// before the guards that read it. The parameter itself has been moved from by then.
Service::Service(Options options, Faults& faults)
    : opt_(std::move(options)),
      faults_(faults),
      guard_(GuardLimits(opt_)),
      signInGuard_(SignInLimits()),
      registrationGuard_(RegistrationLimits(opt_)) {}

Service::~Service() { Close(); }

// StopRemovals returns before the database closes. An explicit Close followed by the destructor
// runs this twice, so both steps must tolerate a repeat.
void Service::Close() {
  StopRemovals();
  std::lock_guard lock(mu_);
  db_.Close();
}

void Service::SetPublicUrl(std::string url) { signer_.SetPublicUrl(std::move(url)); }

// Stops at the first failure and returns it; steps already done are not undone here.
Status Service::Open() {
  std::error_code ec;
  fs::create_directories(opt_.dataDir, ec);
  if (ec) return Error("create directory " + opt_.dataDir + ": " + ec.message());
  ::chmod(opt_.dataDir.c_str(), 0700);
  if (auto st = local_.Open(opt_.dataDir); !st) return st;
  // MiB to bytes, in 64 bits: 4096 MiB is 4294967296, too much for a 32-bit product.
  local_.SetMinFree(opt_.minFreeMiB * (int64_t{1} << 20));
  // The local store is opened in either case. Only a configured object store moves store_ away
  // from its initial value.
  if (!opt_.objectStore.empty()) {
    auto where = ParseS3Location(opt_.objectStore);
    if (!where) return where.error();
    auto creds = S3ObjectStore::CredentialsFromEnvironment();
    if (!creds) return creds.error();
    auto uploadCreds = S3ObjectStore::UploadCredentialsFromEnvironment();
    if (!uploadCreds) {
      std::fprintf(stderr,
                   "vantor-server: warning: S3_UPLOAD_ACCESS_KEY/S3_UPLOAD_SECRET_KEY are not set; upload URLs are "
                   "signed with the service's own credential, and a client can add x-amz-copy-source to copy any "
                   "object of the bucket\n");
    }
    remote_ = std::make_unique<S3ObjectStore>(*where, *creds, uploadCreds);
    if (auto st = remote_->Open(opt_.dataDir); !st) return st;
    // store_ does not own the store, remote_ does; it is switched only once the remote store has
    // opened.
    store_ = remote_.get();
  }
  if (auto st = signer_.Open(opt_.dataDir + "/storage.key"); !st) return st;

  std::lock_guard lock(mu_);
  if (!opt_.db.empty()) {
    if (auto st = db_.OpenPostgres(opt_.db, opt_.dbConnections); !st) return st;
    // The shared guards use the same limits as the in-process ones but work on db_, so they are
    // created only after the connection succeeded. With the database file they are not created.
    sharedGuard_ = std::make_unique<SharedCodeGuard>(db_, GuardLimits(opt_));
    sharedSignInGuard_ = std::make_unique<SharedCodeGuard>(db_, SignInLimits());
    sharedRegistrationGuard_ = std::make_unique<SharedCodeGuard>(db_, RegistrationLimits(opt_));
  } else if (auto st = db_.Open(opt_.dataDir + "/vantor.db"); !st) {
    return st;
  }
  return InitSchema();
}

// ---------------------------------------------------------------------------------------------
// Envelope

ApiReply Service::HandleEnvelope(const std::string& body, const ApiHeaders& h) {
  ApiReply reply;
  std::string action;
  // Every return goes through here. action is captured by reference, so a refusal made before it
  // is read carries an empty one. The name from the header is only a fallback for replies that
  // name nobody.
  auto finish = [&](ApiReply r) {
    r.action = action;
    if (r.username.empty()) r.username = h.username;
    return r;
  };

  std::string envErr;
  auto parsed = ParseLimited(body, envErr);
  if (!parsed || !parsed->is_object()) return finish(Bad("the body must be a JSON object"));
  json& env = *parsed;
  if (!env.contains("actions") || !env["actions"].is_string()) return finish(Bad("\"actions\" must be a text"));
  // Cleaned and cut before use, because the text goes back to the client, for example in the
  // unknown-action message.
  action = TruncateUtf8(ValidUtf8(env["actions"].get<std::string>()), 64);
  if (!env.contains("data") || !env["data"].is_string()) return finish(Bad("\"data\" must be a text holding JSON"));

  // Parameters and case are ignored: "Application/JSON; charset=utf-8" passes. Without a semicolon
  // find gives npos and substr keeps the whole text.
  std::string ct = Lower(Trim(h.contentType.substr(0, h.contentType.find(';'))));
  if (ct != "application/json") return finish(Bad("Content-Type must be application/json"));
  if (h.source.empty() || h.version.empty()) return finish(Bad("the vt-source and vt-version headers are required"));
  if (!vt::api::VerifyToken(h.sign)) return finish(Fail(kCodeUnauthorized, "请求签名无效 (vt-sign)"));

  std::string perr;
  auto data = ParseObject(env["data"].get<std::string>(), perr);
  if (!data) return finish(Bad(perr));

  if (auto f = faults_.TakeActionFailure(action)) return finish(Fail(f->code, f->message));

  if (action == "login") return finish(Login(*data, h.remoteAddr));

  std::string fault;
  auto caller = Authenticate(h, &fault);
  // A non-empty fault means the check itself could not be made; that is answered as an internal
  // error, so the client is not told that its credentials are wrong.
  if (!caller) return finish(fault.empty() ? Fail(kCodeUnauthorized, caller.message()) : Internal(fault));
  ApiReply r = Dispatch(action, *data, *caller);
  r.username = caller->name;
  return finish(std::move(r));
}

// A lookup that fails also gives false here, since no fault is asked for.
bool Service::HeadersAuthorised(const ApiHeaders& h) { return vt::api::VerifyToken(h.sign) && Authenticate(h).ok(); }

ApiReply Service::Dispatch(const std::string& action, const json& data, const Caller& c) {
  if (action == "self_update") return SelfUpdate(data);
  if (action == "prepare_upload") return PrepareUpload(c, data);
  if (action == "prepare_upload_task_file") return PrepareUploadTaskFile(c, data);
  if (action == "prepare_upload_file_objects") return PrepareUploadFileObjects(c, data);
  if (action == "file_object_completed") return FileObjectCompleted(c, data);
  if (action == "task_file_completed") return TaskFileCompleted(c, data);
  if (action == "task_completed") return TaskCompleted(c, data);
  if (action == "task_unfinished") return TaskUnfinished(c, data);
  if (action == "list_task") return ListTask(c, data);
  if (action == "task_detail") return TaskDetail(c, data);
  if (action == "delete_task") return DeleteTask(c, data);
  if (action == "download_file_object") return DownloadFileObject(c, data);
  if (action == "reusable_files") return ReusableFiles(c, data);
  return Fail(kCodeBadRequest, "未知操作: " + action);
}

// Returns nullopt when the task may be used and the refusal otherwise; out is written only on
// success. Expiry is exclusive: a task with expireAt 1000 is already gone at 1000, even for its
// owner.
std::optional<ApiReply> Service::OwnTaskLocked(const Caller& c, int64_t taskId, int64_t now, bool mustBeOpen,
                                               TaskRow& out, bool lockRow) {
  auto t = LoadTask(db_, taskId, lockRow);
  if (!t) return Internal(t.message());
  if (!*t || (*t)->expireAt <= now) return Fail(kCodeNotFound, "任务不存在或已过期");
  if ((*t)->userId != c.userId) return Fail(kCodeForbidden, "无权操作该任务");
  if (mustBeOpen && !IsOpenTaskStatus((*t)->status)) return Fail(kCodeConflict, "任务已结束，不能再修改");
  out = **t;
  // Writes to the database only: out keeps the status and times from before the refresh.
  if (mustBeOpen) KeepUploadOpenLocked(out, now);
  return std::nullopt;
}

// Accepts a task in any status and, with mustBeOpen false, does not extend its life. The action
// text becomes the prefix of messages about "id".
std::optional<ApiReply> Service::OwnTaskOfRequestLocked(const Caller& c, const json& data, const char* action,
                                                        int64_t now, TaskRow& out) {
  Fields f(data, action);
  const int64_t id = f.Int("id");
  if (!f.ok()) return Bad(f.error());
  return OwnTaskLocked(c, id, now, false, out);
}

// Each sign of activity moves the expiry on, but never past the full lifetime. With lifetimes of
// 1000 and 300 and creation at 0, activity at 500 gives 800 and at 900 gives 1000, not 1200.
int64_t Service::UnfinishedExpiry(int64_t createdAt, int64_t now) const {
  return std::min(createdAt + opt_.taskLifetime.count(), now + opt_.unfinishedLifetime.count());
}

// A second's accuracy is plenty for listing and expiry; the write is skipped within that.
constexpr int64_t kKeepOpenEvery = 5;

// Last updated at 100, a processing task is skipped at 104 and written at 105. An unfinished one
// is written at once, which returns it to processing. The status condition in the UPDATE keeps a
// task that has ended meanwhile from being reopened.
void Service::KeepUploadOpenLocked(const TaskRow& task, int64_t now) {
  if (task.status == kTaskStatusProcessing && task.updatedAt + kKeepOpenEvery > now) return;
  auto up = db_.Prepare(
      "UPDATE tasks SET status = 'processing', updated_at = ?, expire_at = ? WHERE id = ? AND status IN "
      "('processing', 'unfinished')");
  // Keeping a task open is a courtesy to the call that made it: a failure here (the database
  // gone for a moment) fails nothing, but it is said in the log.
  if (!up) {
    LogFault("keeping an upload open", up.message());
    return;
  }
  up->Bind(now, UnfinishedExpiry(task.createdAt, now), task.id);
  if (auto s = up->Run(); !s) LogFault("keeping an upload open", s.message());
}

void Service::KeepUserUploadsOpenLocked(int64_t userId, int64_t now) {
  {
    // Every object call of an upload comes here: this process writes at most once in that time
    // per account, instead of asking the database each time to change nothing.
    constexpr size_t kPruneAbove = 10000;
    std::lock_guard kept(keptOpenMu_);
    if (keptOpenAt_.size() > kPruneAbove) {
      // Entries this old would let the next call write anyway, so dropping them changes nothing.
      std::erase_if(keptOpenAt_, [&](const auto& e) { return e.second + kKeepOpenEvery <= now; });
    }
    auto [at, fresh] = keptOpenAt_.try_emplace(userId, now);
    if (!fresh && at->second + kKeepOpenEvery > now) return;
    // Stamped before the write, so if that fails this process does not try again for the account
    // until the interval has passed.
    at->second = now;
  }
  // The CASE is UnfinishedExpiry in SQL, the earlier of the two limits for each task. Tasks
  // already expired are left alone, as are those refreshed within the interval by another path.
  auto up = db_.Prepare(
      "UPDATE tasks SET updated_at = ?, expire_at = CASE WHEN created_at + ? < ? THEN created_at + ? ELSE ? END "
      "WHERE user_id = ? AND status = 'processing' AND updated_at <= ? AND expire_at > ?");
  if (!up) {
    LogFault("keeping uploads open", up.message());
    return;
  }
  const int64_t full = opt_.taskLifetime.count();
  const int64_t until = now + opt_.unfinishedLifetime.count();
  // The values follow the placeholders in order; full and until come twice because the CASE
  // compares them and then yields one.
  up->Bind(now, full, until, full, until, userId, now - kKeepOpenEvery, now);
  if (auto s = up->Run(); !s) LogFault("keeping uploads open", s.message());
}

// A negative size accepts any recorded size, as HeldContentLocked asks with -1. False means either
// not stored or not known; fault is set only in the second case and never cleared, so the caller
// must pass it in empty.
bool Service::ObjectStoredLocked(const std::string& sign, int64_t size, std::string* fault) {
  auto st = db_.Prepare("SELECT size FROM objects WHERE sign = ? AND stored = 1");
  if (!st) {
    if (fault) *fault = st.message();
    return false;
  }
  st->Bind(sign);
  if (!st->Step()) {
    if (fault && !st->error().empty()) *fault = st->error();
    return false;
  }
  if (size >= 0 && st->Int(0) != size) return false;
  // The row alone is not enough: the store must also have the object at the recorded size.
  return store_->Has(sign, st->Int(0));
}

// Reports a failed lookup through fault in the same way as ObjectStoredLocked. HeldContentLocked
// needs both, so content that is stored but was sent by another account does not count as held.
bool Service::UploadedByLocked(int64_t userId, const std::string& sign, std::string* fault) {
  auto st = db_.Prepare("SELECT 1 FROM object_uploaders WHERE user_id = ? AND sign = ?");
  if (!st) {
    if (fault) *fault = st.message();
    return false;
  }
  st->Bind(userId, sign);
  if (st->Step()) return true;
  if (fault && !st->error().empty()) *fault = st->error();
  return false;
}

// Runs as the last step of Open, for either kind of database.
Status Service::InitSchema() { return MigrateSchema(db_, SchemaMigrations()); }

}  // namespace vt::server
