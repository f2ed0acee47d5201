#include "capture/window_method.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/duration_text.h"
#include "base/subprocess.h"
#include "base/threads.h"
#include "capture/capture_target.h"
#include "capture/encoder_probe.h"
#include "capture/ffmpeg_pipe.h"
#include "game/roblox_window.h"
#include "platform/ffbin.h"

namespace zentrel::capture {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::StreamOutputType;
using namespace window_feed;

namespace {

// Why the stream ended by itself, set on a stream thread.
struct StreamEnd {
  Mutex mu;
  std::optional<std::string> reason GUARDED_BY(mu);
};

// Back ends alive in the process. exit() (Qt calls it when the X server goes
// away) runs static destructors while stream and writer threads still run,
// so an exit hook stops every back end first and later starts are refused.
// Process-wide by nature (exit is); never destroyed.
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

platform::StreamConfiguration stream_configuration(bool record_audio, uint32_t fps) {
  return {.minimum_frame_interval = std::chrono::nanoseconds(1'000'000'000 / fps),
          .queue_depth = kQueueDepth,
          .shows_cursor = true,
          .captures_audio = record_audio,
          .sample_rate = kSampleRate,
          .channel_count = kChannelCount,
          .excludes_current_process_audio = true};
}

// A fresh FIFO for the encoder's sound input (whatever stood at its name is
// replaced).
Result<fs::path> make_audio_fifo(const fs::path& segment_dir) {
  fs::path fifo = segment_dir / "audio.fifo";
  std::error_code ignored;
  fs::remove(fifo, ignored);
  if (::mkfifo(fifo.c_str(), 0600) != 0) return fail(errno_error("mkfifo for audio FIFO", fifo));
  return fifo;
}

// Runs `step` and logs how long it took, as "window capture stop: {what} took {time}".
template <class Step>
void timed_stop_step(const char* what, Step step) {
  const auto began = Clock::now();
  step();
  spdlog::info("window capture stop: {} took {}", what, duration_text(Clock::now() - began));
}

}  // namespace

// One recording run: the encoder, the writers feeding it and the stream
// feeding them. Owns all of them; taken apart in that order reversed (the
// stream, then the encoder, so that a writer blocked on it fails, then the
// writers are joined), by stop step by step or by the destructor at once.
struct WindowCaptureMethod::Session {
  std::optional<fs::path> fifo;
  Subprocess encoder;
  std::jthread frame_writer;
  std::jthread audio_writer;  // not joinable without sound
  std::unique_ptr<platform::CaptureStream> stream;
  bool stream_started = false;
  const std::shared_ptr<StreamEnd> stream_end = std::make_shared<StreamEnd>();
  const std::shared_ptr<std::atomic<bool>> window_closed =
      std::make_shared<std::atomic<bool>>(false);
  uint64_t portal_choice = 0;  // the portal choice recorded; 0 for an X11 window
  bool encoder_failed = false;
  EncoderSetup setup;  // what the encoder runs on
  Clock::time_point started = Clock::now();

  explicit Session(Subprocess encoder) : encoder(std::move(encoder)) {}
  ~Session() {
    stop_stream();
    end_encoder();
    remove_fifo();
    // The writers' own destructors stop and join them.
  }

  void start_writers(const FrameSize& size, const watermark::Logo& logo,
                     std::shared_ptr<FrameHandler>& frames, std::shared_ptr<AudioHandler>& audio);
  Result<void> start_stream(std::unique_ptr<platform::CaptureStream> made,
                            std::shared_ptr<FrameHandler> frames,
                            std::shared_ptr<AudioHandler> audio);

  void stop_stream() {
    if (!stream_started) return;
    stream_started = false;
    if (auto stopped = stream->stop_capture(); !stopped)
      spdlog::warn("SCStream::stop_capture: {}", stopped.error().chain());
  }
  void end_encoder() {
    frame_writer.request_stop();
    audio_writer.request_stop();
    // Killing the encoder first makes a pending write to its input fail.
    (void)encoder.kill(SIGKILL);
    (void)encoder.wait();
  }
  void remove_fifo() {
    std::error_code ignored;
    if (fifo) fs::remove(*fifo, ignored);
  }
};

// Channels and pools between the handlers and the writers; the writers start
// here, the handlers (returned) go to the stream.
void WindowCaptureMethod::Session::start_writers(const FrameSize& size, const watermark::Logo& logo,
                                                 std::shared_ptr<FrameHandler>& frames,
                                                 std::shared_ptr<AudioHandler>& audio) {
  auto [frame_tx, frame_rx] = make_channel<PooledBuffer>(kFrameChannelCapacity);
  auto frame_pool = BufferPool::make(kFramePoolBuffers, size_t{size.width} * size.height * 4, true);
  frame_writer = spawn_jthread(window_feed::frame_writer, std::move(frame_rx), size.width,
                               size.height, OwnedFd(encoder.take_stdin()), std::cref(logo));
  frames = std::make_shared<FrameHandler>(std::move(frame_tx), frame_pool, size.width, size.height,
                                          [end = stream_end](const std::string& why) {
                                            MutexLock end_lock(end->mu);
                                            if (!end->reason) end->reason = why;
                                          });
  if (!fifo) return;
  auto [audio_tx, audio_rx] = make_channel<PooledBuffer>(kAudioChannelCapacity);
  auto loss = std::make_shared<AudioLoss>();
  audio_writer = spawn_jthread(window_feed::audio_writer, *fifo, std::move(audio_rx), loss);
  audio = std::make_shared<AudioHandler>(
      std::move(audio_tx), BufferPool::make(kAudioPoolBuffers, kAudioBufferBytes, false), loss);
}

Result<void> WindowCaptureMethod::Session::start_stream(
    std::unique_ptr<platform::CaptureStream> made, std::shared_ptr<FrameHandler> frames,
    std::shared_ptr<AudioHandler> audio) {
  stream = std::move(made);
  stream->add_output(std::move(frames), StreamOutputType::kScreen);
  if (audio) stream->add_output(std::move(audio), StreamOutputType::kAudio);
  stream->on_stopped([end = stream_end](const Error& error) {
    MutexLock end_lock(end->mu);
    end->reason = error.chain();
  });
  stream->on_source_closed([closed = window_closed] { closed->store(true); });
  if (auto started = stream->start_capture(); !started)
    return fail(fmt::format("SCStream::start_capture failed: {}", started.error().chain()));
  stream_started = true;
  return {};
}

WindowCaptureMethod::WindowCaptureMethod(const App& app, bool exclude_window_titlebar,
                                         bool record_audio, VideoOptions video)
    : app_(app),
      exclude_window_titlebar_(exclude_window_titlebar),
      record_audio_(record_audio),
      video_(video) {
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

// The target, the FIFO, the encoder, the writers and the stream, in that
// order; a failed step drops what the earlier ones made.
Result<std::unique_ptr<WindowCaptureMethod::Session>> WindowCaptureMethod::assemble(
    const fs::path& segment_dir) {
  platform::StreamConfiguration configuration = stream_configuration(record_audio_, video_.fps);
  auto target = locate_target(app_, configuration, exclude_window_titlebar_);
  if (!target) return fail(std::move(target.error()));
  // The session's later runs keep its size, the source fitted into it, so
  // their segments join the buffer whatever the source's size now; a start
  // fixes it if undecided (ready() said it could be).
  const FrameSize size =
      session_size_.take(app_.game.client_pids(), FrameSize{target->width, target->height});
  configuration.width = size.width;
  configuration.height = size.height;

  std::optional<fs::path> fifo;
  if (record_audio_) {
    auto made = make_audio_fifo(segment_dir);
    if (!made) return fail(std::move(made.error()));
    fifo = std::move(*made);
  }
  auto ffmpeg = app_.encoder.get();
  if (!ffmpeg) return fail(app_.encoder.missing_text());
  const EncoderSetup setup = encoder_probe::settled_setup(app_, video_.encoder);
  auto encoder = ffmpeg_pipe::spawn_ffmpeg_pipe(
      {.ffmpeg = *ffmpeg,
       .width = size.width,
       .height = size.height,
       .fps = video_.fps,
       .top_crop = static_cast<uint32_t>(std::max(target->top_crop, 0)),
       .bitrate_kbps = video_.bitrate_kbps,
       .max_height = video_.max_height,
       .segment_dir = segment_dir,
       .audio_fifo = fifo,
       .encoder = setup});
  if (!encoder) return fail(std::move(encoder.error()));

  auto session = std::make_unique<Session>(std::move(*encoder));
  session->setup = setup;
  session->fifo = fifo;
  session->portal_choice = target->choice;
  std::shared_ptr<FrameHandler> frames;
  std::shared_ptr<AudioHandler> audio;
  session->start_writers(size, app_.logo, frames, audio);
  auto stream =
      target->portal_stream
          ? Result<std::unique_ptr<platform::CaptureStream>>(std::move(target->portal_stream))
          : app_.desktop.window_capture.get()->make_stream(target->window_id, configuration);
  if (!stream)
    return fail(fmt::format("SCStream::start_capture failed: {}", stream.error().chain()));
  if (auto started = session->start_stream(std::move(*stream), frames, audio); !started)
    return fail(std::move(started.error()));
  const auto encoded = ffmpeg_pipe::encoded_size(
      size.width, size.height, static_cast<uint32_t>(std::max(target->top_crop, 0)),
      video_.max_height);
  format_ = StreamFormat{.method = std::string(name()),
                         .width = encoded.width,
                         .height = encoded.height,
                         .fps = video_.fps,
                         .audio = record_audio_,
                         .encoder = setup.encoder};
  return session;
}

bool WindowCaptureMethod::ready() {
  // Without a window of the game, start() says why (or asks the portal).
  const std::vector<int64_t> pids = app_.game.client_pids();
  auto window = roblox_window::find_window(*app_.desktop.window_list.get(), pids);
  if (!window) return true;
  const FrameSize seen{static_cast<uint32_t>(window->width), static_cast<uint32_t>(window->height)};
  return session_size_.observe(pids, seen, Clock::now()).has_value();
}

Result<void> WindowCaptureMethod::start(const fs::path& segment_dir) {
  MutexLock lock(session_mu_);
  if (session_) return {};
  if (live_backends().exiting.load()) return fail("the process is exiting");
  auto session = assemble(segment_dir);
  if (!session) return fail(std::move(session.error()));
  session_ = std::move(*session);
  // Registered after the first start, so the hook runs before the exit-time
  // destruction of everything a running stream uses.
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(stop_live_backends_at_exit); });
  spdlog::info("window capture started (audio={})", record_audio_);
  return {};
}

std::string WindowCaptureMethod::options_text() const {
  return options_text_for(exclude_window_titlebar_, record_audio_, video_);
}

std::string WindowCaptureMethod::options_text_for(bool exclude_window_titlebar, bool record_audio,
                                                  const VideoOptions& video) {
  return fmt::format("window exclude_window_titlebar={} record_audio={} {}",
                     exclude_window_titlebar, record_audio, video_options_text(video));
}

void WindowCaptureMethod::stop() {
  std::unique_ptr<Session> session;
  {
    MutexLock lock(session_mu_);
    session = std::move(session_);
  }
  if (!session) {
    spdlog::info("window capture stop: no session to tear down");
    return;
  }
  spdlog::info("window capture stop: tearing down session");
  const auto teardown_began = Clock::now();
  timed_stop_step("stream.stop_capture", [&] { session->stop_stream(); });
  timed_stop_step("ffmpeg kill+wait", [&] { session->end_encoder(); });
  timed_stop_step("writer join", [&] { session->frame_writer.join(); });
  if (session->audio_writer.joinable())
    timed_stop_step("audio writer join", [&] { session->audio_writer.join(); });
  session->remove_fifo();
  spdlog::info("window capture stopped (full teardown {})",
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
    spdlog::warn("error checking the window capture encoder: {}", ended.error().chain());
    session.encoder_failed = true;
    return CaptureStatus::kFailed;
  }
  if (ended->has_value()) {
    spdlog::warn("window capture: the encoder exited unexpectedly: {}", (*ended)->describe());
    encoder_probe::note_encoder_end(app_, session.setup, Clock::now() - session.started,
                                    (*ended)->describe());
    session.encoder_failed = true;
    return CaptureStatus::kFailed;
  }
  if (session.window_closed->load()) {
    // The game closed its window (it is ending, or leaving): a normal end.
    spdlog::info("window capture stream ended: the window closed");
    return CaptureStatus::kEnded;
  }
  std::optional<std::string> stream_end;
  {
    MutexLock end_lock(session.stream_end->mu);
    stream_end = session.stream_end->reason;
  }
  if (app_.portal.changed(session.portal_choice)) {
    spdlog::warn("window capture: the user is choosing what to record again");
    session.encoder_failed = true;
    return CaptureStatus::kFailed;
  }
  if (stream_end) {
    // The window changed size or went away: a new start captures it afresh.
    spdlog::warn("window capture stream stopped: {}", *stream_end);
    session.encoder_failed = true;
    return CaptureStatus::kFailed;
  }
  return CaptureStatus::kRunning;
}

}  // namespace zentrel::capture
