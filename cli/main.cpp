// `vt`: the terminal companion of the window program. Parses the command line, sets up Ctrl-C
// handling and runs one command against the same back end the window uses.
#include <cstdio>
#include <string>
#include <vector>

#include "base/paths.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"

int main(int argc, char** argv) {
  using namespace vt::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = Parse(args);
  const Invocation& inv = parsed.inv;
  Output out(inv.json, inv.quiet);

  auto usageError = [&](const std::string& message) {
    out.Error(message);
    std::fputs(Usage(inv.command).c_str(), stderr);
    std::fprintf(stderr, "Try 'vt help%s%s' for more.\n", inv.command.empty() ? "" : " ", inv.command.c_str());
    out.Json({{"event", "summary"}, {"command", inv.command}, {"exit_code", kExitUsage}, {"error", message}});
    return kExitUsage;
  };

  if (parsed.error) return usageError(*parsed.error);
  if (inv.help) {
    std::fputs(Help(inv.command).c_str(), stdout);
    return kExitOk;
  }
  if (inv.command.empty()) return usageError("no command given");
  if (inv.command == "help") {
    std::string topic = inv.operands.empty() ? "" : inv.operands[0];
    if (!topic.empty() && !FindCommand(topic)) return usageError("unknown command '" + topic + "'");
    std::fputs(Help(topic).c_str(), stdout);
    return kExitOk;
  }

  // Before any thread exists: every thread created later inherits the blocked signals.
  InstallInterruptHandling(&out);
  // The sign-in, settings, journals and caches below it are the owner's only.
  if (!vt::Paths().home.empty()) vt::SecureDataDir(vt::Paths().dataDir);
  int code = Run(inv, out);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
