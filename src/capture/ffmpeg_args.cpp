#include "capture/ffmpeg_args.h"

#include <algorithm>
#include <utility>

namespace zentrel::capture::ffmpeg_args {

namespace {

uint32_t even_up(uint32_t value) { return value + (value & 1U); }

}  // namespace

std::vector<std::string> device_options(const EncoderSetup& setup) {
  if (setup.encoder != VideoEncoder::kVaapi) return {};
  return {"-vaapi_device", setup.device.string()};
}

std::string upload_filter(const EncoderSetup& setup) {
  return setup.encoder == VideoEncoder::kVaapi ? "format=nv12,hwupload" : "";
}

std::string with_upload(std::string chain, const EncoderSetup& setup) {
  const std::string upload = upload_filter(setup);
  if (upload.empty()) return chain;
  if (chain.empty()) return upload;
  return chain + "," + upload;
}

std::string bitrate_text(uint32_t bitrate_kbps) {
  if (bitrate_kbps % 1000 == 0) return std::to_string(bitrate_kbps / 1000) + "M";
  return std::to_string(bitrate_kbps) + "k";
}

std::vector<std::string> video_codec(const EncoderSetup& setup, uint32_t bitrate_kbps) {
  const std::string rate = bitrate_text(bitrate_kbps);
  switch (setup.encoder) {
    case VideoEncoder::kLibx264:
      return {"-c:v",        "libx264",       "-preset", "ultrafast", "-tune",
              "zerolatency", "-sc_threshold", "0",       "-b:v",      rate};
    case VideoEncoder::kVaapi:
      return {"-c:v", "h264_vaapi", "-bf", "0", "-idr_interval", "0", "-b:v", rate};
    case VideoEncoder::kNvenc:
      return {"-c:v",        "h264_nvenc", "-tune",        "ll", "-bf",  "0",
              "-forced-idr", "1",          "-no-scenecut", "1",  "-b:v", rate};
  }
  std::unreachable();
}

void encode_segment_output(std::vector<std::string>& command, uint32_t fps,
                           const EncoderSetup& setup, uint32_t bitrate_kbps) {
  const std::string rate = std::to_string(fps);
  command.insert(command.end(), {"-fps_mode", "cfr", "-r", rate});
  const std::vector<std::string> codec = video_codec(setup, bitrate_kbps);
  command.insert(command.end(), codec.begin(), codec.end());
  // VA-API frames are NV12 surfaces in the card's memory already.
  if (setup.encoder != VideoEncoder::kVaapi) command.insert(command.end(), {"-pix_fmt", "yuv420p"});
  command.insert(command.end(), {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace",
                                 "bt709", "-g", rate, "-f", "segment", "-segment_time", "1",
                                 "-segment_format", "mpegts", "-reset_timestamps", "1", "-y"});
}

std::vector<std::string> sound_codec() { return {"-c:a", "aac", "-b:a", "192k"}; }

std::string segment_pattern(const std::filesystem::path& segment_dir) {
  return (segment_dir / "seg-%06d.ts").string();
}

FittedSize limited_size(uint32_t width, uint32_t height, uint32_t max_height) {
  if (max_height == kNoHeightLimit || height <= max_height || height == 0)
    return {even_up(width), even_up(height)};
  const uint32_t h = max_height & ~1U;
  // Rounded to the nearest even width, never below 2.
  const uint64_t scaled = (uint64_t{width} * h + height / 2) / height;
  const uint32_t w = static_cast<uint32_t>(std::max<uint64_t>(2, (scaled + 1) & ~uint64_t{1}));
  return {w, h};
}

}  // namespace zentrel::capture::ffmpeg_args
