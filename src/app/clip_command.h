// Both ends of "zentrel --clip short|long": the command, which asks the
// running copy over the session bus, and the running copy's answer, which
// hands the request to the Controller like a hotkey press.
#pragma once

#include <cstdint>

#include "app/action.h"
#include "app/command_line.h"
#include "base/channel.h"
#include "base/error.h"
#include "recording/segment.h"

namespace zentrel::clip_command {

// The running copy's answer to a request for the last `seconds`: refused
// when nothing is recorded yet or the Controller is gone; otherwise the
// Controller gets Action::Clip and reports the outcome as for a hotkey
// (banner). Main thread.
Result<void> accept(uint32_t seconds, const SegmentRing& ring, Sender<Action>& actions);

// Answers Clip calls on the session bus with `accept` for the rest of the
// run; a failure is logged (the hotkeys and the menu still work). Main thread.
void serve(std::shared_ptr<SegmentRing> ring, Sender<Action> actions);

// The command: reads the configured length, asks the running copy and
// returns the process's exit status (0 accepted; 1 with the reason on
// standard error).
int run(command_line::ClipLength length);

}  // namespace zentrel::clip_command
