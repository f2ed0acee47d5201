#include "capture/window_feed.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/sigpipe.h"
#include "capture/frame_pipe.h"
#include "config/watermark.h"

namespace zentrel::capture::window_feed {
namespace fs = std::filesystem;
using platform::StreamOutputType;
using platform::StreamSample;

namespace {

// A frame is megabytes: with the default 64 KiB pipe every frame costs the
// encoder dozens of wake-ups. A larger pipe (where allowed) cuts that down.
constexpr int kFramePipeBytes = 1 << 20;

void name_this_thread(const char* name) {
  // The kernel keeps 15 characters of a thread's name.
  (void)pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

}  // namespace

FrameHandler::FrameHandler(Sender<PooledBuffer> frames, std::shared_ptr<BufferPool> pool,
                           uint32_t width, uint32_t height,
                           std::function<void(const std::string& why)> on_fault)
    : frames_(std::move(frames)),
      pool_(std::move(pool)),
      width_(width),
      height_(height),
      on_fault_(std::move(on_fault)) {}

void FrameHandler::on_sample(const StreamSample& sample, StreamOutputType type) {
  if (type != StreamOutputType::kScreen || !sample.image) return;
  platform::PixelBuffer& image = *sample.image;
  PooledBuffer frame = pool_->take();
  try {
    frame.bytes.resize(size_t{width_} * 4 * height_);
  } catch (const std::bad_alloc&) {
    // On the stream's own thread an escaping exception would end the process.
    const std::string why = fmt::format("no memory for a {}x{} frame", width_, height_);
    spdlog::warn("window capture {} — dropping it", why);
    if (on_fault_) on_fault_(why);
    return;
  }
  // A refused frame goes back to the pool as its holder is dropped.
  if (copy_picture(image, frame.bytes) && frames_.try_send(std::move(frame)) == SendError::kFull)
    spdlog::debug("window capture frame channel full — dropping frame");
}

bool FrameHandler::copy_picture(platform::PixelBuffer& image, Buffer& frame) {
  const size_t row_bytes = size_t{width_} * 4;
  const size_t needed = row_bytes * height_;
  if (image.width() != 0 && (image.width() != width_ || image.height() != height_)) {
    if (fit_.fit(image.bytes(), image.width(), image.height(), image.bytes_per_row(), frame, width_,
                 height_))
      return true;
    spdlog::debug("window capture frame slice undersized for {}x{}; dropping frame", image.width(),
                  image.height());
    return false;
  }
  if (image.bytes_per_row() == row_bytes) {
    const auto bytes = image.bytes();
    if (bytes.size() < needed) {
      spdlog::debug("window capture frame slice undersized ({} < {}); dropping frame", bytes.size(), needed);
      return false;
    }
    std::memcpy(frame.data(), bytes.data(), needed);
    return true;
  }
  // Rows carry padding past the picture: copy the picture part of each.
  for (uint32_t y = 0; y < height_; ++y) {
    const auto row = image.row(y);
    if (!row || row->size() < row_bytes) {
      // A short row cannot be a whole frame; drop it rather than send junk.
      spdlog::debug("window capture row {} unavailable; dropping frame", y);
      return false;
    }
    std::memcpy(frame.data() + y * row_bytes, row->data(), row_bytes);
  }
  return true;
}

AudioHandler::AudioHandler(Sender<PooledBuffer> audio, std::shared_ptr<BufferPool> pool,
                           std::shared_ptr<AudioLoss> loss)
    : audio_(std::move(audio)), pool_(std::move(pool)), loss_(std::move(loss)) {}

void AudioHandler::on_sample(const StreamSample& sample, StreamOutputType type) {
  if (type != StreamOutputType::kAudio || !sample.audio || sample.audio->empty()) return;
  const platform::AudioBuffers& list = *sample.audio;
  if (!first_buffer_logged_.exchange(true)) {
    spdlog::info("window capture audio first buffer: num_buffers={} channels[0]={} bytes[0]={}", list.size(),
                 list[0].channels, list[0].data.size());
  }
  PooledBuffer block = pool_->take();
  block.bytes.clear();
  if (list.size() == 1) {
    block.bytes.insert(block.bytes.end(), list[0].data.begin(), list[0].data.end());
  } else {
    // One buffer per channel: interleave 32-bit samples, channels in list order.
    const size_t samples = list[0].data.size() / 4;
    block.bytes.reserve(samples * 4 * list.size());
    for (size_t i = 0; i < samples; ++i) {
      for (const auto& channel : list) {
        if (channel.data.size() < 4 * (i + 1)) continue;
        const uint8_t* at = channel.data.data() + 4 * i;
        block.bytes.insert(block.bytes.end(), at, at + 4);
      }
    }
  }
  if (block.bytes.empty()) return;
  const uint64_t bytes = block.bytes.size();
  if (owed_bytes_ > 0) {
    // Silence where the refused sound was, so that what follows keeps its time.
    block.bytes.insert(block.bytes.begin(), owed_bytes_, 0);
  }
  if (audio_.try_send(std::move(block)) != SendError::kFull) {
    owed_bytes_ = 0;
    return;
  }
  owed_bytes_ = std::min(owed_bytes_ + bytes, kMaxOwedSilenceBytes);
  // Once per capture: the writer's last line says how much in all.
  if (loss_ && loss_->bytes.fetch_add(bytes) == 0)
    spdlog::warn("window capture audio: the encoder stopped reading; sound is being lost");
}

void frame_writer(std::stop_token stop, Receiver<PooledBuffer> frames, uint32_t width,
                  uint32_t height, OwnedFd input, const watermark::Logo& logo) {
  name_this_thread("frame-writer");
  block_sigpipe_in_this_thread();
  (void)::fcntl(input.get(), F_SETPIPE_SZ, kFramePipeBytes);
  FramePipe pipe(input.get());  // dropped before `input` closes
  while (!stop.stop_requested()) {
    auto frame = frames.recv_timeout(kWriterReceiveTimeout);
    if (!frame) {
      if (frame.error() == RecvError::kClosed) break;
      continue;
    }
    if (auto active = logo.active()) active->composite_lower_center(frame->bytes, width, height);
    if (auto written = pipe.write(std::move(*frame)); !written) {
      if (stop.stop_requested())
        spdlog::info("frame writer: stdin closed during shutdown");
      else
        spdlog::warn("frame writer: stdin write failed unexpectedly: {} — recorder will reset",
                     written.error().chain());
      return;
    }
    // The frame's buffer returns to the pool once the encoder has read it.
  }
  spdlog::debug("frame writer: exiting");
}

void audio_writer(std::stop_token stop, fs::path fifo, Receiver<PooledBuffer> audio,
                  std::shared_ptr<AudioLoss> loss) {
  name_this_thread("audio-writer");
  block_sigpipe_in_this_thread();
  // Read-write, so the open does not wait for the encoder's end and writes
  // never fail for want of a reader. Non-blocking, so that a full FIFO (the
  // encoder gone or stalled) never pins this thread past its stop.
  OwnedFd fd(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    spdlog::warn("audio writer: open FIFO failed: {}", errno_error("", fifo).chain());
    return;
  }
  // Room for an encoder that stops reading for a while (where allowed).
  (void)::fcntl(fd.get(), F_SETPIPE_SZ, kAudioPipeBytes);
  while (!stop.stop_requested()) {
    auto block = audio.recv_timeout(kWriterReceiveTimeout);
    if (!block) {
      if (block.error() == RecvError::kClosed) break;
      continue;
    }
    if (auto written = write_all(fd.get(), block->bytes, stop); !written) {
      if (stop.stop_requested()) break;
      spdlog::warn("audio writer: FIFO write failed: {} — exiting", written.error().chain());
      return;
    }
  }
  const uint64_t lost = loss ? loss->bytes.load() : 0;
  const uint64_t bytes_per_ms = uint64_t{kSampleRate} * kChannelCount * 4 / 1000;
  spdlog::info("audio writer: exiting (dropped_ms={} on overflow)", lost / bytes_per_ms);
}

}  // namespace zentrel::capture::window_feed
