/*
 * Gives the commands tolerant JSON readers, path checks and a common way to fail. The readers
 * return 0, "", false or null when a field is absent or has another type. The failure helpers
 * print the message, store it in the outcome's summary and return the exit code they set, so a
 * command can return their result directly. FindTask and AllEntries go through Session::Call,
 * which finds methods only after Session::Open has filled its table.
 */
#include "cli/session.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "cli/commands.h"
#include "transfer/progress.h"

namespace vt::cli {

namespace fs = std::filesystem;

std::string Bytes(int64_t n) { return FormatProgressBytes(static_cast<double>(n)); }

int64_t IntOf(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return 0;
  return j[key].is_number_integer() ? j[key].get<int64_t>() : static_cast<int64_t>(j[key].get<double>());
}
std::string TextOf(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}
bool BoolOf(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}
// The fallback is static so that the returned reference stays valid; otherwise it points into
// args, which must outlive it.
const json& First(const json& args) {
  static const json null;
  return args.is_array() && !args.empty() ? args[0] : null;
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return p;
  // Normalizing works on the text alone and does not resolve symbolic links: from /home/u,
  // "a/../b/" becomes "/home/u/b".
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace {
// Whether a file can be made in the directory: tried for real, as permission bits do not tell
// (root, read-only mounts).
bool CanCreateIn(const std::string& dir) {
  std::string name = dir + "/.vt-write-test-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  // The callers put errno into their messages, so nothing that could change it belongs between
  // this failure and their use of it.
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(buf.data());
  return true;
}
}  // namespace

// The folder a download goes into must be (or be creatable as) a writable directory.
Result<std::string> CheckWritableDir(const std::string& dir) {
  std::string abs = Absolute(dir);
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{}: not a directory", dir));
    if (!CanCreateIn(abs)) return Error(fmt::format("{}: not writable ({})", dir, std::strerror(errno)));
    return abs;
  }
  if (errno != ENOENT) return Error(fmt::format("{}: {}", dir, std::strerror(errno)));
  // Created on the way: the nearest existing ancestor must take a new folder.
  fs::path p(abs);
  // The root is its own parent, which ends the walk. For /data/a/b with only /data present,
  // /data/a is missing, /data is tested, and the full path is returned without being created.
  while (p.has_parent_path() && p != p.parent_path()) {
    p = p.parent_path();
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{}: {} is not a directory", dir, p.string()));
      if (!CanCreateIn(p.string()))
        return Error(fmt::format("{}: cannot be created in {} ({})", dir, p.string(), std::strerror(errno)));
      return abs;
    }
    // Only a missing ancestor lets the walk continue; a refused permission, for one, is reported
    // at once.
    if (errno != ENOENT) return Error(fmt::format("{}: {}", dir, std::strerror(errno)));
  }
  return Error(fmt::format("{}: cannot be created", dir));
}

json Event(const std::string& name, const json& args) {
  // A single argument is unwrapped, so [x] is sent as x, while [] and [x, y] stay arrays.
  json data = args.is_array() && args.size() == 1 ? args[0] : args;
  return json{{"event", name}, {"data", data}};
}

int UsageError(Output& out, const std::string& command, const std::string& message, Outcome& o) {
  out.Error(message);
  std::fputs(Usage(command).c_str(), stderr);
  std::fprintf(stderr, "Try 'vt help%s%s' for more.\n", command.empty() ? "" : " ", command.c_str());
  o.summary["error"] = message;
  return o.code = kExitUsage;
}

int Fail(Output& out, Outcome& o, const std::string& message, int code) {
  out.Error(message);
  o.summary["error"] = message;
  return o.code = code;
}

int FailService(Output& out, Outcome& o, const std::string& message) {
  // The exit code is chosen from the message text, so rewording a service error can change it.
  return Fail(out, o, message, ExitForServiceError(message));
}

// The task record of a code, exactly matched.
Result<json> FindTask(Session& s, const std::string& code) {
  json filter = {{"uuid", code}, {"exact_uuid", true}, {"pagination", {{"page", 1}, {"limit", 1}}}};
  auto got = s.Call("GetTaskList", json::array({filter}));
  if (!got) return got.error();
  const json& records = (*got)["records"];
  // The code is compared again here, so a record that matches only loosely is not taken for the
  // task.
  if (!records.is_array() || records.empty() || TextOf(records[0], "uuid") != code)
    return Error(fmt::format("task {} not found", code));
  return records[0];
}

// Every entry of a task, page by page.
Result<std::vector<json>> AllEntries(Session& s, const std::string& code) {
  std::vector<json> out;
  for (int64_t page = 1;; ++page) {
    json filter = {{"uuid", code}, {"pagination", {{"page", page}, {"limit", 1000}}}};
    auto got = s.Call("ViewTaskFiles", json::array({filter}));
    if (!got) return got.error();
    const json& records = (*got)["records"];
    if (records.is_array())
      for (const auto& r : records) out.push_back(r);
    int64_t pages = IntOf(*got, "pages");
    // An empty page ends the loop even if more pages were announced. A missing "pages" reads as 0
    // and stops after the first; 2300 entries take three requests. A failure on any page discards
    // what was gathered.
    if (page >= pages || !records.is_array() || records.empty()) break;
  }
  return out;
}

}  // namespace vt::cli
