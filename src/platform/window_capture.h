// One window's pixels and the system's sound, as a stream of sample buffers.
//
// capturable_windows lists the windows a stream may capture. A stream made for
// one of them delivers frames of the configured size, or of the window's
// own size once the window has been resized (BGRA, rows top to bottom; a row
// may carry padding past width × 4 bytes; PixelBuffer::width/height tell),
// and, when asked,
// system audio (48 kHz stereo 32-bit float, interleaved or one buffer per
// channel) to the outputs added before start_capture. Outputs are called on
// the stream's own threads, never on the caller's; a buffer is valid only
// during the call. The stream object itself is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/seam.h"
#include "platform/window_list.h"

namespace zentrel::platform {

struct CapturableWindow {
  uint32_t window_id = 0;  // the X window id
};

struct StreamConfiguration {
  uint32_t width = 0;  // delivered frame size in pixels
  uint32_t height = 0;
  std::chrono::nanoseconds minimum_frame_interval{1'000'000'000 / 60};
  uint32_t queue_depth = 6;
  bool shows_cursor = true;
  bool captures_audio = false;
  uint32_t sample_rate = 48000;
  uint32_t channel_count = 2;
  bool excludes_current_process_audio = true;
};

// A delivered image, readable while the delivery call lasts.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual size_t bytes_per_row() const = 0;
  // The whole image, rows bytes_per_row apart (the last row may end early).
  virtual std::span<const uint8_t> bytes() const = 0;
  // One row, bytes_per_row long or shorter for the last; nullopt past the end.
  std::optional<std::span<const uint8_t>> row(size_t index) const;
  // The picture's size in pixels; 0 when it is the configured size.
  virtual uint32_t width() const { return 0; }
  virtual uint32_t height() const { return 0; }
};

// One buffer of an audio buffer list: interleaved samples of `channels`
// channels, or one channel of a planar list. `data` may be empty.
struct AudioBuffer {
  uint32_t channels = 0;
  std::span<const uint8_t> data;
};
using AudioBuffers = std::vector<AudioBuffer>;

enum class StreamOutputType { kScreen, kAudio };

// What one delivery carries: an image for screen output, a buffer list for
// audio; either may be missing.
struct StreamSample {
  PixelBuffer* image = nullptr;
  const AudioBuffers* audio = nullptr;
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void on_sample(const StreamSample& sample, StreamOutputType type) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Before start_capture only.
  virtual void add_output(std::shared_ptr<StreamOutput> output, StreamOutputType type) = 0;
  // Called at most once, on a stream thread, when the stream ends by itself
  // (the window was resized or closed, the display went away). Before
  // start_capture only.
  virtual void on_stopped(std::function<void(const Error&)> handler) = 0;
  // Called instead of the on_stopped handler when the stream ends because
  // its window closed: a normal end, not a fault. Before start_capture only.
  virtual void on_source_closed(std::function<void()> handler) { (void)handler; }
  virtual Result<void> start_capture() = 0;
  // Ends delivery; no output is called after it returns.
  virtual Result<void> stop_capture() = 0;
};

class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  // Windows a stream may capture; an error when the display cannot be asked.
  virtual Result<std::vector<CapturableWindow>> capturable_windows() = 0;
  virtual Result<std::unique_ptr<CaptureStream>> make_stream(
      uint32_t window_id, const StreamConfiguration& configuration) = 0;
};

class SystemAudio;

// The real one: reads the X display named by $DISPLAY (XComposite + XShm),
// offers the windows of `windows` and takes sound from `sound`.
std::shared_ptr<WindowCapture> make_x11_window_capture(std::shared_ptr<WindowList> windows,
                                                       std::shared_ptr<SystemAudio> sound);

// A running capture of the system's sound; stops when destroyed.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
};

class SystemAudio {
 public:
  virtual ~SystemAudio() = default;
  // Calls `deliver` on a thread of its own with consecutive blocks of
  // `sample_rate` Hz, `channels`-channel float samples, in real time, until
  // the returned capture is destroyed. Silence stands in for sound whenever
  // the sound server gives none.
  virtual std::unique_ptr<AudioCapture> start(
      uint32_t sample_rate, uint32_t channels,
      std::function<void(const AudioBuffers&)> deliver) = 0;
};

// The real one records the monitor of the default output through the
// PulseAudio protocol (PulseAudio or PipeWire), never starting a server.
std::shared_ptr<SystemAudio> make_pulse_system_audio();

}  // namespace zentrel::platform
