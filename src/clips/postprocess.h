// The vertical export: a 9:16 portrait copy (vertical.mp4) of each saved
// clip, re-encoded in the background by one worker thread, one job at a time,
// with ffmpeg at the lowest scheduling priority. Outcomes are only logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"

namespace zentrel::postprocess {

// The niceness the export's ffmpeg runs at: the lowest priority.
inline constexpr int kBackgroundPriority = 19;

// One export. A plain value.
struct Job {
  std::filesystem::path input;   // the clip's landscape.mp4
  std::filesystem::path output;  // vertical.mp4 beside it
};

// Queues `job` without waiting. The first call creates the queue and starts
// the worker thread "postprocess" (the process stops with "spawning
// postprocess worker" if it cannot); jobs run in the order queued, a failed
// one is logged at ERROR and not retried. Jobs still queued at exit are lost.
// Thread-safe.
void enqueue(Job job);

// Runs one export of `input` into `output` and waits for it. Errors:
// "ffmpeg not found", "running vertical re-encode" over the start failure,
// "ffmpeg vertical exited with status {status}". A partial output stays.
// Thread-safe; blocks for at least the clip's playing time (input read at
// its native rate).
Result<void> encode_vertical(const std::filesystem::path& input,
                             const std::filesystem::path& output);

// The arguments after the program name: a centred full-height 9:16 crop
// scaled to 1080×1920 at 30 fps, hardware H.264 at 8 Mbit/s, audio copied.
std::vector<std::string> vertical_arguments(const std::filesystem::path& input,
                                            const std::filesystem::path& output);

// Makes the child of `command` lower its own scheduling priority to
// kBackgroundPriority before it execs (after any step already set). The
// result of that call is ignored.
void set_background_priority(SpawnOptions& command);

}  // namespace zentrel::postprocess
