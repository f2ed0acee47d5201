// The background loop that hands finished segment files to the ring.
//
// The encoder writes seg-000000.ts, seg-000001.ts, ... into the segment
// folder, appending to the newest file until it opens the next. A file counts
// as finished once a file with a higher number exists; finished files enter
// the ring in number order, each exactly once, as one-second segments
// stamped with where the player is and when they finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "recording/segment.h"

namespace zentrel::segment_watcher {

// How long the loop waits between passes, and how often it looks at the
// stop flag while waiting.
inline constexpr std::chrono::milliseconds kPassInterval{250};
inline constexpr std::chrono::milliseconds kStopCheckInterval{50};

// The number of a segment file name: valid UTF-8 ending in ".ts" (or else
// ".mp4"); the text after the last "-" of the rest (all of it without "-")
// must be decimal digits with at most one leading "+", fitting 64 bits.
// nullopt for any other name (notes.txt, audio.fifo, seg-abc.ts).
std::optional<std::uint64_t> segment_number(std::string_view file_name);

// One pass: lists `folder` and pushes into `ring`, in number order, every
// file whose number is below the highest present (that file is still being
// written) and above `*last_pushed` (when set), updating `*last_pushed`. A
// folder that cannot be listed is logged at WARN and counts as empty. Pushed
// files are made readable by us alone. The files of one pass carry
// `where`'s answer (none without `where`), asked once when there is
// something to push, and finish times one segment length apart, the newest
// at the steady-clock time of the pass. Returns how many were pushed.
// Each pass also takes out of the ring (SegmentRing::forget) the segments
// whose files are gone: those of `folder` its complete listing no longer
// shows (all of them once `folder` itself is gone), and those of any other
// folder that no longer exists.
size_t scan_once(const std::filesystem::path& folder, SegmentRing& ring,
                 std::optional<std::uint64_t>& last_pushed, const WhereNow& where = {});

// The thread body for one recording run: passes every kPassInterval until
// `stop` is set, which it notices within about kStopCheckInterval while
// waiting (or at the end of a pass in progress). Returns at once when `stop`
// is already set. Its effects are SegmentRing::push calls (stamped through
// `where`, see scan_once) and, after each pass that pushed, the steady-clock
// time (nanoseconds since its epoch) in `last_arrival`.
void run(std::filesystem::path folder, std::shared_ptr<SegmentRing> ring,
         std::shared_ptr<std::atomic<bool>> stop,
         std::shared_ptr<std::atomic<std::int64_t>> last_arrival, WhereNow where);

}  // namespace zentrel::segment_watcher
