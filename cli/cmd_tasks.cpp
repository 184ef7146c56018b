// vt ls, files, rm, login, logout, whoami and settings.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/server_select.h"
#include "app/app.h"
#include "app/app_services.h"
#include "base/constants.h"
#include "base/log.h"
#include "base/paths.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/progress_view.h"
#include "cli/session.h"
#include "transfer/digest_cache.h"
#include "transfer/progress.h"
#include "utils/strings.h"

namespace vt::cli {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// task queries

std::string ModeText(int64_t mode, bool dir, bool link) {
  // A directory wins over a link when both flags are set, so an entry marked as both shows "d".
  std::string s = dir ? "d" : link ? "l" : "-";
  const char* rwx = "rwxrwxrwx";
  // Walks the nine permission bits from 8 down to 0, so i = 0 tests the owner's read bit. Mode
  // 0640 has bits 8, 7 and 5 set and gives "rw-r-----". Bits above the ninth are not shown.
  for (int i = 0; i < 9; ++i) s += (mode & (1 << (8 - i))) ? rwx[i] : '-';
  return s;
}

// Both numbers are checked before the session is opened, so a bad --page or --limit ends as a
// usage error without a request.
int List(const Invocation& inv, Output& out, Outcome& o) {
  long long page = 1, limit = 20;
  if (inv.Has("page")) {
    auto n = NumberArgument("page", inv.Value("page"), 1, 1000000);
    if (!n) return UsageError(out, "ls", n.message(), o);
    page = *n;
  }
  if (inv.Has("limit")) {
    auto n = NumberArgument("limit", inv.Value("limit"), 1, 1000);
    if (!n) return UsageError(out, "ls", n.message(), o);
    limit = *n;
  }
  Session s(out);
  s.Open("ls");
  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
  // An option that was not given goes into the filter as an empty string, not as a missing key.
  json filter = {
      {"path", inv.Value("path")}, {"status", inv.Value("status")}, {"pagination", {{"page", page}, {"limit", limit}}}};
  auto got = s.Call("GetTaskList", json::array({filter}));
  if (!got) return FailService(out, o, got.message());
  // The whole reply is kept for the summary as it came; the rows below are a view of it with the
  // texts passed through Printable.
  o.summary["result"] = *got;
  const json& records = (*got)["records"];
  out.Line(fmt::format("{:<8} {:<11} {:>6} {:>11}  {:<19}  {:<19}  {}", "CODE", "STATUS", "FILES", "SIZE", "CREATED",
                       "EXPIRES", "PATH"));
  // If the records are not an array, the header and the page line are still printed and the
  // command succeeds.
  if (records.is_array()) {
    for (const auto& r : records) {
      // The column widths repeat those of the header above; change both together or the table no
      // longer lines up.
      out.Line(fmt::format("{:<8} {:<11} {:>6} {:>11}  {:<19}  {:<19}  {}", Printable(TextOf(r, "uuid")),
                           Printable(TextOf(r, "status")), IntOf(r, "file_count"), Bytes(IntOf(r, "file_size")),
                           Printable(TextOf(r, "created_at")), Printable(TextOf(r, "expire")),
                           Printable(TextOf(r, "path"))));
    }
  }
  out.Line(fmt::format("page {} of {} ({} tasks)", IntOf(*got, "page"), IntOf(*got, "pages"), IntOf(*got, "count")));
  return o.code = kExitOk;
}

// Reads operands[0] without testing the count, so the command table has to require at least one
// operand for this command. The same holds for Remove and Download.
int Files(const Invocation& inv, Output& out, Outcome& o) {
  if (!IsTaskCode(inv.operands[0]))
    return UsageError(out, "files", fmt::format("'{}' is not a task code (six digits)", inv.operands[0]), o);
  const std::string code = inv.operands[0];
  Session s(out);
  s.Open("files");
  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
  // The task record is fetched as well as its entries: it tells an unknown code apart, and its
  // file_size supplies the total in the last line.
  auto task = FindTask(s, code);
  if (!task) return FailService(out, o, task.message());
  auto entries = AllEntries(s, code);
  if (!entries) return FailService(out, o, entries.message());
  json list = json::array();
  for (const auto& e : *entries) {
    bool dir = BoolOf(e, "dir"), link = BoolOf(e, "link");
    std::string name = Printable(TextOf(e, "name"));
    // A link shows its target after the name, as in "a -> b", but only when the entry carries an
    // "other" object to read it from.
    if (link && e.contains("other") && e["other"].is_object()) name += " -> " + Printable(TextOf(e["other"], "target"));
    out.Line(fmt::format("{} {:>11}  {:<10} {}", ModeText(IntOf(e, "mode"), dir, link),
                         dir || link ? "-" : Bytes(IntOf(e, "size")), Printable(TextOf(e, "status")), name));
    // The entry is stored unchanged, so the summary has the raw name and mode where the printed
    // line has the Printable and rwx forms.
    list.push_back(e);
  }
  out.Line(fmt::format("{} entries, {}", entries->size(), Bytes(IntOf(*task, "file_size"))));
  o.summary["code"] = code;
  o.summary["entries"] = list;
  return o.code = kExitOk;
}

// A line from standard input (without its newline); nullopt at the end of input.
std::optional<std::string> ReadLine(bool echo) {
  // Echo is switched off only when the caller asks for it and standard input is a terminal. A pipe
  // is read as it is, so the same call serves a typed password and --password-stdin.
  termios old{};
  bool restore = false;
  if (!echo && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0) {
    termios quiet = old;
    // Just the echo flag is cleared. Line editing and the signal keys stay as they were, so
    // backspace still works while a password is typed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Set only if the change took effect; otherwise there is nothing to put back and no newline to
    // make up for.
    restore = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (restore) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // The Enter key was not echoed either, so the line is ended here, on stderr to keep standard
    // output for results.
    std::fputs("\n", stderr);
  }
  // A last line without a newline still counts as a line: getline fails only when it could read
  // nothing at all.
  if (!got) return std::nullopt;
  // Input with CRLF line ends would otherwise leave a '\r' at the end of a password or an answer.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Remove(const Invocation& inv, Output& out, Outcome& o) {
  if (!IsTaskCode(inv.operands[0]))
    return UsageError(out, "rm", fmt::format("'{}' is not a task code (six digits)", inv.operands[0]), o);
  const std::string code = inv.operands[0];
  const bool asked = !inv.Has("yes");
  // Refused before the session is opened: without a terminal nobody can answer, and a piped line
  // must not count as a confirmation.
  if (asked && !::isatty(STDIN_FILENO))
    return UsageError(out, "rm", "no terminal to confirm on: add -y to delete without asking", o);
  Session s(out);
  s.Open("rm");
  if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
  // Looked up even with -y, because DeleteTask takes the numeric id from the task record and not
  // the six-digit code.
  auto task = FindTask(s, code);
  if (!task) return FailService(out, o, task.message());
  o.summary["code"] = code;
  if (asked) {
    std::fprintf(stderr, "delete task %s (%s, %lld files, %s)? [y/N] ", code.c_str(),
                 Printable(TextOf(*task, "path")).c_str(), static_cast<long long>(IntOf(*task, "file_count")),
                 Bytes(IntOf(*task, "file_size")).c_str());
    auto answer = ReadLine(true);
    // The end of input becomes an empty answer, which means no, like a bare Enter. Just "y", "Y"
    // and "yes" delete; "Yes" does not.
    std::string a = answer ? TrimSpace(*answer) : "";
    if (a != "y" && a != "Y" && a != "yes") {
      // The summary says explicitly that nothing was deleted, and the exit status is kExitFailed,
      // so a script can tell a refusal from a deletion.
      o.summary["deleted"] = false;
      return Fail(out, o, "not deleted", kExitFailed);
    }
  }
  auto got = s.Call("DeleteTask", json::array({IntOf(*task, "id")}));
  if (!got) return FailService(out, o, got.message());
  o.summary["deleted"] = true;
  out.Line(fmt::format("deleted task {}", code));
  return o.code = kExitOk;
}

// ---------------------------------------------------------------------------------------------
// account, settings, version

int Login(const Invocation& inv, Output& out, Outcome& o) {
  std::string user = inv.operands.empty() ? "" : inv.operands[0];
  const bool fromStdin = inv.Has("password-stdin");
  // The password prompt needs a terminal. This is tested before anything is asked, so a script
  // gets the usage error at once.
  if (!fromStdin && !::isatty(STDIN_FILENO))
    return UsageError(out, "login", "no terminal to ask the password on: use --password-stdin", o);
  if (user.empty()) {
    // With --password-stdin the first input line is the password, so the user name cannot be read
    // from there too and has to be an operand.
    if (fromStdin) return UsageError(out, "login", "name the user when the password comes from standard input", o);
    std::fputs("user name: ", stderr);
    user = TrimSpace(ReadLine(true).value_or(""));
  }
  if (!fromStdin) std::fputs("password: ", stderr);
  // Unlike the typed user name, the password is not trimmed, since spaces at its ends may belong
  // to it. The end of input gives an empty password, which the next line refuses.
  std::string password = ReadLine(false).value_or("");
  if (user.empty() || password.empty()) return UsageError(out, "login", "user name and password must not be empty", o);

  Session s(out);
  s.Open("login");
  // Uses Reach and not the Connect of the other commands; the credentials just entered are sent by
  // the Login call that follows.
  if (int rc = s.Reach(); rc != kExitOk) return o.code = rc;
  auto got = s.Call("Login", json::array({user, password}));
  if (!got) return Fail(out, o, "sign-in failed: " + got.message(), kExitService);
  s.SaveChangedSettings();
  // A failure here is reported but does not change the exit status, because the sign-in itself has
  // already succeeded.
  if (auto st = s.Call("UpdateLastActivity", json::array()); !st)
    out.Error("could not write the login record: " + st.message());
  o.summary["username"] = user;
  out.Line("signed in as " + Printable(user));
  return o.code = kExitOk;
}

// Goes straight to the Logout call without Connect or Reach, and a failure therefore ends with
// kExitFailed, not with the service status.
int Logout(Output& out, Outcome& o) {
  Session s(out);
  s.Open("logout");
  auto got = s.Call("Logout", json::array());
  if (!got) return Fail(out, o, got.message(), kExitFailed);
  out.Line("signed out");
  return o.code = kExitOk;
}

int WhoAmI(Output& out, Outcome& o) {
  Session s(out);
  s.Open("whoami");
  // A user name in the config answers the question without connecting. The session is connected
  // only when the config has none, and the name and server then come from it.
  std::string user = s.app().config.Read([](const AppConfig& c) { return c.username; });
  std::string server;
  if (user.empty()) {
    if (int rc = s.Connect(); rc != kExitOk) return o.code = rc;
    user = s.username();
    server = s.server();
    s.SaveChangedSettings();
  } else {
    // An empty server setting stands for the default primary server, so that one is shown in place
    // of a blank.
    server =
        s.app().config.Read([](const AppConfig& c) { return c.server.empty() ? DefaultPrimaryServer() : c.server; });
  }
  o.summary["username"] = user;
  o.summary["server"] = server;
  // In quiet mode the bare user name is the whole result, without the "user: " label, which suits
  // use in a script.
  if (out.quiet())
    out.Result(user);
  else {
    out.Line("user: " + Printable(user));
    out.Line("server: " + Printable(server));
  }
  return o.code = kExitOk;
}

// Masks a token with a fixed text that does not give away its length. An empty token is not
// masked, so it can be seen that none is set. Values that are not strings appear as JSON, such as
// true or 20.
std::string Shown(const std::string& key, const json& v) {
  if (key == "token" && v.is_string() && !v.get<std::string>().empty()) return "******";
  return v.is_string() ? Printable(v.get<std::string>()) : v.dump();
}

int Settings(const Invocation& inv, Output& out, Outcome& o) {
  Session s(out);
  s.Open("settings");
  // This JSON form of the config drives the whole command: its keys are the valid setting names,
  // its order is the order of the list, and the type of each current value decides how new text is
  // parsed.
  nlohmann::ordered_json all = ToJson(s.app().config.Get());
  if (inv.operands.empty()) {
    json shown = json::object();
    for (auto it = all.begin(); it != all.end(); ++it) {
      out.Line(fmt::format("{} = {}", it.key(), Shown(it.key(), it.value())));
      // The mask applies to the summary as well as to the printed line. Other values go through
      // dump and parse to turn ordered_json into plain json.
      shown[it.key()] = it.key() == "token" ? json(Shown(it.key(), it.value())) : json::parse(it.value().dump());
    }
    o.summary["settings"] = shown;
    return o.code = kExitOk;
  }
  const std::string& key = inv.operands[0];
  if (!all.contains(key)) {
    std::string keys;
    for (auto it = all.begin(); it != all.end(); ++it) keys += (keys.empty() ? "" : ", ") + it.key();
    return UsageError(out, "settings", fmt::format("unknown setting '{}' (one of: {})", key, keys), o);
  }
  if (inv.operands.size() == 1) {
    // The token is a credential: shown masked, as in the list of all settings.
    const auto& v = all[key];
    out.Result(Shown(key, v));
    o.summary[key] = key == "token" ? json(Shown(key, v)) : json::parse(v.dump());
    return o.code = kExitOk;
  }
  const std::string& text = inv.operands[1];
  json value;
  if (all[key].is_boolean()) {
    if (text != "true" && text != "false")
      return UsageError(out, "settings", fmt::format("{} is true or false, not '{}'", key, text), o);
    value = text == "true";
  } else if (all[key].is_number()) {
    auto n = NumberArgument(key, text, 0, 1000000);
    if (!n) return UsageError(out, "settings", fmt::format("{} needs a whole number, not '{}'", key, text), o);
    // max_retries has a rule of its own beyond the general range; an empty text from
    // MaxRetriesProblem means that the number is acceptable.
    if (key == "max_retries") {
      if (std::string bad = MaxRetriesProblem(*n); !bad.empty()) return UsageError(out, "settings", bad, o);
    }
    value = *n;
  } else {
    // A relative folder is resolved now, since it would otherwise mean another place whenever vt
    // is run from another directory. An empty text stays empty, and Download then falls back to
    // the current directory.
    value = key == "default_download_path" && !text.empty() ? Absolute(text) : text;
  }
  s.app().config.Update([&](AppConfig& c) { (void)FromJson(json{{key, value}}, c); });
  s.SaveChangedSettings();
  o.summary[key] = value;
  out.Line(fmt::format("{} = {}", key, Shown(key, value)));
  return o.code = kExitOk;
}

// vt cache [clear]: the kept signs of files read for uploads.
int Cache(const Invocation& inv, Output& out, Outcome& o) {
  // The one accepted operand is "clear"; with no operand the command shows the usage. Anything
  // else is refused before the session is opened.
  if (!inv.operands.empty() && inv.operands[0] != "clear")
    return UsageError(out, "cache", fmt::format("unknown action '{}' (clear)", inv.operands[0]), o);
  Session s(out);
  s.Open("cache");
  const std::string action = inv.operands.empty() ? "show" : "clear";
  auto got = s.Call(action == "clear" ? "ClearDigestCache" : "GetDigestCacheUsage", json::array());
  if (!got) return Fail(out, o, got.message(), kExitFailed);
  if (action == "clear") {
    out.Line("digest cache cleared");
    o.summary["cleared"] = true;
    return o.code = kExitOk;
  }
  o.summary["entries"] = IntOf(*got, "entries");
  o.summary["bytes"] = IntOf(*got, "bytes");
  o.summary["path"] = DefaultDigestCachePath();
  out.Line(fmt::format("{} files in the digest cache ({}), {}", IntOf(*got, "entries"), Bytes(IntOf(*got, "bytes")),
                       DefaultDigestCachePath()));
  return o.code = kExitOk;
}

}  // namespace vt::cli
