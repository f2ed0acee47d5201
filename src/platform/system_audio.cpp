// System audio from the sound server's monitor of the default output.
//
// One thread per capture runs a libpulse main loop and a 10 ms clock. Every
// tick hands out exactly 10 ms of samples: what the server sent, else
// silence. Sound waits in a jitter buffer (100 ms before playing starts,
// trimmed above 400 ms) so that the server's bursts and clock drift never
// make the block stream run early or late: whoever reads it (an encoder's
// FIFO) must get audio continuously and in real time. When the machine is
// busy the thread may run late: everything the server has sent is taken in
// before each block, owed blocks are caught up from it, and a block the
// server is late for is filled out with silence without restarting the
// wait, so lateness costs only the missing samples and the buffer grows to
// match the server's jitter.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/threads.h"
#include "platform/window_capture.h"

#include <pulse/pulseaudio.h>

namespace zentrel::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr size_t kPrebufferTicks = 10;
constexpr size_t kMaxBufferedTicks = 40;
// What the server holds for us while this thread is held up, and the size
// it sends in: a segment's worth, in 20 ms pieces.
constexpr uint32_t kServerBufferMs = 1000;
constexpr uint32_t kFragmentMs = 20;
constexpr auto kConnectTimeout = std::chrono::seconds(3);
// The monitor of whatever output is the default, followed when it changes.
constexpr const char* kMonitorSource = "@DEFAULT_MONITOR@";

class PulseCapture final : public AudioCapture {
 public:
  PulseCapture(uint32_t sample_rate, uint32_t channels,
               std::function<void(const AudioBuffers&)> deliver)
      : sample_rate_(sample_rate), channels_(channels), deliver_(std::move(deliver)) {
    thread_ = spawn_thread([this] { run(); });
  }
  ~PulseCapture() override {
    stop_.store(true);
    thread_.join();
  }

 private:
  enum class Phase { kConnecting, kRecording, kSilent };

  void run() {
    const size_t block_bytes = size_t{sample_rate_} * channels_ * 4 / 100;
    mainloop_ = pa_mainloop_new();
    connect();
    const auto connect_deadline = Clock::now() + kConnectTimeout;
    std::vector<uint8_t> block(block_bytes, 0);
    bool playing = false;
    auto next = Clock::now() + kTick;
    while (!stop_.load()) {
      pump_until(next);
      // A late tick (a busy machine) finds the deadline passed: what the
      // server sent meanwhile is still taken in first.
      take_in_sent();
      if (phase_ == Phase::kConnecting && Clock::now() > connect_deadline)
        go_silent("no answer from the sound server");

      if (!playing && pending_.size() >= kPrebufferTicks * block_bytes) playing = true;
      const size_t taken = playing ? std::min(pending_.size(), block_bytes) : 0;
      // Not memcpy: an empty buffer's data pointer may be null.
      std::copy_n(pending_.begin(), taken, block.begin());
      std::fill(block.begin() + static_cast<long>(taken), block.end(), 0);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(taken));
      // Silence stops playing only when the sound itself stopped (nothing
      // came for a while), not when the server is merely late.
      if (taken < block_bytes)
        ++short_ticks_;
      else
        short_ticks_ = 0;
      if (short_ticks_ > kMaxBufferedTicks) playing = false;
      if (pending_.size() > kMaxBufferedTicks * block_bytes)
        pending_.erase(pending_.begin(),
                       pending_.end() - static_cast<long>(kPrebufferTicks * block_bytes));
      const AudioBuffers list = {AudioBuffer{channels_, block}};
      deliver_(list);

      next += kTick;
      // Blocks owed after a short stall are caught up; after a long one the
      // clock starts over instead of flooding the reader.
      if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();
    }
    disconnect();
    pa_mainloop_free(mainloop_);
  }

  void connect() {
    context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "Zentrel");
    if (!context_) return go_silent("cannot create a sound server context");
    pa_context_set_state_callback(context_, &PulseCapture::on_context_state, this);
    // Never start a sound server of our own: none running means silence.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      go_silent(pa_strerror(pa_context_errno(context_)));
  }

  void disconnect() {
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }

  void go_silent(const char* why) {
    if (phase_ == Phase::kSilent) return;
    if (phase_ == Phase::kRecording)
      spdlog::warn("system audio: sound server lost ({}); recording silence", why);
    else
      spdlog::info("system audio: no sound server ({}); recording silence", why);
    phase_ = Phase::kSilent;
    pending_.clear();
  }

  // Dispatches whatever the server has sent, without waiting (a few rounds
  // at most: some events are ready on every round).
  void take_in_sent() {
    for (int round = 0; round < 8 && pa_mainloop_iterate(mainloop_, 0, nullptr) > 0; ++round) {
    }
  }

  // Runs the main loop until `deadline`.
  void pump_until(Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      if (pa_mainloop_prepare(mainloop_, static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(mainloop_) < 0 || pa_mainloop_dispatch(mainloop_) < 0) {
        std::this_thread::sleep_until(deadline);
        return;
      }
    }
  }

  static void on_context_state(pa_context* context, void* self_ptr) {
    auto* self = static_cast<PulseCapture*>(self_ptr);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        if (self->phase_ == Phase::kConnecting) self->open_stream();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->go_silent(pa_strerror(pa_context_errno(context)));
        break;
      default:
        break;
    }
  }

  void open_stream() {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, sample_rate_, static_cast<uint8_t>(channels_)};
    stream_ = pa_stream_new(context_, "system audio", &format, nullptr);
    if (!stream_) return go_silent(pa_strerror(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    const size_t bytes_per_ms = size_t{sample_rate_} * channels_ * 4 / 1000;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(bytes_per_ms * kServerBufferMs);
    attr.fragsize = static_cast<uint32_t>(bytes_per_ms * kFragmentMs);
    if (pa_stream_connect_record(stream_, kMonitorSource, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      go_silent(pa_strerror(pa_context_errno(context_)));
  }

  static void on_stream_state(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<PulseCapture*>(self_ptr);
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY:
        if (self->phase_ != Phase::kConnecting) break;
        self->phase_ = Phase::kRecording;
        spdlog::info("system audio: recording {}", pa_stream_get_device_name(stream));
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        self->go_silent(pa_strerror(pa_context_errno(self->context_)));
        break;
      default:
        break;
    }
  }

  static void on_read(pa_stream* stream, size_t, void* self_ptr) {
    auto* self = static_cast<PulseCapture*>(self_ptr);
    const void* data = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
      if (self->phase_ == Phase::kRecording) {
        if (data) {
          const auto* bytes = static_cast<const uint8_t*>(data);
          self->pending_.insert(self->pending_.end(), bytes, bytes + length);
        } else {
          self->pending_.insert(self->pending_.end(), length, 0);  // a hole: silence
        }
      }
      pa_stream_drop(stream);
    }
  }

  // Constant after construction.
  const uint32_t sample_rate_;
  const uint32_t channels_;
  const std::function<void(const AudioBuffers&)> deliver_;

  // Owned by the capture thread.
  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  Phase phase_ = Phase::kConnecting;
  std::vector<uint8_t> pending_;  // received, not yet handed out
  size_t short_ticks_ = 0;        // ticks in a row not filled from the server

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PulseSystemAudio final : public SystemAudio {
 public:
  std::unique_ptr<AudioCapture> start(
      uint32_t sample_rate, uint32_t channels,
      std::function<void(const AudioBuffers&)> deliver) override {
    return std::make_unique<PulseCapture>(sample_rate, channels, std::move(deliver));
  }
};

}  // namespace

std::shared_ptr<SystemAudio> make_pulse_system_audio() {
  return std::make_shared<PulseSystemAudio>();
}

}  // namespace zentrel::platform
