// Writing the window feed into pipes: whole frames into the encoder's input,
// spliced where the kernel allows, and plain writes that can be stopped.
//
// Ownership: a FramePipe borrows its descriptor (the caller keeps it open
// until the pipe is dropped) and owns the frames the reader may still read.
// One thread per FramePipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <stop_token>

#include "base/error.h"
#include "capture/frame_memory.h"

namespace zentrel::capture::window_feed {

// How long a writer waits for room before it looks at its stop token again.
inline constexpr auto kWriterReceiveTimeout = std::chrono::milliseconds(100);

// Writes all of `bytes` into `fd`. On a non-blocking descriptor it waits for
// room, giving up once `stop` is requested. The caller has SIGPIPE blocked.
Result<void> write_all(int fd, std::span<const uint8_t> bytes, std::stop_token stop = {});

// Feeds whole frames into a pipe (the encoder's input), in order. Where the
// kernel allows, a frame mapped for itself (directly_mapped) has its pages
// spliced into the pipe rather than copied, so its bytes are copied once (by
// the reader) instead of twice; such a frame is held, not given back to its
// pool, until enough later bytes have gone in behind it that the reader
// must have read it. Smaller frames, and descriptors that refuse splicing,
// take plain writes.
class FramePipe {
 public:
  explicit FramePipe(int fd);
  // Frames still held are freed, never reused: their pages were mapped for
  // them alone, so what the pipe still holds of them stays as it was.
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

}  // namespace zentrel::capture::window_feed
