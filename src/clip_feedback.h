// Process-wide values through which worker threads ask the main thread for
// interface work: the clip-feedback record and two request flags.
//
// Any thread writes them; the tray's one-second timer on the main thread
// reads them without a lock. Writers never block.
#pragma once

#include <atomic>
#include <cstdint>

namespace zentrel {

namespace clip_feedback {

enum class Outcome : uint8_t { kNone = 0, kSaved = 1, kFailed = 2 };

// Wall-clock time of the latest outcome in milliseconds since the UNIX
// epoch; 0 until the first one.
extern std::atomic<uint64_t> LAST_AT_MS;
// The latest outcome, an Outcome value.
extern std::atomic<uint8_t> LAST_STATUS;
// Raised by one for every recorded outcome, so a reader can tell that
// something happened since its last look.
extern std::atomic<uint64_t> EPOCH;

// Records a finished clip request (kSaved or kFailed). Any thread; lock-free.
// A reader may briefly pair the new time with the previous status.
void record(Outcome outcome);

}  // namespace clip_feedback

namespace settings_window {

// Set by the Controller when the settings window is asked for.
extern std::atomic<bool> OPEN_REQUESTED;

// Sets the request. Any thread.
void request_open();
// Reads and clears the request in one step: true at most once per request,
// however often it was set before. Main thread (tray timer).
bool take_open_request();

}  // namespace settings_window

namespace updater {

// Set by the menu's "Check for Updates…" and by a click on the update banner.
extern std::atomic<bool> CHECK_REQUESTED;

// Sets the request. Any thread.
void request_check();
// Clears the request if set, in one compare-and-exchange; true when this call
// cleared it. A request made while the check runs stays for the next call.
// Main thread (tray timer).
bool take_check_request();

}  // namespace updater

}  // namespace zentrel
