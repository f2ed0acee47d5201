#include "capture/sck.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/duration_text.h"
#include "base/threads.h"
#include "capture/capture_target.h"
#include "capture/ffbin.h"
#include "capture/ffmpeg_pipe.h"
#include "capture/watermark.h"
#include "game/roblox_window.h"

namespace zentrel::capture {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::StreamSample;
using platform::StreamOutputType;

namespace window_feed {

namespace {

constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

size_t mapped_length(size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

// A frame is copied in, spliced into the encoder's pipe and read out of it:
// on 2 MiB pages the copy and the splice walk a handful of page-table
// entries instead of ~1000 per frame.
void* map_frame_bytes(size_t bytes) {
  const size_t length = mapped_length(bytes);
  // One huge page more than needed, so that an aligned start lies within.
  void* raw = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > first) ::munmap(raw, aligned - first);
  const uintptr_t end = first + length + kHugePageBytes;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  // Advice only: without huge pages the memory works the same.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_frame_bytes(void* p, size_t bytes) { ::munmap(p, mapped_length(bytes)); }

PooledBuffer::~PooledBuffer() {
  if (pool_) pool_->give_back(std::move(bytes));
}

std::shared_ptr<BufferPool> BufferPool::make(size_t count, size_t capacity, bool sized) {
  std::shared_ptr<BufferPool> pool(new BufferPool(count));
  MutexLock lock(pool->mu_);
  pool->free_.resize(count);
  for (Buffer& buffer : pool->free_) sized ? buffer.resize(capacity) : buffer.reserve(capacity);
  return pool;
}

PooledBuffer BufferPool::take() {
  Buffer buffer;
  {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  return PooledBuffer(std::move(buffer), shared_from_this());
}

void BufferPool::give_back(Buffer buffer) {
  MutexLock lock(mu_);
  if (free_.size() < count_) free_.push_back(std::move(buffer));
}

size_t BufferPool::available() {
  MutexLock lock(mu_);
  return free_.size();
}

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
  if (auto locked = image.lock_read_only(); !locked) {
    spdlog::debug("SCK pixel-buffer lock failed: {}", locked.error().chain());
    return;
  }
  PooledBuffer frame = pool_->take();
  const size_t row_bytes = size_t{width_} * 4;
  const size_t needed = row_bytes * height_;
  try {
    frame.bytes.resize(needed);
  } catch (const std::bad_alloc&) {
    // On the stream's own thread an escaping exception would end the process.
    image.unlock();
    const std::string why = fmt::format("no memory for a {}x{} frame", width_, height_);
    spdlog::warn("SCK {} — dropping it", why);
    if (on_fault_) on_fault_(why);
    return;
  }
  bool complete = true;
  if (image.width() != 0 && (image.width() != width_ || image.height() != height_)) {
    if (!fit_.fit(image.bytes(), image.width(), image.height(), image.bytes_per_row(), frame.bytes,
                  width_, height_)) {
      spdlog::debug("SCK frame slice undersized for {}x{}; dropping frame", image.width(),
                    image.height());
      complete = false;
    }
  } else if (image.bytes_per_row() == row_bytes) {
    const auto bytes = image.bytes();
    if (bytes.size() < needed) {
      spdlog::debug("SCK frame slice undersized ({} < {}); dropping frame", bytes.size(), needed);
      complete = false;
    } else {
      std::memcpy(frame.bytes.data(), bytes.data(), needed);
    }
  } else {
    // Rows carry padding past the picture: copy the picture part of each.
    for (uint32_t y = 0; y < height_ && complete; ++y) {
      const auto row = image.row(y);
      if (!row || row->size() < row_bytes) {
        // A short row cannot be a whole frame; drop it rather than send junk.
        spdlog::debug("SCK row {} unavailable; dropping frame", y);
        complete = false;
      } else {
        std::memcpy(frame.bytes.data() + y * row_bytes, row->data(), row_bytes);
      }
    }
  }
  if (complete) {
    // A refused frame goes back to the pool as its holder is dropped.
    if (frames_.try_send(std::move(frame)) == SendError::kFull)
      spdlog::debug("SCK frame channel full — dropping frame");
  }
  image.unlock();
}

AudioHandler::AudioHandler(Sender<PooledBuffer> audio, std::shared_ptr<BufferPool> pool,
                           std::shared_ptr<AudioLoss> loss)
    : audio_(std::move(audio)), pool_(std::move(pool)), loss_(std::move(loss)) {}

void AudioHandler::on_sample(const StreamSample& sample, StreamOutputType type) {
  if (type != StreamOutputType::kAudio || !sample.audio || sample.audio->empty()) return;
  const platform::AudioBufferList& list = *sample.audio;
  if (!first_buffer_logged_.exchange(true)) {
    spdlog::info("SCK audio first buffer: num_buffers={} channels[0]={} bytes[0]={}", list.size(),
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
    spdlog::warn("SCK audio: the encoder stopped reading; sound is being lost");
}

namespace {

constexpr int kPipeBytes = 1 << 20;

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 characters of a thread's name.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A write into a pipe whose reader has gone raises SIGPIPE, which would end
// the process. The writers block it for their own thread and take the
// pending signal after the write has failed with EPIPE instead.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
void drop_pending_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

// Writes all of `bytes`. On a non-blocking descriptor it waits for room in
// slices of `slice`, giving up once `stop` is set.
Result<void> write_all(int fd, std::span<const uint8_t> bytes, const std::atomic<bool>* stop) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && stop) {
      if (stop->load()) return fail("stopping");
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(kWriterReceiveTimeout.count()));
      continue;
    }
    const int err = errno;
    if (err == EPIPE) drop_pending_sigpipe();
    return fail(os_error(err));
  }
  return {};
}

}  // namespace

FramePipe::FramePipe(int fd) : fd_(fd) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity > 0) capacity_bytes_ = static_cast<size_t>(capacity);
}

FramePipe::~FramePipe() {
  constexpr auto kDrainTimeout = std::chrono::seconds(2);
  const auto deadline = Clock::now() + kDrainTimeout;
  while (!held_.empty()) {
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread == 0) return;
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) return;  // no reader any more
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (held_.empty()) return;
  // A reader that neither reads nor goes: its pages stay as they are, at the
  // cost of a few frames of memory (only a stuck encoder gets here).
  spdlog::warn("SCK writer: encoder left {} frame(s) unread; keeping their memory", held_.size());
  new std::deque<Held>(std::move(held_));
}

Result<void> FramePipe::write(PooledBuffer frame) {
  if (capacity_bytes_ == 0) return write_all(fd_, frame.bytes, nullptr);
  // Should the reader enlarge the pipe, frames stay held for longer.
  if (const int capacity = ::fcntl(fd_, F_GETPIPE_SZ); capacity > 0)
    capacity_bytes_ = std::max(capacity_bytes_, static_cast<size_t>(capacity));
  if (auto spliced = splice_all(frame.bytes); !spliced) {
    // Part of it may be in the pipe: held like the others until the end.
    held_.push_back({std::move(frame), 0});
    return spliced;
  }
  if (capacity_bytes_ == 0) return {};  // splicing refused: `frame` was written, not spliced
  release_read_frames(frame.bytes.size());
  held_.push_back({std::move(frame), 0});
  return {};
}

// Splices `bytes` (waiting for room as a write would); on a descriptor that
// refuses splicing, writes them instead and turns splicing off.
Result<void> FramePipe::splice_all(std::span<const uint8_t> bytes) {
  const uint8_t* const start = bytes.data();
  while (!bytes.empty()) {
    iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    const ssize_t n = ::vmsplice(fd_, &part, 1, 0);
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EINVAL || errno == EBADF || errno == ENOSYS) && bytes.data() == start) {
      capacity_bytes_ = 0;
      return write_all(fd_, bytes, nullptr);
    }
    const int err = errno;
    if (err == EPIPE) drop_pending_sigpipe();
    return fail(os_error(err));
  }
  return {};
}

// A pipe holds at most capacity / page-size pieces of at most a page each,
// in order: once a capacity's worth of bytes has been accepted behind a
// frame, none of the frame's pages can still be in it, so the reader has
// them and the frame may be overwritten.
void FramePipe::release_read_frames(size_t spliced) {
  for (Held& held : held_) held.bytes_after += spliced;
  while (!held_.empty() && held_.front().bytes_after >= capacity_bytes_) held_.pop_front();
}

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void frame_writer(Receiver<PooledBuffer> frames, std::shared_ptr<std::atomic<bool>> stop,
                  uint32_t width, uint32_t height, int stdin_fd) {
  name_this_thread("sck-writer");
  block_sigpipe();
  // A frame is megabytes: with the default 64 KiB pipe every frame costs the
  // encoder dozens of wake-ups. A larger pipe (where allowed) cuts that down.
  (void)::fcntl(stdin_fd, F_SETPIPE_SZ, kPipeBytes);
  // Ending the thread closes the encoder's input.
  FdCloser input{stdin_fd};
  FramePipe pipe(stdin_fd);
  while (!stop->load()) {
    auto frame = frames.recv_timeout(kWriterReceiveTimeout);
    if (!frame) {
      if (frame.error() == RecvError::kClosed) break;
      continue;
    }
    if (auto logo = watermark::composite_pick())
      logo->composite_lower_center(frame->bytes, width, height);
    if (auto written = pipe.write(std::move(*frame)); !written) {
      if (stop->load())
        spdlog::info("SCK writer: stdin closed during shutdown");
      else
        spdlog::warn("SCK writer: stdin write failed unexpectedly: {} — recorder will reset",
                     written.error().chain());
      return;
    }
    // The frame's buffer returns to the pool once the encoder has read it.
  }
  spdlog::debug("SCK writer: exiting");
}

}  // namespace

void audio_writer(fs::path fifo, Receiver<PooledBuffer> audio,
                  std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<AudioLoss> loss) {
  name_this_thread("sck-audio-writer");
  block_sigpipe();
  // Read-write, so the open does not wait for the encoder's end and writes
  // never fail for want of a reader. Non-blocking, so that a full FIFO (the
  // encoder gone or stalled) never pins this thread past the stop flag.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    spdlog::warn("SCK audio writer: open FIFO failed: {}", errno_error("", fifo).chain());
    return;
  }
  FdCloser closer{fd};
  // Room for an encoder that stops reading for a while (where allowed).
  (void)::fcntl(fd, F_SETPIPE_SZ, kAudioPipeBytes);
  while (!stop->load()) {
    auto block = audio.recv_timeout(kWriterReceiveTimeout);
    if (!block) {
      if (block.error() == RecvError::kClosed) break;
      continue;
    }
    if (auto written = write_all(fd, block->bytes, stop.get()); !written) {
      if (stop->load()) break;
      spdlog::warn("SCK audio writer: FIFO write failed: {} — exiting", written.error().chain());
      return;
    }
  }
  const uint64_t lost = loss ? loss->bytes.load() : 0;
  const uint64_t bytes_per_ms = uint64_t{kSampleRate} * kChannelCount * 4 / 1000;
  spdlog::info("SCK audio writer: exiting (dropped_ms={} on overflow)", lost / bytes_per_ms);
}

namespace {

// Why the stream ended by itself, set on a stream thread.
struct StreamEnd {
  Mutex mu;
  std::optional<std::string> reason GUARDED_BY(mu);
};

// Back ends alive in the process. exit() (Qt calls it when the X server goes
// away) runs static destructors while stream and writer threads still run,
// so an exit hook stops every back end first and later starts are refused.
// Never destroyed.
struct LiveBackends {
  Mutex mu;  // held by the hook across each stop()
  std::set<WindowCaptureMethod*> all GUARDED_BY(mu);
  std::atomic<bool> exiting{false};
};

LiveBackends& live_backends() {
  static LiveBackends* const instance = new LiveBackends;
  return *instance;
}

void stop_live_backends_at_exit() {
  LiveBackends& live = live_backends();
  live.exiting.store(true);
  MutexLock lock(live.mu);
  for (WindowCaptureMethod* backend : live.all) backend->stop();
}

}  // namespace

void join_with_timeout(const std::string& name, std::thread thread, bool expected_to_hang) {
  auto [done_tx, done_rx] = make_channel<bool>(1);
  spawn_detached(
      [joiner = name + "-joiner", thread = std::move(thread), done = std::move(done_tx)]() mutable {
        name_this_thread(joiner);
        thread.join();
        (void)done.try_send(true);
      });
  if (done_rx.recv_timeout(kJoinTimeout)) return;
  if (expected_to_hang) {
    spdlog::info("{} did not exit within {} (expected on close — FIFO held O_RDWR) — detaching",
                 name, duration_text(kJoinTimeout));
  } else {
    spdlog::warn("{} did not exit within {} — detaching to avoid blocking teardown", name,
                 duration_text(kJoinTimeout));
  }
}

}  // namespace window_feed

using namespace window_feed;

struct WindowCaptureMethod::Session {
  Sender<PooledBuffer> frame_sender;
  std::optional<Sender<PooledBuffer>> audio_sender;
  std::optional<fs::path> fifo;
  Subprocess encoder;
  std::shared_ptr<std::atomic<bool>> stop;
  std::unique_ptr<platform::CaptureStream> stream;
  std::optional<std::thread> frame_writer;
  std::optional<std::thread> audio_writer;
  std::shared_ptr<StreamEnd> stream_end;
  std::shared_ptr<std::atomic<bool>> window_closed = std::make_shared<std::atomic<bool>>(false);
  uint64_t portal_choice = 0;  // the portal choice recorded; 0 for an X11 window
  bool encoder_failed = false;

  ~Session() {
    // Threads not joined by stop end on their own once their channel closes.
    if (frame_writer && frame_writer->joinable()) frame_writer->detach();
    if (audio_writer && audio_writer->joinable()) audio_writer->detach();
  }
};

WindowCaptureMethod::WindowCaptureMethod(bool exclude_window_titlebar, bool record_audio)
    : exclude_window_titlebar_(exclude_window_titlebar), record_audio_(record_audio) {
  MutexLock lock(live_backends().mu);
  live_backends().all.insert(this);
}

WindowCaptureMethod::~WindowCaptureMethod() {
  bool running = false;
  {
    MutexLock lock(session_mu_);
    running = session_ != nullptr;
  }
  if (running) stop();
  MutexLock lock(live_backends().mu);
  live_backends().all.erase(this);
}

Result<void> WindowCaptureMethod::start(const fs::path& segment_dir) {
  MutexLock lock(session_mu_);
  if (session_) return {};
  if (live_backends().exiting.load()) return fail("the process is exiting");

  platform::StreamConfiguration configuration{
      .minimum_frame_interval = std::chrono::nanoseconds(1'000'000'000 / kFrameRate),
      .queue_depth = kQueueDepth,
      .shows_cursor = true,
      .captures_audio = record_audio_,
      .sample_rate = kSampleRate,
      .channel_count = kChannelCount,
      .excludes_current_process_audio = true};
  auto target = locate_target(configuration, exclude_window_titlebar_);
  if (!target) return fail(std::move(target.error()));
  // Later runs keep the first run's size, the source fitted into it, so
  // their segments join the buffer whatever the source's size now.
  const uint32_t width = stream_size_ ? stream_size_->first : target->width;
  const uint32_t height = stream_size_ ? stream_size_->second : target->height;
  configuration.width = width;
  configuration.height = height;
  const int32_t top_crop = target->top_crop;
  const uint64_t portal_choice = target->choice;

  std::optional<fs::path> fifo;
  if (record_audio_) {
    fifo = segment_dir / "audio.fifo";
    std::error_code ignored;
    fs::remove(*fifo, ignored);
    auto made = run_and_capture({"/usr/bin/mkfifo", fifo->string()});
    if (!made) return fail(std::move(made.error()).context("mkfifo for audio FIFO"));
    if (!made->status.success())
      return fail(fmt::format("mkfifo {} exited with {}", fifo->string(), made->status.describe()));
  }

  auto ffmpeg = ffbin::ffmpeg();
  if (!ffmpeg) return fail(ffbin::missing_text());
  auto encoder = ffmpeg_pipe::spawn_ffmpeg_pipe({.ffmpeg = *ffmpeg,
                                                 .width = width,
                                                 .height = height,
                                                 .fps = kFrameRate,
                                                 .top_crop = static_cast<uint32_t>(std::max(top_crop, 0)),
                                                 .segment_dir = segment_dir,
                                                 .audio_fifo = fifo});
  if (!encoder) return fail(std::move(encoder.error()));

  auto [frame_tx, frame_rx] = make_channel<PooledBuffer>(kFrameChannelCapacity);
  auto frame_pool = BufferPool::make(kFramePoolBuffers, size_t{width} * height * 4, true);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Session> session(new Session{.frame_sender = frame_tx,
                                               .fifo = fifo,
                                               .encoder = std::move(*encoder),
                                               .stop = stop_flag,
                                               .stream_end = std::make_shared<StreamEnd>(),
                                               .portal_choice = portal_choice});
  session->frame_writer = spawn_thread(frame_writer, std::move(frame_rx), stop_flag, width, height,
                                       session->encoder.take_stdin());

  std::shared_ptr<AudioHandler> audio_handler;
  if (record_audio_) {
    auto [audio_tx, audio_rx] = make_channel<PooledBuffer>(kAudioChannelCapacity);
    auto audio_pool = BufferPool::make(kAudioPoolBuffers, kAudioBufferBytes, false);
    auto loss = std::make_shared<AudioLoss>();
    session->audio_writer = spawn_thread(audio_writer, *fifo, std::move(audio_rx), stop_flag, loss);
    audio_handler = std::make_shared<AudioHandler>(audio_tx, audio_pool, loss);
    session->audio_sender.emplace(std::move(audio_tx));
  }

  auto stream = target->portal_stream
                    ? Result<std::unique_ptr<platform::CaptureStream>>(std::move(target->portal_stream))
                    : platform::window_capture_seam().get()->make_stream(target->window_id, configuration);
  Result<void> started = stream ? Result<void>{} : fail(std::move(stream.error()));
  if (started) {
    session->stream = std::move(*stream);
    auto end_stream = [end = session->stream_end](const std::string& why) {
      MutexLock end_lock(end->mu);
      if (!end->reason) end->reason = why;
    };
    session->stream->add_output(
        std::make_shared<FrameHandler>(std::move(frame_tx), frame_pool, width, height, end_stream),
        StreamOutputType::kScreen);
    if (audio_handler) session->stream->add_output(audio_handler, StreamOutputType::kAudio);
    session->stream->on_stopped([end = session->stream_end](const Error& error) {
      MutexLock end_lock(end->mu);
      end->reason = error.chain();
    });
    session->stream->on_source_closed([closed = session->window_closed] { closed->store(true); });
    started = session->stream->start_capture();
  }
  if (!started) {
    // Dropping the session closes the channels; the writers then end by
    // themselves, and the encoder is killed with its handle.
    return fail(fmt::format("SCStream::start_capture failed: {}", started.error().chain()));
  }
  session_ = std::move(session);
  stream_size_.emplace(width, height);
  // Registered after the first start, so the hook runs before the exit-time
  // destruction of everything a running stream uses.
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(stop_live_backends_at_exit); });
  const auto encoded =
      ffmpeg_pipe::encoded_size(width, height, static_cast<uint32_t>(std::max(top_crop, 0)));
  format_ = StreamFormat{.method = std::string(name()),
                         .width = encoded.width,
                         .height = encoded.height,
                         .fps = kFrameRate,
                         .audio = record_audio_};
  spdlog::info("SCK capture started (audio={})", record_audio_);
  return {};
}

std::string WindowCaptureMethod::options_text() const {
  return fmt::format("{} exclude_window_titlebar={} record_audio={}", name(),
                     exclude_window_titlebar_, record_audio_);
}

void WindowCaptureMethod::stop() {
  std::unique_ptr<Session> session;
  {
    MutexLock lock(session_mu_);
    session = std::move(session_);
  }
  if (!session) {
    spdlog::info("SCK stop: no session to tear down");
    return;
  }
  spdlog::info("SCK stop: tearing down session");
  const auto teardown_began = Clock::now();

  auto began = Clock::now();
  if (session->stream) {
    if (auto stopped = session->stream->stop_capture(); !stopped)
      spdlog::warn("SCStream::stop_capture: {}", stopped.error().chain());
  }
  spdlog::info("SCK stop: stream.stop_capture took {}", duration_text(Clock::now() - began));

  session->stop->store(true);
  session->audio_sender.reset();

  // Killing the encoder first makes a pending write to its input fail.
  began = Clock::now();
  (void)session->encoder.kill(SIGKILL);
  (void)session->encoder.wait();
  spdlog::info("SCK stop: ffmpeg kill+wait took {}", duration_text(Clock::now() - began));

  if (session->frame_writer) {
    began = Clock::now();
    join_with_timeout("sck-writer", std::move(*session->frame_writer), false);
    session->frame_writer.reset();
    spdlog::info("SCK stop: writer join took {}", duration_text(Clock::now() - began));
  }
  if (session->audio_writer) {
    began = Clock::now();
    join_with_timeout("sck-audio-writer", std::move(*session->audio_writer), true);
    session->audio_writer.reset();
    spdlog::info("SCK stop: audio writer join took {}", duration_text(Clock::now() - began));
  }
  if (session->fifo) {
    std::error_code ignored;
    fs::remove(*session->fifo, ignored);
  }
  spdlog::info("SCK capture stopped (full teardown {})",
               duration_text(Clock::now() - teardown_began));
}

CaptureStatus WindowCaptureMethod::check() {
  // A start or the first moment of a stop is under way: not worth waiting for.
  if (!session_mu_.try_lock()) return CaptureStatus::kIdle;
  const CaptureStatus status = check_locked();
  session_mu_.unlock();
  return status;
}

CaptureStatus WindowCaptureMethod::check_locked() {
  if (!session_) return CaptureStatus::kIdle;
  Session& session = *session_;
  if (session.encoder_failed) return CaptureStatus::kFailed;
  auto ended = session.encoder.try_wait();
  if (!ended) {
    spdlog::warn("error checking SCK ffmpeg status: {}", ended.error().chain());
    session.encoder_failed = true;
    return CaptureStatus::kFailed;
  }
  if (ended->has_value()) {
    spdlog::warn("SCK ffmpeg-stdin exited unexpectedly: {}", (*ended)->describe());
    session.encoder_failed = true;
    return CaptureStatus::kFailed;
  }
  if (session.window_closed->load()) {
    // The game closed its window (it is ending, or leaving): a normal end.
    spdlog::info("SCK stream ended: the window closed");
    return CaptureStatus::kEnded;
  }
  std::optional<std::string> stream_end;
  {
    MutexLock end_lock(session.stream_end->mu);
    stream_end = session.stream_end->reason;
  }
  if (choice_changed(session.portal_choice)) {
    spdlog::warn("SCK: the user is choosing what to record again");
    session.encoder_failed = true;
    return CaptureStatus::kFailed;
  }
  if (stream_end) {
    // The window changed size or went away: a new start captures it afresh.
    spdlog::warn("SCK stream stopped: {}", *stream_end);
    session.encoder_failed = true;
    return CaptureStatus::kFailed;
  }
  return CaptureStatus::kRunning;
}

}  // namespace zentrel::capture
