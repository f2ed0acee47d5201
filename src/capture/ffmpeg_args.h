// Encoder arguments the ffmpeg commands share: the H.264 encoder, the
// one-second segment output and the sound. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/video_settings.h"

namespace zentrel::capture::ffmpeg_args {

using zentrel::EncoderSetup;
using zentrel::VideoEncoder;

// The options that go before the first input: the VA-API device
// ("-vaapi_device {node}", which also names it to the filters' hwupload);
// none for the others.
std::vector<std::string> device_options(const EncoderSetup& setup);

// The last step of a video filter chain: VA-API takes frames in the
// graphics card's memory only, so software frames are converted to NV12 and
// uploaded ("format=nv12,hwupload"); the others take them as they come
// (empty).
std::string upload_filter(const EncoderSetup& setup);

// `chain` (a -vf text, possibly empty) with upload_filter appended; empty
// when both are.
std::string with_upload(std::string chain, const EncoderSetup& setup);

// The bit rate as ffmpeg reads it: "16M" for 16000, "12500k" for 12500.
std::string bitrate_text(uint32_t bitrate_kbps);

// "-c:v" with `setup`'s options and the bit rate `bitrate_kbps`. The key
// frames the caller asks for ("-g") are the only ones, each a point a player
// can start from: libx264: the fastest preset, tuned for latency, no
// scene-cut key frames; VA-API: no B frames and every I frame an IDR frame
// (idr_interval 0); NVENC: the low-latency tuning, no B frames, key frames
// forced as IDR frames and no scene cuts.
std::vector<std::string> video_codec(const EncoderSetup& setup, uint32_t bitrate_kbps);

// Appends the segment output arguments (constant frame rate `fps`, H.264 at
// `bitrate_kbps` with bt709 tags, one key frame a second, one-second
// MPEG-TS segments with timestamps from zero, overwrite). The caller appends
// the sound options (sound_codec), if any, and then the output pattern; the
// filter chain before it ends in with_upload's step.
void encode_segment_output(std::vector<std::string>& command, uint32_t fps,
                           const EncoderSetup& setup, uint32_t bitrate_kbps);

// The sound of a segment: ffmpeg's own AAC encoder at 192 kbit/s.
std::vector<std::string> sound_codec();

// `segment_dir` joined with "seg-%06d.ts".
std::string segment_pattern(const std::filesystem::path& segment_dir);

// The largest even size of `width`×`height`'s shape whose height is at most
// `max_height` (kNoHeightLimit: the size itself, made even upwards).
struct FittedSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FittedSize&) const = default;
};
FittedSize limited_size(uint32_t width, uint32_t height, uint32_t max_height);

}  // namespace zentrel::capture::ffmpeg_args
