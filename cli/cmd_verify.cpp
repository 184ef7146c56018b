// vt verify: a local folder compared with a task, and its repair.

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/app_services.h"
#include "cli/commands.h"
#include "cli/session.h"

namespace vt::cli {

namespace {

// Exit statuses of vt verify: everything matches, something differs, it could not be told.
constexpr int kVerifyMatch = 0;
constexpr int kVerifyDiffers = 1;
// Used for a missing folder, a failed connection and a refused call alike, so that 1 keeps the
// single meaning "differences found".
constexpr int kVerifyError = 2;

// Picks the wording by "kind". Paths and link targets go through Printable before they reach the
// terminal.
std::string DifferenceLine(const json& d) {
  const std::string kind = TextOf(d, "kind");
  const std::string path = Printable(TextOf(d, "path"));
  if (kind == "missing") return "missing: " + path;
  if (kind == "content") return "different content: " + path;
  if (kind == "size")
    return fmt::format("different size: {} ({} here, {} in the task)", path, Bytes(IntOf(d, "local_size")),
                       Bytes(IntOf(d, "task_size")));
  if (kind == "type")
    return fmt::format("not a {}: {} (a {} here)", TextOf(d, "task_type"), path, TextOf(d, "local_type"));
  if (kind == "link_target")
    return fmt::format("wrong link target: {} (-> {} here, -> {} in the task)", path,
                       Printable(TextOf(d, "local_target")), Printable(TextOf(d, "task_target")));
  // The modes arrive as plain integers and are shown in octal, padded to four digits: 420 prints
  // as 0644.
  if (kind == "mode")
    return fmt::format("mode differs: {} ({:04o} here, {:04o} in the task)", path, IntOf(d, "local_mode"),
                       IntOf(d, "task_mode"));
  if (kind == "extra") return fmt::format("extra {} not in the task: {}", TextOf(d, "local_type"), path);
  // A kind without wording of its own still gives a line, so no difference is dropped from the
  // output.
  return kind + ": " + path;
}

// The differences, one line (or JSON record) each, and the summary line.
void Report(Output& out, const json& v) {
  // The const operator[] does not insert a missing key, so v must carry "differences" and
  // "counts"; a value there that is not an array is taken as none.
  const json& list = v["differences"];
  if (list.is_array())
    for (const auto& d : list) {
      out.Json({{"event", "difference"}, {"data", d}});
      out.Line(DifferenceLine(d));
    }
  const int64_t entries = IntOf(v, "entries");
  const int64_t matching = IntOf(v, "matching");
  const size_t n = list.is_array() ? list.size() : 0;
  if (n == 0) {
    out.Line(fmt::format("{}: {} entries, all match", Printable(TextOf(v, "folder")), entries));
    return;
  }
  std::string kinds;
  if (v["counts"].is_array())
    for (const auto& c : v["counts"])
      kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", IntOf(c, "count"), TextOf(c, "kind"));
  // The differing number is a subtraction, not the length of the list: 10 entries with 8 matching
  // and one "missing" and one "mode" print "10 entries, 8 match, 2 differ (1 missing, 1 mode)".
  out.Line(fmt::format("{}: {} entries, {} match, {} differ ({})", Printable(TextOf(v, "folder")), entries, matching,
                       entries - matching, kinds));
}

// Turns the array of kind and count pairs into one object keyed by kind, such as {"missing": 2,
// "mode": 1}. A repeated kind keeps its last count, and no array gives {}.
json Counts(const json& v) {
  json c = json::object();
  if (v["counts"].is_array())
    for (const auto& x : v["counts"]) c[TextOf(x, "kind")] = IntOf(x, "count");
  return c;
}

}  // namespace

// Run ignores the returned value and reads o.code, so each way out has to set it or hand o to a
// helper.
int Verify(const Invocation& inv, Output& out, Outcome& o) {
  auto code = TaskCodeArgument(inv.operands[0]);
  if (!code) return UsageError(out, "verify", code.message(), o);
  // Only the repair call reads this flag; without the check a plain verify would silently ignore
  // it.
  if (inv.Has("delete-extra") && !inv.Has("repair"))
    return UsageError(out, "verify", "--delete-extra goes with --repair", o);
  // Stored before the steps that can fail, so the summary of a failed run names the task too.
  o.summary["code"] = *code;
  const bool repair = inv.Has("repair");

  Session s(out);
  s.Open("verify");
  // Without DIR: where the task was last downloaded whole, else where vt download would put it.
  std::string dir = inv.operands.size() > 1 ? inv.operands[1] : LastFolderOf(*code);
  if (dir.empty()) dir = s.app().config.Read([](const AppConfig& c) { return c.defaultDownloadPath; });
  if (dir.empty()) dir.assign(1, '.');  // the current directory
  // One absolute path serves the folder test, its error message and the back-end call.
  dir = Absolute(dir);
  struct stat st {};
  // stat follows links, so a symbolic link to a folder is accepted. Testing before Connect lets a
  // wrong folder fail without the service.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(out, o, fmt::format("{}: no such folder", dir), kVerifyError);
  if (s.Connect() != kExitOk) return o.code = kVerifyError;

  Result<json> got = repair ? s.Call("RepairLocalFolder", json::array({*code, dir, inv.Has("delete-extra")}))
                            : s.Call("VerifyLocalFolder", json::array({*code, dir}));
  if (!got) {
    std::string msg = got.message();
    if (msg == "未找到指定的任务") msg = fmt::format("task {} not found", *code);
    return Fail(out, o, msg, kVerifyError);
  }
  const json& result = *got;
  // A repair answers with a comparison from before and one from after, a plain verify with the
  // comparison itself. The report and exit status below use the state after the repair.
  const json& final = repair ? result["after"] : result;
  if (repair) {
    out.Line(fmt::format("before the repair: {} difference(s)",
                         result["before"]["differences"].is_array() ? result["before"]["differences"].size() : 0));
    out.Line(
        fmt::format("fetched {} file(s) again, patched {} file(s) ({} object(s), {}); {} link(s), {} mode(s), "
                    "{} extra(s) removed",
                    IntOf(result, "files_fetched"), IntOf(result, "files_patched"), IntOf(result, "objects_fetched"),
                    Bytes(IntOf(result, "bytes_fetched")), IntOf(result, "links_set"), IntOf(result, "modes_set"),
                    IntOf(result, "extras_removed")));
    // Failures are printed but do not set the status; what still differs afterwards does.
    if (result["failures"].is_array())
      for (const auto& f : result["failures"]) out.Error(Printable(f.is_string() ? f.get<std::string>() : f.dump()));
    for (const char* key : {"files_fetched", "files_patched", "objects_fetched", "bytes_fetched", "links_set",
                            "modes_set", "extras_removed"})
      o.summary[key] = IntOf(result, key);
    o.summary["before"] = Counts(result["before"]);
  }
  Report(out, final);
  o.summary["folder"] = TextOf(final, "folder");
  o.summary["entries"] = IntOf(final, "entries");
  o.summary["matching"] = IntOf(final, "matching");
  o.summary["differences"] = Counts(final);
  // The same test as in Report, so the exit status agrees with the printed summary line.
  const bool same = !final["differences"].is_array() || final["differences"].empty();
  return o.code = same ? kVerifyMatch : kVerifyDiffers;
}

}  // namespace vt::cli
