// Real one-second MPEG-TS segments made with the system ffmpeg, cut the way
// the recorder cuts them (timestamps restarting at zero in every file), for
// tests and benchmarks of clip joining. Header-only so benchmarks can use it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/subprocess.h"
#include "recording/segment.h"

namespace zentrel::testing {

struct SegmentShape {
  int count = 3;
  int width = 320;
  int height = 180;
  int fps = 60;
  // A recording's bytes rather than a test pattern's: moving, noisy pictures
  // at the recorder's bit rate (16 Mbit/s), as the join meets them.
  bool like_a_recording = false;
};

// Writes shape.count segments (test pattern video, sine audio, H.264 + AAC)
// into `folder` (created) as seg-000001.ts, ... and returns them oldest
// first, each lasting one second. One extra segment is encoded first and
// deleted: the encoder's first segment carries the audio encoder's start-up
// offset, and a live recording's buffer is cut from the middle of a stream.
inline Result<std::vector<Segment>> make_segments(const std::filesystem::path& folder,
                                                  const SegmentShape& shape = {}) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(errno_error("creating segment folder", folder, ec));
  const std::string picture =
      shape.like_a_recording
          ? fmt::format("testsrc2=size={}x{}:rate={},noise=alls=24:allf=t", shape.width,
                        shape.height, shape.fps)
          : fmt::format("testsrc=size={}x{}:rate={}", shape.width, shape.height, shape.fps);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error",
                                   "-f", "lavfi", "-i", picture,
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                   "-t", std::to_string(shape.count + 1),
                                   "-c:v", "libx264", "-preset", "ultrafast"};
  if (shape.like_a_recording) argv.insert(argv.end(), {"-tune", "zerolatency", "-b:v", "16M"});
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-g", std::to_string(shape.fps),
                           "-sc_threshold", "0", "-c:a", "aac", "-f", "segment",
                           "-segment_time", "1", "-segment_format", "mpegts",
                           "-reset_timestamps", "1", (folder / "seg-%06d.ts").string()});
  auto run = run_and_capture(std::move(argv));
  if (!run) return fail(std::move(run.error()));
  if (!run->status.success())
    return fail(
        fmt::format("ffmpeg made no segments ({}): {}", run->status.describe(), run->stderr_text));
  fs::remove(folder / "seg-000000.ts", ec);
  std::vector<Segment> segments;
  for (int i = 1; i <= shape.count; ++i) {
    fs::path path = folder / fmt::format("seg-{:06}.ts", i);
    if (!fs::is_regular_file(path, ec)) return fail("missing segment " + path.string());
    segments.push_back(Segment{std::move(path), std::chrono::seconds(1)});
  }
  return segments;
}

}  // namespace zentrel::testing
