// Both ends of "zentrel --clip short|long": the command, which asks the
// running copy over the session bus and waits for the clip, and the running
// copy's answer, which hands the request to the Controller like a hotkey
// press and answers with its outcome. The running copy's settings decide the
// length: the command never reads config.toml, so a file being edited or
// broken does not stop it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/action.h"
#include "app/command_line.h"
#include "base/channel.h"
#include "base/error.h"
#include "context/app.h"
#include "platform/clip_bus.h"
#include "recording/segment.h"

namespace zentrel::clip_command {

// The running copy's answer to a request for the last `seconds`: refused
// when nothing is recorded yet or the Controller is gone; otherwise the
// Controller gets Action::Clip and reports the outcome as for a hotkey
// (banner), naming `request_id` (0: nobody waits) with it. Main thread.
Result<void> accept(uint32_t seconds, const SegmentRing& ring, Sender<Action>& actions,
                    uint64_t request_id = 0);

// How long the running copy waits for a clip's outcome before answering
// that there is none yet, and how often it looks.
inline constexpr std::chrono::milliseconds kOutcomeWait{10'000};
inline constexpr std::chrono::milliseconds kOutcomePoll{50};

// The running copy's answer to a request for the clip `length` names
// ("short", "long"): refused at once as `accept` refuses; otherwise answered
// with the first clip outcome `app` records after the request went to the
// Controller (the saved path, or why not), or after kOutcomeWait with no
// outcome. Main thread.
void save(App& app, const SegmentRing& ring, Sender<Action>& actions, const std::string& length,
          platform::SavedClipAnswer answer);

// Answers Clip calls with `accept` and SaveClip calls with `save` on the
// session bus for the rest of the run; a failure is logged (the hotkeys and
// the menu still work). `app` outlives the run. Main thread.
void serve(App& app, std::shared_ptr<SegmentRing> ring, Sender<Action> actions);

// The command: asks the running copy for the clip of `length` and returns
// the process's exit status: 0 with the saved clip's path on standard output
// once it is saved; 1 with the reason on standard error when it is refused,
// fails or no answer comes.
int run(command_line::ClipLength length);

}  // namespace zentrel::clip_command
