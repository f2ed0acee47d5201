// The screen-area encoder command: ffmpeg grabs a part of the X screen
// itself (x11grab) and writes one-second segments. Pure functions, any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/ffmpeg_args.h"
#include "game/roblox_window.h"

namespace zentrel::capture::ffmpeg_grab {

struct GrabParams {
  std::filesystem::path ffmpeg;
  // The X display as $DISPLAY names it (":0", "host:10.0").
  std::string display;
  // The part of the screen grabbed, in pixels, inside the screen; none:
  // the whole screen.
  std::optional<PixelRect> area;
  // The whole screen's size, when known (for a grab without `area`).
  std::optional<PixelSize> screen;
  // The size the picture is scaled into, aspect kept, with black bars;
  // none: the grabbed size.
  std::optional<PixelSize> output;
  // Whether the pointer is drawn into the picture.
  bool draw_pointer = true;
  uint32_t fps = kDefaultFrameRate;
  uint32_t bitrate_kbps = kDefaultVideoBitrateKbps;
  EncoderSetup encoder;
  std::filesystem::path segment_dir;
};

// The size grabbed: the area's, else the screen's when known.
std::optional<PixelSize> grabbed_size(const GrabParams& params);

// The video filter: scaled into `output` when one is given, else one pixel
// of padding on an odd side of `grabbed` (the encoder needs even sizes; a
// grab of unknown size gets none). None when the picture goes as grabbed.
std::optional<std::string> filter_text(std::optional<PixelSize> grabbed,
                                       std::optional<PixelSize> output);

// The size of the segments that filter writes; {0, 0} when unknown.
PixelSize encoded_size(std::optional<PixelSize> grabbed,
                                      std::optional<PixelSize> output);

// The whole argument vector, program first.
std::vector<std::string> command(const GrabParams& params);

// An area as X geometry ("640x360+100+80"), for log lines.
std::string area_text(const PixelRect& area);

}  // namespace zentrel::capture::ffmpeg_grab
