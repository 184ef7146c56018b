/*
 * Turns service outcomes into reply envelopes, checks text that callers send, and converts task
 * and entry records between SQL rows, request JSON and C++ structs. A row is read by column
 * position, so each SELECT list and the code that unpacks it must change together. Failures come
 * back as values: a Result error from the database, an error text from the request reader, or an
 * ApiReply with a code. The paging pair works in order: NormalisePage makes the numbers usable,
 * and PageJson relies on a positive limit.
 */
#include "server/actions/service_util.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "server/actions/payload.h"
#include "utils/timefmt.h"

namespace vt::server {

using nlohmann::json;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string TimeText(int64_t unixSeconds) {
  return LocalRfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
}

ApiReply Fail(int code, std::string message) {
  ApiReply r;
  r.code = code;
  r.message = std::move(message);
  // A reply starts with "{}" as its data; a refusal carries an empty string instead.
  r.data.clear();
  return r;
}

ApiReply Bad(const std::string& message) { return Fail(kCodeBadRequest, "参数错误: " + message); }
ApiReply Unavailable(const std::string& detail) {
  ApiReply r = Fail(kCodeUnavailable, kUnavailableMessage);
  r.error = detail;
  return r;
}
// The detail goes only into the reply's error field, while the message stays generic. The detail's
// text also decides between 503 and 500, so callers must pass the database's error on unaltered.
ApiReply Internal(const std::string& detail) {
  // A database that cannot answer now (a restart, a lost connection) is not a fault of the
  // request: the caller is asked to come again.
  if (IsDbUnavailable(detail)) return Unavailable(detail);
  ApiReply r = Fail(kCodeInternal, "服务内部错误");
  r.error = detail;
  return r;
}

void LogFault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "vantor-server: %s: %s\n", what, detail.c_str());
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Accepts 100000 to 999999; a leading zero is refused, so "012345" fails.
bool IsSixDigitCode(const std::string& s) {
  if (s.size() != 6 || s[0] == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both slash kinds separate components, whatever the platform. Only a component that is exactly
// ".." is refused, so "a/..b" passes while "a\..\b" does not.
bool IsSafeRelativeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
  size_t start = 0;
  size_t levels = 0;
  // Runs one step past the end so that the last component, which no separator follows, is checked
  // too.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const size_t len = i - start;
      if (len == 2 && name.compare(start, len, "..") == 0) return false;
      if (len > kMaxNameComponentBytes) return false;
      // Empty and "." components don't count as levels: "a//./b" has two.
      if (len > 0 && !(len == 1 && name[start] == '.') && ++levels > kMaxNameLevels) return false;
      start = i + 1;
    }
  }
  return true;
}

Result<std::optional<TaskRow>> LoadTask(Db& db, int64_t id, bool lock) {
  const std::string sql =
      "SELECT id, user_id, storage_id, expire_at, status, uuid, created_at, updated_at FROM tasks WHERE id = ?" +
      (lock ? ForUpdate(db) : std::string());
  auto st = db.Prepare(sql.c_str());
  if (!st) return st.error();
  st->Bind(id);
  // Step is false both for no row and for a failure; the error text tells them apart, so a
  // database fault is not taken for a missing task.
  if (!st->Step()) {
    if (!st->error().empty()) return Error(st->error());
    return std::optional<TaskRow>{};
  }
  return std::optional<TaskRow>(
      TaskRow{st->Int(0), st->Int(1), st->Int(2), st->Int(3), st->Text(4), st->Text(5), st->Int(6), st->Int(7)});
}

const char* const kEntryColumns =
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
  // Parsing with exceptions off yields a discarded value for malformed text instead of throwing.
  if (!st.IsNull(10)) e.other = json::parse(st.Text(10), nullptr, false);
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
  // Progress is not among the columns read; it is derived here, for completed entries only.
  if (e.status == "completed") {
    e.progress = e.size;
    e.percent = 100;
  }
  return e;
}

// Returns an empty string on success, else the reader's error; k may then be partly filled and
// should not be used.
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
  // On a const json, operator[] requires the key to exist, so this lookup waits until the reader
  // reports no error.
  if (f.ok()) k.shardsNull = data["shards"].is_null();
  return f.ok() ? std::string() : f.error();
}

ojson PageJson(int64_t page, int64_t limit, int64_t count, ojson records) {
  ojson out;
  out["page"] = page;
  // Rounds up: 41 records at 20 per page give 60 / 20 = 3 pages, and no records give 0.
  out["pages"] = (count + limit - 1) / limit;
  out["limit"] = limit;
  out["count"] = count;
  out["records"] = std::move(records);
  return out;
}

void NormalisePage(int64_t& page, int64_t& limit) {
  if (limit <= 0) limit = kDefaultPageLimit;
  if (limit > kMaxPageLimit) limit = kMaxPageLimit;
  if (page <= 0) page = 1;
  // Caps the page so that page * limit fits in int64_t; the limit is already at least 1 here,
  // which keeps the division valid.
  if (page > INT64_MAX / limit) page = INT64_MAX / limit;
}

}  // namespace vt::server
