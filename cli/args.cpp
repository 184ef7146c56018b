/*
 * Turns the words of a vt command line into a command, its operands and its option values, and
 * writes the usage and help text. Two constant tables drive both jobs: an option added to a
 * command's row is accepted by the parser and listed in that command's help with no further code
 * here. Parsing checks the shape of the line (known names, values present, operand count) and
 * keeps values as text. What a value means is left to separate helpers for task codes and bounded
 * numbers, which the parser does not call itself. Failures come back as messages in the result,
 * and nothing is printed here.
 */
#include "cli/args.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/strings.h"

namespace vt::cli {

namespace {

// Parse handles these three by name and stores them as flags of the invocation. A further entry
// would be accepted too, but would land in the values map like a command's own option.
const std::vector<OptionSpec> kGlobal = {
    {"help", 'h', nullptr, "show this help and exit"},
    {"json", 0, nullptr, "print one JSON object per line (events, then a summary)"},
    {"quiet", 'q', nullptr, "print nothing but errors (and the code, for upload)"},
};

// Each row holds name, operands, summary, least and greatest operand count, options and details. A
// greatest count of -1 means no limit, as for upload. Operands and details must be "" rather than
// null when there are none, because Usage and Help read their first character. Lookups return
// pointers into this table, which stay valid because it does not change after start-up.
const std::vector<CommandSpec> kCommands = {
    {"download",
     "CODE [DIR]",
     "download a task (or one entry of it) into DIR",
     1,
     2,
     {{"file", 0, "PATH", "download only the entry PATH of the task"},
      {"preview", 0, nullptr, "show what would be downloaded; download nothing"},
      {"on-conflict", 0, "POLICY", "existing different files: overwrite, keep-both or skip"},
      {"transfers", 0, "N", "files fetched at once, 1 to 32 (default: the settings' download concurrency)"}},
     "DIR defaults to the settings' default download folder (vt settings default_download_path),\n"
     "else the current directory. A task of several entries lands in a folder named after the\n"
     "uploaded path. CODE may also be the whole line the window copies, e.g. \"vt download 123456\".\n"
     "Without --on-conflict an identical file is kept and a different one is replaced; keep-both\n"
     "saves the new one as \"name (1).ext\"."},
    {"verify",
     "CODE [DIR]",
     "compare a folder with a task; --repair fetches what differs",
     1,
     2,
     {{"repair", 0, nullptr, "fetch only what differs (whole files, or just their objects), set links and modes"},
      {"delete-extra", 0, nullptr, "with --repair: also remove what the folder holds beyond the task"}},
     "DIR is the folder given to vt download (default: where the task was last downloaded whole,\n"
     "else vt download's default); a task of several entries is compared with its folder under DIR (DIR\n"
     "may also name that folder). Prints one line per difference (missing, different content,\n"
     "different size, not a file/directory/link, wrong link target, mode differs, extra) and a\n"
     "summary. Modes are compared when the task was uploaded by this system and account. Nothing is\n"
     "followed through a link and nothing outside DIR is touched.\n"
     "Exit status: 0 everything matches, 1 something differs, 2 an error (bad code, service\n"
     "unreachable, folder missing)."},
    {"upload",
     "PATH...",
     "upload files and folders; print the task code",
     1,
     -1,
     {{"exclude", 0, "PATTERN", "leave out paths matching PATTERN (may be repeated)", true},
      {"hidden", 0, nullptr, "include hidden files and folders (names starting with a dot)"},
      {"resume", 0, nullptr, "continue the last interrupted upload of these paths (the same task and code)"},
      {"transfers", 0, "N", "files sent at once, 1 to 32 (default: the settings' upload concurrency)"},
      {"dry-run", 0, nullptr, "digest the files and say how much the service would need; send nothing"}},
     "Scans every PATH (at most 5000 files and 500 GiB in all), uploads the content the service\n"
     "does not hold yet, and prints the task code and the line to download it elsewhere.\n"
     "--dry-run prints \"即将上传 N 个文件，总大小 X，其中 Y 需要上传\" (Y unknown when the service\n"
     "cannot tell) and creates no task."},
    {"ls",
     "",
     "list your tasks",
     0,
     0,
     {{"status", 0, "S", "only tasks of status S (e.g. completed, processing)"},
      {"path", 0, "P", "only tasks whose path contains P"},
      {"page", 0, "N", "page N of the list (20 tasks a page)"},
      {"limit", 0, "N", "tasks per page (1 to 1000, default 20)"}},
     ""},
    {"files", "CODE", "list the entries of a task", 1, 1, {}, ""},
    {"rm",
     "CODE",
     "delete a task",
     1,
     1,
     {{"yes", 'y', nullptr, "do not ask for confirmation"}},
     "Asks for confirmation on the terminal; without a terminal, -y is required."},
    {"login",
     "[USER]",
     "sign in (an unknown name creates the account)",
     0,
     1,
     {{"password-stdin", 0, nullptr, "read the password from standard input"}},
     "Asks for the user name (unless given) and the password. The sign-in is kept in ~/.vt and\n"
     "shared with the window."},
    {"logout", "", "record a sign-out (as the window's sign-out does)", 0, 0, {}, ""},
    {"whoami",
     "",
     "show the user name and the service in use",
     0,
     0,
     {},
     "On first use this registers a temporary user, as the window does."},
    {"settings",
     "[KEY [VALUE]]",
     "show or change a setting",
     0,
     2,
     {},
     "Without KEY, shows every setting; with KEY, shows one; with KEY and VALUE, changes it.\n"
     "The settings file (~/.vt/config) is shared with the window."},
    {"cache",
     "[clear]",
     "show or empty the digest cache",
     0,
     1,
     {},
     "Uploads and verify keep the signs of the files they read, downloads those of the files they\n"
     "write (~/.vt/digest_cache.db), found again by the\n"
     "file's device, inode, size and times, so that an unchanged file is not read again. \"clear\"\n"
     "empties it."},
    {"version", "", "show the version", 0, 0, {}, ""},
    {"help", "[COMMAND]", "show the help of a command", 0, 1, {}, ""},
};

// Looks up by long name or by letter; the caller passes "" or 0 for the other one. The two guards
// keep that blank from matching, since most options have 0 as their letter. With cmd null just the
// global options are known, so a command's own options must come after the command word: "vt rm -y
// 123456" parses, "vt -y rm 123456" does not.
const OptionSpec* FindOption(const CommandSpec* cmd, const std::string& longName, char shortName) {
  auto match = [&](const OptionSpec& o) {
    return (!longName.empty() && longName == o.longName) || (shortName != 0 && shortName == o.shortName);
  };
  // Global options are tried first, so a command option reusing one of their names or letters
  // would not be reached.
  for (const auto& o : kGlobal)
    if (match(o)) return &o;
  if (cmd)
    for (const auto& o : cmd->options)
      if (match(o)) return &o;
  return nullptr;
}

std::string OptionColumn(const OptionSpec& o) {
  // The four spaces are as wide as "-q, ", which keeps the long names aligned whether or not there
  // is a letter.
  std::string s = o.shortName ? fmt::format("-{}, ", o.shortName) : "    ";
  s += fmt::format("--{}", o.longName);
  if (o.valueName) s += fmt::format(" {}", o.valueName);
  return s;
}

}  // namespace

const std::vector<CommandSpec>& Commands() { return kCommands; }
const std::vector<OptionSpec>& GlobalOptions() { return kGlobal; }

const CommandSpec* FindCommand(const std::string& name) {
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// The fallback stands in for an option that was not given. A flag without a value is stored as "",
// so for a flag that was given this returns "" and not the fallback.
std::string Invocation::Value(const std::string& option, const std::string& fallback) const {
  auto it = values.find(option);
  if (it == values.end() || it->second.empty()) return fallback;
  return it->second.back();
}

// Returns the values in command-line order, which matters for a repeatable option such as
// --exclude.
std::vector<std::string> Invocation::All(const std::string& option) const {
  auto it = values.find(option);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

// Makes one pass from left to right. On an error it returns at once with inv filled as far as it
// got, so a caller must look at error before using inv.
ParseOutcome Parse(const std::vector<std::string>& args) {
  ParseOutcome out;
  Invocation& inv = out.inv;
  const CommandSpec* cmd = nullptr;
  bool optionsEnded = false;

  // Records one option and returns the message if it may not be given again, or nullopt when it
  // was stored.
  auto take = [&](const OptionSpec& o, const std::string& value) -> std::optional<std::string> {
    std::string name = o.longName;
    if (name == "help")
      inv.help = true;
    else if (name == "json")
      inv.json = true;
    else if (name == "quiet")
      inv.quiet = true;
    else {
      auto& slot = inv.values[name];
      // Just options that take a value are refused a second time: "--transfers 2 --transfers 3" is
      // an error, while a doubled flag is harmless. The test is on the list and not on the text,
      // so an empty first value counts as given.
      if (!o.repeatable && o.valueName && !slot.empty()) return fmt::format("option --{} given twice", name);
      slot.push_back(value);
    }
    return std::nullopt;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" each remaining word is taken as the command or an operand, even one starting with
    // a dash, so a file named "-x" can be uploaded. A second "--" is then an operand itself.
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    // The size test lets a lone "-" through as an ordinary word.
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      std::vector<std::pair<const OptionSpec*, std::string>> found;  // option and its inline value
      std::string shown = a;
      if (a.rfind("--", 0) == 0) {
        std::string name = a.substr(2);
        std::optional<std::string> inlineValue;
        // Splits at the first '=', so "--exclude=a=b" gives the value "a=b". An empty value, as in
        // "--exclude=", still counts as present and does not consume the next word.
        if (auto eq = name.find('='); eq != std::string::npos) {
          inlineValue = name.substr(eq + 1);
          name = name.substr(0, eq);
          shown = "--" + name;
        }
        const OptionSpec* o = FindOption(cmd, name, 0);
        if (!o) {
          out.error = fmt::format("unknown option '{}'", shown);
          return out;
        }
        if (!o->valueName && inlineValue) {
          out.error = fmt::format("option '{}' takes no value", shown);
          return out;
        }
        if (o->valueName && !inlineValue) {
          if (i + 1 >= args.size()) {
            out.error = fmt::format("option '{}' needs a value ({})", shown, o->valueName);
            return out;
          }
          // The next word is taken whatever it looks like: in "--exclude --hidden" the pattern is
          // "--hidden". Advancing i keeps the loop from reading it again as an option.
          inlineValue = args[++i];
        }
        if (auto err = take(*o, inlineValue.value_or(""))) {
          out.error = err;
          return out;
        }
        continue;
      }
      // Short options, possibly bundled ("-qy"); a value-taking one ends the bundle.
      for (size_t k = 1; k < a.size(); ++k) {
        const OptionSpec* o = FindOption(cmd, "", a[k]);
        if (!o) {
          out.error = fmt::format("unknown option '-{}'", a[k]);
          return out;
        }
        std::string value;
        if (o->valueName) {
          // The rest of the word is the value if there is any, otherwise the next word is.
          if (k + 1 < a.size())
            value = a.substr(k + 1);
          else if (i + 1 < args.size())
            value = args[++i];
          else {
            out.error = fmt::format("option '-{}' needs a value ({})", a[k], o->valueName);
            return out;
          }
          // The value used up the rest of the word, so its characters must not be read as further
          // letters.
          k = a.size();
        }
        if (auto err = take(*o, value)) {
          out.error = err;
          return out;
        }
      }
      continue;
    }
    // The first word that is not an option names the command; from then on FindOption knows that
    // command's options too.
    if (!cmd) {
      cmd = FindCommand(a);
      if (!cmd) {
        out.error = fmt::format("unknown command '{}'", a);
        return out;
      }
      inv.command = a;
      continue;
    }
    inv.operands.push_back(a);
  }

  // Help skips the operand count, so "vt upload --help" works without a PATH. A line with no
  // command is not an error here: command stays empty and the caller has to deal with it.
  if (inv.help || !cmd) return out;
  int n = static_cast<int>(inv.operands.size());
  if (n < cmd->minOperands) {
    // The table's "PATH..." would read oddly in this message; the other commands show their
    // operands as listed, for example "missing CODE [DIR]".
    out.error = fmt::format("missing {}", inv.command == "upload" ? "PATH" : cmd->operands);
  } else if (cmd->maxOperands >= 0 && n > cmd->maxOperands) {
    // The operand at index maxOperands is the first one too many: with a limit of 2, operands[2]
    // is the third.
    out.error = fmt::format("unexpected argument '{}'", inv.operands[static_cast<size_t>(cmd->maxOperands)]);
  }
  return out;
}

std::string Usage(const std::string& command) {
  const CommandSpec* cmd = FindCommand(command);
  if (!cmd) return "usage: vt COMMAND [options] [arguments]\n       vt --help | vt help COMMAND\n";
  std::string line = fmt::format("usage: vt {}", cmd->name);
  if (*cmd->operands) line += fmt::format(" {}", cmd->operands);
  line += " [options]\n";
  return line;
}

// An empty or unknown command gives the general page, so a caller that wants to report an unknown
// name must check it with FindCommand first.
std::string Help(const std::string& command) {
  const CommandSpec* cmd = FindCommand(command);
  std::string out;
  if (!cmd) {
    out += "vt: the terminal companion of Vantor: upload and download tasks of the file-transfer service.\n\n";
    out += Usage("");
    out += "\ncommands:\n";
    for (const auto& c : kCommands) {
      std::string head = fmt::format("{} {}", c.name, c.operands);
      // 24 is a least width: a longer head pushes its summary to the right and is not cut.
      out += fmt::format("  {:<24} {}\n", TrimSpace(head), c.summary);
    }
    out += "\noptions (every command):\n";
    for (const auto& o : kGlobal) out += fmt::format("  {:<24} {}\n", OptionColumn(o), o.help);
    out +=
        "\nexit status: 0 done; 1 failed, or some entries failed; 2 usage error;\n"
        "             3 service unreachable or sign-in refused; 130 interrupted (Ctrl-C).\n";
    out +=
        "\nexamples:\n  vt upload ~/photos            # prints the code, e.g. 123456\n"
        "  vt download 123456 ~/incoming\n  vt ls --status completed\n";
    return out;
  }
  out += Usage(command);
  out += fmt::format("\n{}.\n", cmd->summary);
  if (*cmd->details) out += fmt::format("\n{}\n", cmd->details);
  out += "\noptions:\n";
  for (const auto& o : cmd->options) out += fmt::format("  {:<24} {}\n", OptionColumn(o), o.help);
  for (const auto& o : kGlobal) out += fmt::format("  {:<24} {}\n", OptionColumn(o), o.help);
  return out;
}

// A code stays a string throughout, so leading zeros count and are kept: "000123" is valid.
bool IsTaskCode(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accepts a bare code or the copied command line. Words may be separated by several spaces, since
// empty pieces are dropped.
Result<std::string> TaskCodeArgument(const std::string& arg) {
  if (IsTaskCode(arg)) return arg;
  std::vector<std::string> words;
  for (const auto& w : Split(arg, " ")) {
    std::string t = TrimSpace(w);
    if (!t.empty()) words.push_back(t);
  }
  std::string code;
  int codes = 0;
  bool other = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (IsTaskCode(words[i])) {
      code = words[i];
      // "vt" may stand just at the front and "download" just before the last word. In "vt download
      // 123456" download has i = 1 and 1 + 2 equals the 3 words, so the code is returned. With a
      // folder after the code there are 4 words, and the line is refused.
      ++codes;
    } else if (!((words[i] == "vt" && i == 0) || (words[i] == "download" && i + 2 == words.size()))) {
      other = true;
    }
  }
  // Counting the codes refuses a line with two of them instead of silently taking the last.
  if (codes == 1 && !other) return code;
  return Error(fmt::format("'{}' is not a task code (six digits, e.g. 123456)", arg));
}

Result<long long> NumberArgument(const std::string& option, const std::string& text, long long min, long long max) {
  // strtoll reports overflow through errno and does not clear it on success, so a value left by an
  // earlier call would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The empty text needs its own test: strtoll would give 0 with end at the terminator, which
  // looks like a full parse. "12x" stops at 'x' and is refused. Both bounds are inclusive, so with
  // 1 to 32 the text "32" passes and "33" fails.
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || v < min || v > max) {
    return Error(fmt::format("--{} needs a whole number from {} to {}, not '{}'", option, min, max, text));
  }
  return v;
}

}  // namespace vt::cli
