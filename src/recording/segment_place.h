// Where the recorded seconds live: in the session's memory-backed runtime
// folder ($XDG_RUNTIME_DIR/zentrel/segments) when it has room for the whole
// buffer at the chosen bit rate with a margin, so that recording writes
// nothing to disk; else in the temporary folder ("zentrel/segments"), as a
// disk-backed /tmp needs. Pure functions but choose's free-space query;
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zentrel::segment_place {

// Room kept beside the buffer: the segment being written, the clip being
// joined from it, and whatever else the session keeps there.
inline constexpr uint64_t kMarginBytes = uint64_t{64} << 20;
// The sound of a segment, in kbit/s (see ffmpeg_args::sound_codec).
inline constexpr uint64_t kSoundKbps = 192;

// The room `buffer_seconds` of recording at `video_bitrate_kbps` (and the
// sound) take, half again for encoders that overshoot their rate, plus
// kMarginBytes.
uint64_t needed_bytes(uint32_t buffer_seconds, uint32_t video_bitrate_kbps);

// Bytes free to us in the file system of a folder; none when unknown.
using FreeSpace = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;

struct Place {
  // The runtime folder holding "zentrel/segments"; none: the temporary folder.
  std::optional<std::filesystem::path> runtime_root;
  // For the log: why the segments go where they go.
  std::string why;
};

// In `runtime_root` when there is one, it is a folder and `free_space` says
// it has `needed` bytes; else the temporary folder, saying why.
Place choose(const std::optional<std::filesystem::path>& runtime_root, uint64_t needed,
             const FreeSpace& free_space);

}  // namespace zentrel::segment_place
