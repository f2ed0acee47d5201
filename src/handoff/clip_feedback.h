// The clip-feedback record: the latest clip outcome, which the tray shows as
// a ✓ or ✗ and which tells it to rebuild the recent-clips submenu.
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

}  // namespace zentrel
