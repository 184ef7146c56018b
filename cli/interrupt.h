// Ctrl-C (SIGINT) and SIGTERM for `vt`. A dedicated thread receives them (every other thread has
// them blocked). Until a transfer has work on disk the process ends at once with 130 (143 for
// SIGTERM); once it has, the first signal asks the command to stop cleanly (removing temporaries)
// and a second one ends the process at once.
#pragma once

#include <functional>

namespace vt::cli {

class Output;

// Blocks the signals in the calling thread (call before any other thread exists) and starts the
// receiving thread. `out` gets a final line when the process ends from the signal thread.
void InstallInterruptHandling(Output* out);

// From now on a signal asks for a clean stop (Interrupted() becomes true, `wake` is called).
void RequestCleanStopOnSignal(std::function<void()> wake);

// No more calls of the `wake` given above (its object is going away).
void ForgetWake();

bool Interrupted();
// 130 for SIGINT, 143 for SIGTERM (0 when no signal came).
int InterruptExitCode();

}  // namespace vt::cli
