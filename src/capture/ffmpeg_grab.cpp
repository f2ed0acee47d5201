#include "capture/ffmpeg_grab.h"

#include <fmt/format.h>

namespace zentrel::capture::ffmpeg_grab {


std::optional<PixelSize> grabbed_size(const GrabParams& params) {
  if (params.area) return PixelSize{params.area->width, params.area->height};
  return params.screen;
}

std::optional<std::string> filter_text(std::optional<PixelSize> grabbed,
                                       std::optional<PixelSize> output) {
  if (output)
    return fmt::format(
        "scale={0}:{1}:force_original_aspect_ratio=decrease:force_divisible_by=2,"
        "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2",
        output->width, output->height);
  if (grabbed && (grabbed->width % 2 != 0 || grabbed->height % 2 != 0))
    return "pad=ceil(iw/2)*2:ceil(ih/2)*2";
  return std::nullopt;
}

PixelSize encoded_size(std::optional<PixelSize> grabbed, std::optional<PixelSize> output) {
  if (output) return *output;
  if (!grabbed) return {};
  return {grabbed->width + grabbed->width % 2, grabbed->height + grabbed->height % 2};
}

std::vector<std::string> command(const GrabParams& params) {
  const std::string fps = std::to_string(params.fps);
  std::vector<std::string> cmd = {params.ffmpeg.string(), "-hide_banner", "-loglevel", "error"};
  const std::vector<std::string> device = ffmpeg_args::device_options(params.encoder);
  cmd.insert(cmd.end(), device.begin(), device.end());
  cmd.insert(cmd.end(),
             {"-f", "x11grab", "-draw_mouse", params.draw_pointer ? "1" : "0", "-framerate", fps});
  if (const auto& area = params.area)
    cmd.insert(cmd.end(), {"-video_size", fmt::format("{}x{}", area->width, area->height),
                           "-grab_x", std::to_string(area->x), "-grab_y", std::to_string(area->y)});
  cmd.insert(cmd.end(), {"-i", params.display});
  const std::string filter = ffmpeg_args::with_upload(
      filter_text(grabbed_size(params), params.output).value_or(""), params.encoder);
  if (!filter.empty()) cmd.insert(cmd.end(), {"-vf", filter});
  ffmpeg_args::encode_segment_output(cmd, params.fps, params.encoder, params.bitrate_kbps);
  cmd.push_back(ffmpeg_args::segment_pattern(params.segment_dir));
  return cmd;
}

std::string area_text(const PixelRect& area) {
  return fmt::format("{}x{}+{}+{}", area.width, area.height, area.x, area.y);
}

}  // namespace zentrel::capture::ffmpeg_grab
