// Clip requests over the session bus: the running program answers on a
// well-known name, so that a desktop's own shortcut settings can bind a key
// to "zentrel --clip short" on any desktop, Wayland included.
//
//   name      app.zentrel.Zentrel
//   object    /app/zentrel/Zentrel
//   interface app.zentrel.Zentrel
//   method    Clip(u seconds) → ()   or an error whose message is the reason
//
// serve_clip_requests: main thread, once, after the application object
// exists; the handler runs on the main thread. send_clip_request: from a
// process of its own (the command line), any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace zentrel::platform {

inline constexpr const char* kClipBusName = "app.zentrel.Zentrel";
inline constexpr const char* kClipObjectPath = "/app/zentrel/Zentrel";
inline constexpr const char* kClipInterface = "app.zentrel.Zentrel";

// Accepts (ok) or refuses (the reason) a request for the last `seconds`.
using ClipRequestHandler = std::function<Result<void>(uint32_t seconds)>;

// Takes the name and answers Clip calls with `handler` for the rest of the
// run. Fails when there is no session bus or the name is taken.
Result<void> serve_clip_requests(ClipRequestHandler handler);

// Asks the running program for a clip of the last `seconds`. Fails with the
// program's reason, or with "Zentrel is not running" when nobody holds the
// name.
Result<void> send_clip_request(uint32_t seconds);

}  // namespace zentrel::platform
