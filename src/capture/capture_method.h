// What every capture back end offers the Recorder.
//
// A back end ends in an ffmpeg child that writes one-second MPEG-TS files
// ("seg-%06d.ts") into the segment folder. The Recorder owns one back end at
// a time and calls every operation with its own lock held, one call at a
// time. The one call from elsewhere: a back end that registers an exit hook
// (its threads must end before exit-time destruction) may have stop() called
// by that hook on any thread, and guards its running session for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/video_settings.h"

namespace zentrel {

struct App;
struct Config;

enum class CaptureStatus {
  kIdle,     // nothing running (never started, or stopped)
  kRunning,  // the encoder child is alive
  kFailed,   // the encoder ended on its own; stays so until stop
  kRestart,  // the source moved: a new run on its new place, no fault
  kEnded,    // the captured window closed: recording ends, no fault
};

// What a run's segments are made of. Segments of runs with equal formats
// join into one clip, so the buffer carries on across such runs.
struct StreamFormat {
  std::string method;  // the back end's name
  uint32_t width = 0;  // encoded picture size in pixels
  uint32_t height = 0;
  uint32_t fps = 0;
  bool audio = false;
  // Streams of different encoders carry different parameter sets: their
  // segments do not join.
  VideoEncoder encoder = VideoEncoder::kLibx264;

  bool operator==(const StreamFormat&) const = default;
};

class CaptureMethod {
 public:
  virtual ~CaptureMethod() = default;
  // "screen-area" or "window", for log lines.
  virtual std::string_view name() const = 0;
  // Begins writing segments into `segment_dir`; returns once the encoder has
  // been launched. Does nothing and succeeds when already started.
  virtual Result<void> start(const std::filesystem::path& segment_dir) = 0;
  // Whether a start() now would record: false while the game's window has
  // yet to show the size its session records at (a splash, a window still
  // being laid out), and nothing should start. Cheap; asked before every
  // start, as often as the caller likes.
  virtual bool ready() { return true; }
  // Kills the encoder and waits for it. Never fails; check() is then kIdle.
  virtual void stop() = 0;
  // Cheap, non-blocking health probe.
  virtual CaptureStatus check() = 0;
  // The format of the run the last successful start began; nullopt before.
  virtual std::optional<StreamFormat> format() const = 0;
  // The options this back end was built with, as text: two back ends with
  // equal texts behave alike, so a rebuild between them changes nothing.
  virtual std::string options_text() const = 0;
};

namespace capture {

// A new, idle back end for the configured capture method, with the options
// it needs copied from `config`; it finds the game through `app`, which
// outlives it.
std::unique_ptr<CaptureMethod> make(const App& app, const Config& config);

// Makes the back end for a configuration: `make` bound to the App in the
// program, a fake in tests of what drives back ends.
using Factory = std::function<std::unique_ptr<CaptureMethod>(const Config& config)>;

// The options_text() a back end made from `config` would give.
std::string options_text(const Config& config);

// The video options `config` asks for.
VideoOptions video_options(const Config& config);
// Those options as text, for options_text().
std::string video_options_text(const VideoOptions& video);

}  // namespace capture
}  // namespace zentrel
