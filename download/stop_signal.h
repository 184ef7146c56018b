// The signal a download's workers look at: stop (cancel or program end) and pause.
#pragma once

#include "transfer/transfer_control.h"

namespace vt {

using StopSignal = TransferSignal;

}  // namespace vt
