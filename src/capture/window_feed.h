// The window feed: the stream's frames and sound taken over without waiting
// (the handlers, on the stream's threads) and written to the encoder (the
// writers "frame-writer" and "audio-writer", each on its own thread).
// Bounded channels and buffer pools sit between them: when the encoder falls
// behind, frames and sound are dropped, never waited for.
//
// Ownership: handlers own their sending ends; each writer owns its receiving
// end and its descriptor, and is an std::jthread of the capture session that
// stops it and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/fd.h"
#include "capture/frame_fit.h"
#include "capture/frame_memory.h"
#include "config/watermark.h"
#include "platform/window_capture.h"

namespace zentrel::capture::window_feed {

inline constexpr uint32_t kQueueDepth = 6;
inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kChannelCount = 2;
inline constexpr size_t kFrameChannelCapacity = 8;
inline constexpr size_t kFramePoolBuffers = 8;
// Blocks of sound (10 ms each) waiting for the audio writer: two seconds of
// an encoder that stops reading are absorbed here, and as much again by the
// FIFO itself (kAudioPipeBytes), before any sound is lost.
inline constexpr size_t kAudioChannelCapacity = 200;
inline constexpr size_t kAudioPoolBuffers = 64;
inline constexpr int kAudioPipeBytes = 1 << 20;
inline constexpr size_t kAudioBufferBytes = 16384;

// Copies screen samples into pooled frames of exactly width × height × 4
// bytes and offers them to the frame writer without waiting. A picture of
// another size (the window was resized) is fitted into that size.
// When frame memory runs out, the frame is dropped and `on_fault` (if any)
// is told, on the stream's thread: the stream should end, not the process.
class FrameHandler final : public platform::StreamOutput {
 public:
  FrameHandler(Sender<PooledBuffer> frames, std::shared_ptr<BufferPool> pool, uint32_t width,
               uint32_t height, std::function<void(const std::string& why)> on_fault = {});
  void on_sample(const platform::StreamSample& sample, platform::StreamOutputType type) override;

 private:
  // Copies `image` into `frame`; false when it cannot make a whole frame.
  bool copy_picture(platform::PixelBuffer& image, Buffer& frame);

  Sender<PooledBuffer> frames_;
  const std::shared_ptr<BufferPool> pool_;
  const uint32_t width_;
  const uint32_t height_;
  const std::function<void(const std::string& why)> on_fault_;
  FrameFit fit_;  // used by the stream's thread only
};

// Sound the audio handler could not hand over because the writer's channel
// was full (the encoder stopped reading for longer than the channel and the
// FIFO hold). Thread-safe.
struct AudioLoss {
  std::atomic<uint64_t> bytes{0};
};

// Turns audio sample buffers (interleaved, or one buffer per channel) into
// interleaved blocks and offers them to the audio writer without waiting.
// Sound a full channel refuses is counted in `loss` (when given) and goes to
// the writer as the same length of silence in front of the next block taken,
// up to kMaxOwedSilenceBytes: the encoder's sample count keeps time with the
// video. Called on one stream thread.
class AudioHandler final : public platform::StreamOutput {
 public:
  AudioHandler(Sender<PooledBuffer> audio, std::shared_ptr<BufferPool> pool,
               std::shared_ptr<AudioLoss> loss = nullptr);
  void on_sample(const platform::StreamSample& sample, platform::StreamOutputType type) override;

 private:
  Sender<PooledBuffer> audio_;
  const std::shared_ptr<BufferPool> pool_;
  const std::shared_ptr<AudioLoss> loss_;
  std::atomic<bool> first_buffer_logged_{false};
  uint64_t owed_bytes_ = 0;  // refused, not yet made up; the stream thread's
};

// Ten seconds of sound: an encoder stalled longer than that is past saving.
inline constexpr uint64_t kMaxOwedSilenceBytes = uint64_t{kSampleRate} * kChannelCount * 4 * 10;

// The "frame-writer" thread's body: writes each frame from `frames`, with
// `logo`'s active logo laid over it, into the encoder's input `input`
// (enlarged where allowed) until the channel closes, a write fails or `stop`
// is requested. Closes `input` on the way out: end of input for the encoder.
// `logo` outlives the thread.
void frame_writer(std::stop_token stop, Receiver<PooledBuffer> frames, uint32_t width,
                  uint32_t height, OwnedFd input, const watermark::Logo& logo);

// The "audio-writer" thread's body: writes each block from `audio` into
// the FIFO `fifo` (enlarged to kAudioPipeBytes where allowed) until the
// channel closes or `stop` is requested; never blocks past `stop`. On the
// way out logs the sound `loss` counted ("dropped_ms=").
void audio_writer(std::stop_token stop, std::filesystem::path fifo, Receiver<PooledBuffer> audio,
                  std::shared_ptr<AudioLoss> loss);

}  // namespace zentrel::capture::window_feed
