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
//
// serve_clip_requests: main thread, once, after the application object
// exists; the handler runs on the main thread. send_clip_request: from a
// process of its own (the command line), any thread.
#pragma once

#include <cstdint>
#include <functional>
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

// Takes the name and answers Clip calls with `handler` and SaveClip calls
// with `save` for the rest of the run. Fails when there is no session bus or
// the name is taken.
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
