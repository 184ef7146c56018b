// The command line of `vt`: the commands, their options and help texts, and the parser. Nothing
// here touches the service or the disk, so every input check runs before any request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace vt::cli {

// Process exit statuses.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,        // the operation failed, or some entries did
  kExitUsage = 2,         // the command line is wrong
  kExitService = 3,       // the service is unreachable or refused the sign-in
  kExitInterrupted = 130  // Ctrl-C
};

struct OptionSpec {
  const char* longName;   // without "--"
  char shortName;         // 0 for none
  const char* valueName;  // nullptr: a switch
  const char* help;
  bool repeatable = false;
};

struct CommandSpec {
  const char* name;
  const char* operands;  // synopsis of the operands, e.g. "CODE [DIR]"
  const char* summary;
  int minOperands;
  int maxOperands;  // -1: any number
  std::vector<OptionSpec> options;
  const char* details;  // a paragraph or two for --help
};

// Every command, in the order `vt --help` lists them.
const std::vector<CommandSpec>& Commands();
const CommandSpec* FindCommand(const std::string& name);
// Options every command accepts.
const std::vector<OptionSpec>& GlobalOptions();

struct Invocation {
  std::string command;  // empty when only global options were given
  std::vector<std::string> operands;
  std::map<std::string, std::vector<std::string>> values;  // option (long name) -> values given
  bool help = false;
  bool json = false;
  bool quiet = false;

  bool Has(const std::string& option) const { return values.count(option) > 0; }
  // The last value given for the option, or `fallback`.
  std::string Value(const std::string& option, const std::string& fallback = "") const;
  std::vector<std::string> All(const std::string& option) const;
};

// Parses argv[1..]. A usage error names the problem; the command (when known) is kept in the
// invocation so that the usage shown is that command's.
struct ParseOutcome {
  Invocation inv;
  std::optional<std::string> error;
};
ParseOutcome Parse(const std::vector<std::string>& args);

// "usage: vt download CODE [DIR] [options]" lines and the full help of a command (or of vt).
std::string Usage(const std::string& command);
std::string Help(const std::string& command);

// A task code is exactly six ASCII digits. `vt download` also takes the line the window copies
// ("vt download 123456") as one argument: the code is taken out of it when the argument holds
// nothing else but "vt" and "download" around exactly one code.
Result<std::string> TaskCodeArgument(const std::string& arg);
bool IsTaskCode(const std::string& s);

// A whole number in [min, max] ("--page 2").
Result<long long> NumberArgument(const std::string& option, const std::string& text, long long min, long long max);

}  // namespace vt::cli
