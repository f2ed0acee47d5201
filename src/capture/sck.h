// The window-capture back end: the game window's frames and the system's
// sound, piped into ffmpeg (frames on its standard input, audio through a
// FIFO in the segment folder).
//
// Threads: the Recorder calls start/stop/check under its lock; the stream's
// own threads call the output handlers, which never block; "sck-writer" and
// "sck-audio-writer" move frames and audio to the encoder. Bounded channels
// and buffer pools sit between them: when the encoder falls behind, frames
// and audio are dropped. The session lock guards only the session; stop
// holds it just long enough to take the session out, check never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "capture/capture_method.h"
#include "capture/frame_fit.h"
#include "platform/window_capture.h"

namespace zentrel::capture {

namespace window_feed {

inline constexpr uint32_t kFrameRate = 60;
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
inline constexpr auto kWriterReceiveTimeout = std::chrono::milliseconds(100);
inline constexpr auto kJoinTimeout = std::chrono::milliseconds(500);

// Blocks of this size and more are mapped from the kernel directly.
inline constexpr size_t kDirectMapBytes = size_t{1} << 20;

// Maps `bytes` of frame memory on huge-page boundaries, with huge pages
// asked for; nullptr when the kernel refuses. Unmapped with the same size.
void* map_frame_bytes(size_t bytes);
void unmap_frame_bytes(void* p, size_t bytes);

// Bytes whose growth leaves new elements uninitialised: a pooled frame is
// overwritten whole, so zeroing 15 MB per frame would be waste. Frame-sized
// blocks are mapped and unmapped directly: a capture session's pool is freed
// when recording restarts, and the general allocator would keep those
// megabytes in the arena of whichever thread made them.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  T* allocate(size_t n) {
    if (n * sizeof(T) < kDirectMapBytes) return std::allocator<T>::allocate(n);
    void* p = map_frame_bytes(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kDirectMapBytes) return std::allocator<T>::deallocate(p, n);
    unmap_frame_bytes(p, n * sizeof(T));
  }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};
using Buffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

class BufferPool;

// A buffer on loan from a pool: it goes back when this holder is destroyed,
// wherever that happens (sent and written, dropped by a full channel, left
// in a closed one).
class PooledBuffer {
 public:
  PooledBuffer(Buffer bytes, std::shared_ptr<BufferPool> pool)
      : bytes(std::move(bytes)), pool_(std::move(pool)) {}
  PooledBuffer(PooledBuffer&&) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&&) noexcept = default;
  ~PooledBuffer();

  Buffer bytes;

 private:
  std::shared_ptr<BufferPool> pool_;
};

// Reusable buffers: taking never waits (a new empty buffer when none is
// free), giving back never waits (the buffer is freed when the pool is full).
// Thread-safe.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // `count` buffers with room for `capacity` bytes each; with `sized` they
  // already hold that many (uninitialised) bytes, ready to be overwritten.
  static std::shared_ptr<BufferPool> make(size_t count, size_t capacity, bool sized);
  PooledBuffer take();
  void give_back(Buffer buffer);
  size_t available();

 private:
  explicit BufferPool(size_t count) : count_(count) {}
  const size_t count_;  // constant after construction
  Mutex mu_;
  std::vector<Buffer> free_ GUARDED_BY(mu_);
};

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
  Sender<PooledBuffer> frames_;
  const std::shared_ptr<BufferPool> pool_;
  const uint32_t width_;
  const uint32_t height_;
  const std::function<void(const std::string& why)> on_fault_;
  FrameFit fit_;  // used by the stream's thread only
};

// Feeds whole frames into a pipe (the encoder's input), in order. Where the
// kernel allows, a frame's pages are spliced into the pipe rather than
// copied, so its bytes are copied once (by the reader) instead of twice;
// such a frame is held, not given back to its pool, until enough later
// bytes have gone in behind it that the reader must have read it. Falls back
// to plain writes when the descriptor refuses splicing. One thread; does not
// own the descriptor, which must stay open until this is destroyed.
class FramePipe {
 public:
  explicit FramePipe(int fd);
  // Waits (bounded) until the reader has read what is in the pipe or is
  // gone; frames it may still read are never given back.
  ~FramePipe();
  FramePipe(const FramePipe&) = delete;
  FramePipe& operator=(const FramePipe&) = delete;
  Result<void> write(PooledBuffer frame);

 private:
  struct Held {
    PooledBuffer frame;
    size_t bytes_after = 0;  // spliced into the pipe behind this frame
  };
  Result<void> splice_all(std::span<const uint8_t> bytes);
  void release_read_frames(size_t spliced);

  const int fd_;
  size_t capacity_bytes_ = 0;  // the pipe's; 0 when splicing is off
  std::deque<Held> held_;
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

// The "sck-audio-writer" thread's body: writes each block from `audio` into
// the FIFO `fifo` (enlarged to kAudioPipeBytes where allowed) until the
// channel closes or `stop` is set; never blocks past `stop`. On the way out
// logs the sound `loss` counted ("dropped_ms=").
void audio_writer(std::filesystem::path fifo, Receiver<PooledBuffer> audio,
                  std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<AudioLoss> loss);

// Waits up to kJoinTimeout for `thread` to end; otherwise logs and leaves it
// running. Never blocks longer.
void join_with_timeout(const std::string& name, std::thread thread, bool expected_to_hang);

}  // namespace window_feed

class WindowCaptureMethod : public CaptureMethod {
 public:
  WindowCaptureMethod(bool exclude_window_titlebar, bool record_audio);
  ~WindowCaptureMethod() override;

  std::string_view name() const override { return "screen-capture-kit"; }
  Result<void> start(const std::filesystem::path& segment_dir) override;
  void stop() override;
  CaptureStatus check() override;
  std::optional<StreamFormat> format() const override { return format_; }
  std::string options_text() const override;

 private:
  struct Session;
  CaptureStatus check_locked() REQUIRES(session_mu_);

  // Constant after construction.
  const bool exclude_window_titlebar_;
  const bool record_audio_;

  Mutex session_mu_;
  std::unique_ptr<Session> session_ GUARDED_BY(session_mu_);
  // Written by start, read by the Recorder between its calls.
  std::optional<StreamFormat> format_;
  // The stream size of the first run, kept for the next ones.
  std::optional<std::pair<uint32_t, uint32_t>> stream_size_;
};

}  // namespace zentrel::capture
