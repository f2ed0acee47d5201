#include "capture/ffmpeg_args.h"

namespace zentrel::capture::ffmpeg_args {

void encode_segment_output(std::vector<std::string>& command, std::string_view fps) {
  const std::string rate(fps);
  command.insert(command.end(), {"-fps_mode",
                                 "cfr",
                                 "-r",
                                 rate,
                                 "-c:v",
                                 "h264_videotoolbox",
                                 "-realtime",
                                 "1",
                                 "-b:v",
                                 "16M",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-color_primaries",
                                 "bt709",
                                 "-color_trc",
                                 "bt709",
                                 "-colorspace",
                                 "bt709",
                                 "-g",
                                 rate,
                                 "-f",
                                 "segment",
                                 "-segment_time",
                                 "1",
                                 "-segment_format",
                                 "mpegts",
                                 "-reset_timestamps",
                                 "1",
                                 "-y"});
}

std::string segment_pattern(const std::filesystem::path& segment_dir) {
  return (segment_dir / "seg-%06d.ts").string();
}

}  // namespace zentrel::capture::ffmpeg_args
