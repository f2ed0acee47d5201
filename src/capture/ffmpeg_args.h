// Encoder arguments the ffmpeg commands share: the H.264 encoder, the
// one-second segment output and the sound. Pure functions, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel::capture::ffmpeg_args {

// The H.264 encoder a command runs. libx264 is in every ffmpeg build, so it
// is the one used; a hardware encoder joins here once a probe can show that
// it runs on the machine.
enum class VideoEncoder { kLibx264 };

// "-c:v" with `encoder`'s options and the bit rate `bitrate` ("16M").
// libx264: the fastest preset, tuned for latency, and no scene-cut key
// frames, so key frames fall on the "-g" boundaries only and every segment
// is exactly one second long.
std::vector<std::string> video_codec(VideoEncoder encoder, std::string_view bitrate);

// Appends the segment output arguments (constant frame rate `fps`, H.264 at
// 16 Mbit/s with bt709 tags, one key frame a second, one-second MPEG-TS
// segments with timestamps from zero, overwrite). The caller appends the
// sound options (sound_codec), if any, and then the output pattern.
void encode_segment_output(std::vector<std::string>& command, std::string_view fps,
                           VideoEncoder encoder);

// The sound of a segment: ffmpeg's own AAC encoder at 192 kbit/s.
std::vector<std::string> sound_codec();

// `segment_dir` joined with "seg-%06d.ts".
std::string segment_pattern(const std::filesystem::path& segment_dir);

}  // namespace zentrel::capture::ffmpeg_args
