#include "capture/ffmpeg_args.h"

#include <utility>

namespace zentrel::capture::ffmpeg_args {

std::vector<std::string> video_codec(VideoEncoder encoder, std::string_view bitrate) {
  switch (encoder) {
    case VideoEncoder::kLibx264:
      return {"-c:v",        "libx264",       "-preset", "ultrafast", "-tune",
              "zerolatency", "-sc_threshold", "0",       "-b:v",      std::string(bitrate)};
  }
  std::unreachable();
}

void encode_segment_output(std::vector<std::string>& command, std::string_view fps,
                           VideoEncoder encoder) {
  const std::string rate(fps);
  command.insert(command.end(), {"-fps_mode", "cfr", "-r", rate});
  const std::vector<std::string> codec = video_codec(encoder, "16M");
  command.insert(command.end(), codec.begin(), codec.end());
  command.insert(command.end(),
                 {"-pix_fmt", "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709",
                  "-colorspace", "bt709", "-g", rate, "-f", "segment", "-segment_time", "1",
                  "-segment_format", "mpegts", "-reset_timestamps", "1", "-y"});
}

std::vector<std::string> sound_codec() { return {"-c:a", "aac", "-b:a", "192k"}; }

std::string segment_pattern(const std::filesystem::path& segment_dir) {
  return (segment_dir / "seg-%06d.ts").string();
}

}  // namespace zentrel::capture::ffmpeg_args
