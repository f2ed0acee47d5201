// Encoder arguments every capture back end shares.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel::capture::ffmpeg_args {

// Appends the segment output arguments (constant frame rate `fps`, H.264 at
// 16 Mbit/s with bt709 tags, one key frame a second, one-second MPEG-TS
// segments with timestamps from zero, overwrite). The caller appends audio
// options, if any, and then the output pattern.
void encode_segment_output(std::vector<std::string>& command, std::string_view fps);

// `segment_dir` joined with "seg-%06d.ts".
std::string segment_pattern(const std::filesystem::path& segment_dir);

}  // namespace zentrel::capture::ffmpeg_args
