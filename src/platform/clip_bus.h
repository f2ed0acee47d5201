// Clip requests over the session bus: the running program answers on a
// well-known name, so that a desktop's own shortcut settings can bind a key
// to "zentrel --clip short" on any desktop, Wayland included.
//
//   name      app.zentrel.Zentrel
//   object    /app/zentrel/Zentrel
//   interface app.zentrel.Zentrel
//   method    Clip(u seconds) → ()   or an error whose message is the reason
//   method    SaveClip(s length) → (s path)
//             "short" or "long" as the running copy's settings say; answered
//             once the clip is saved, or with an error whose message is why
//             it was not
//   method    Show() → ()
//             a second launch's request that the running copy show itself
//
// The name is also the session's single-instance guard: the program takes
// it first thing at start (never queued), so of two launches at the same
// instant only one holds it.
//
// claim_bus_name and serve_clip_requests: main thread, once each, after the
// application object exists; the handlers run on the main thread.
// send_clip_request, send_save_clip and ask_running_copy_to_show: from a
// process that does not hold the name, any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace zentrel::platform {

inline constexpr const char* kClipBusName = "app.zentrel.Zentrel";
inline constexpr const char* kClipObjectPath = "/app/zentrel/Zentrel";
inline constexpr const char* kClipInterface = "app.zentrel.Zentrel";

// Accepts (ok) or refuses (the reason) a request for the last `seconds`.
using ClipRequestHandler = std::function<Result<void>(uint32_t seconds)>;
// Sends the answer to a SaveClip call: the saved clip's path, or why there
// is none. Main thread, once.
using SavedClipAnswer = std::function<void(Result<std::string> saved)>;
// Serves a SaveClip call for the clip length named `length` ("short",
// "long"), answering through `answer` now or later.
using SaveClipHandler = std::function<void(const std::string& length, SavedClipAnswer answer)>;

// Makes the running copy show itself (a second launch asked).
using ShowHandler = std::function<void()>;

// The outcome of claim_bus_name.
struct NameClaim {
  enum State {
    kOwned,  // ours for the rest of the run
    kTaken,  // another process holds it
    kNoBus,  // no session bus to ask (detail says why)
  };
  State state;
  std::string detail;
  // The holder's process id as the bus knows it, when taken.
  std::optional<int64_t> owner_pid;
};

// Exports the object (answering Show with `show`, and Clip and SaveClip
// with "still starting" until serve_clip_requests) and asks for the name,
// never queued and never replacing its holder.
NameClaim claim_bus_name(ShowHandler show);

// Asks the holder of the name to show itself, waiting up to `timeout_ms`.
enum class ShowAnswer {
  kShown,     // it answered
  kNoAnswer,  // no answer in time: it may still show itself later
  kNotShown,  // nobody holds the name, or the holder has no Show
};
ShowAnswer ask_running_copy_to_show(int timeout_ms);

// Takes the name (if claim_bus_name did not) and answers Clip calls with `handler` and SaveClip
// calls with `save` for the rest of the run. Fails when there is no session bus or the name is
// taken.
Result<void> serve_clip_requests(ClipRequestHandler handler, SaveClipHandler save);

// Asks the running program for a clip of the last `seconds`. Fails with the
// program's reason, or with "Zentrel is not running" when nobody holds the
// name.
Result<void> send_clip_request(uint32_t seconds);

// Asks the running program to save a clip of the length it calls `length`
// and waits up to `timeout_ms` for it: the saved clip's path, or why there
// is none.
Result<std::string> send_save_clip(const std::string& length, int timeout_ms);

}  // namespace zentrel::platform
