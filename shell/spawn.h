// Starting a helper program (the file manager, the system browser) the safe way: directly, with
// each argument passed as it is (no shell in between), without waiting for it, and without leaving
// a zombie behind: the program is handed to the system's reaper through an intermediate process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace vt::shell {

// Starts argv[0] with the arguments argv[1..]. A name without "/" is looked up on PATH. Returns once
// the program has been started (or has failed to start): the error then reads like
//   exec: "xdg-open": executable file not found in $PATH
//   fork/exec /path/to/prog: permission denied
// Standard input is /dev/null; standard output and error are shared, or appended to `outputPath`
// (made owner-only) when one is given; no other descriptor is passed.
Status StartDetached(const std::vector<std::string>& argv, const std::string& outputPath = "");

// The executable PATH would run for `name` (a name with "/" is only checked), or nothing.
std::optional<std::string> LookPath(const std::string& name);

}  // namespace vt::shell
