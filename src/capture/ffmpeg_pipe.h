// The encoder that reads raw BGRA frames on its standard input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"
#include "capture/ffmpeg_args.h"

namespace zentrel::capture::ffmpeg_pipe {

struct PipeParams {
  std::filesystem::path ffmpeg;
  uint32_t width = 0;  // frame size in pixels
  uint32_t height = 0;
  uint32_t fps = kDefaultFrameRate;
  uint32_t top_crop = 0;  // pixels cut from the top (title bar)
  uint32_t bitrate_kbps = kDefaultVideoBitrateKbps;
  uint32_t max_height = kNoHeightLimit;  // a taller picture is scaled down to it
  std::filesystem::path segment_dir;
  std::optional<std::filesystem::path> audio_fifo;  // 48 kHz stereo f32le
  EncoderSetup encoder;
};

// The video filter chain: an optional top crop (kept height at least 2), a
// one-pixel pad on the right or bottom where a size is odd, then bt709
// scaling into yuv420p, scaled down to `max_height` (shape kept, sizes
// even) when taller; for VA-API into NV12 and uploaded to the card.
std::string filter_chain(uint32_t width, uint32_t height, uint32_t top_crop,
                         uint32_t max_height = kNoHeightLimit, const EncoderSetup& setup = {});

// The size of the segments that chain writes.
struct EncodedSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
EncodedSize encoded_size(uint32_t width, uint32_t height, uint32_t top_crop,
                         uint32_t max_height = kNoHeightLimit);

// The whole argument vector, program first.
std::vector<std::string> command(const PipeParams& params);

// `environment` ("NAME=value" entries) with glibc's allocator tuned to keep
// freed frame memory for the encoder (GLIBC_TUNABLES, after any tunables
// already set).
std::vector<std::string> frame_memory_environment(std::vector<std::string> environment);

// Starts the encoder with a pipe on its standard input (kept open in the
// returned child), standard output discarded, standard error inherited and
// this process's environment with frame_memory_environment's tuning.
// Errors carry the context "spawning ffmpeg-stdin".
Result<Subprocess> spawn_ffmpeg_pipe(const PipeParams& params);

}  // namespace zentrel::capture::ffmpeg_pipe
