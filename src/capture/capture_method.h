// What every capture back end offers the Recorder.
//
// A back end ends in an ffmpeg child that writes one-second MPEG-TS files
// ("seg-%06d.ts") into the segment folder. The Recorder owns one back end at
// a time and calls every operation with its own lock held, so back ends need
// no locking of their own.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace zentrel {

struct Config;

enum class CaptureStatus {
  kIdle,     // nothing running (never started, or stopped)
  kRunning,  // the encoder child is alive
  kFailed,   // the encoder ended on its own, or must restart (the game window
             // moved); stays so until stop
};

class CaptureMethod {
 public:
  virtual ~CaptureMethod() = default;
  // "ffmpeg-crop" or "screen-capture-kit", for log lines.
  virtual std::string_view name() const = 0;
  // Begins writing segments into `segment_dir`; returns once the encoder has
  // been launched. Does nothing and succeeds when already started.
  virtual Result<void> start(const std::filesystem::path& segment_dir) = 0;
  // Kills the encoder and waits for it. Never fails; check() is then kIdle.
  virtual void stop() = 0;
  // Cheap, non-blocking health probe.
  virtual CaptureStatus check() = 0;
};

namespace capture {

// A new, idle back end for the configured capture method, with the options
// it needs copied from `config`.
std::unique_ptr<CaptureMethod> make(const Config& config);

}  // namespace capture
}  // namespace zentrel
