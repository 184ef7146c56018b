// The commands of `vt`. Each drives the same back-end object as the window (App and its bound
// methods) through a terminal implementation of the window shell.
#pragma once

#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/output.h"

namespace vt::cli {

// Runs a parsed command line; returns the exit status. Prints the JSON summary with --json.
int Run(const Invocation& inv, Output& out);

// Classifies a back-end error text: 3 for an unreachable service or a refused sign-in, else 1.
int ExitForServiceError(const std::string& message);

// A line from standard input (without its newline, echoed or not); nullopt at the end of input.
std::optional<std::string> ReadLine(bool echo);

}  // namespace vt::cli
