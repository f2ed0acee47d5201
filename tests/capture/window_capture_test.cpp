// The real window stream (XComposite + XShm on a private Xvfb) and the real
// system-audio source (a private sound server, or none).
#include "platform/window_capture.h"
#include "game/client_names.h"

#include <signal.h>

#include <atomic>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "capture/private_pulse.h"
#include "game/roblox_window.h"
#include "support/stand_in_game.h"
#include "support/test_support.h"

namespace zentrel::platform {
namespace {
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// Keeps the latest frame (without padding) and counts deliveries.
class Collector final : public StreamOutput {
 public:
  void on_sample(const StreamSample& sample, StreamOutputType type) override {
    MutexLock lock(mu_);
    if (type == StreamOutputType::kScreen && sample.image) {
      ++frames_;
      stride_ = sample.image->bytes_per_row();
      size_ = {sample.image->width(), sample.image->height()};
      auto bytes = sample.image->bytes();
      last_.assign(bytes.begin(), bytes.end());
    }
  }
  int frames() {
    MutexLock lock(mu_);
    return frames_;
  }
  // B, G, R of pixel (x, y) of the latest frame.
  std::array<uint8_t, 3> pixel(uint32_t x, uint32_t y) {
    MutexLock lock(mu_);
    const uint8_t* p = last_.data() + y * stride_ + x * 4;
    return {p[0], p[1], p[2]};
  }
  size_t stride() {
    MutexLock lock(mu_);
    return stride_;
  }
  // The latest picture's size as delivered (0×0: the configured size).
  std::pair<uint32_t, uint32_t> size() {
    MutexLock lock(mu_);
    return size_;
  }

 private:
  Mutex mu_;
  int frames_ GUARDED_BY(mu_) = 0;
  std::pair<uint32_t, uint32_t> size_ GUARDED_BY(mu_);
  size_t stride_ GUARDED_BY(mu_) = 0;
  std::vector<uint8_t> last_ GUARDED_BY(mu_);
};

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto run = run_and_capture(args);
  return run && run->status.success();
}

// Why a stream ended by itself, as its stop handler reported it.
class StopReason {
 public:
  explicit StopReason(CaptureStream& stream) {
    stream.on_stopped([this](const Error& e) {
      MutexLock lock(mu_);
      reason_ = e.chain();
    });
  }
  std::optional<std::string> get() {
    MutexLock lock(mu_);
    return reason_;
  }

 private:
  Mutex mu_;
  std::optional<std::string> reason_ GUARDED_BY(mu_);
};

TEST(WindowCapture, StreamsTheWindowsOwnPixelsThroughResizeUntilItCloses) {
  App app;
  testing::GameOnDisplay game(app);  // 640x360 at (100, 80)
  std::optional<roblox_window::RobloxWindow> window;
  ASSERT_TRUE(testing::wait_until([&] {
    return (window = roblox_window::find_window(*app.desktop.window_list.get(), {}))
        .has_value();
  }));
  ASSERT_EQ(window->width, 640);
  // A pure green window over the game's top-left corner (game pixels 0..259 × 0..159).
  auto cover = Subprocess::spawn(
      {.argv = {testing::tool_path("solid_window").string(), "300x200+60+40", "00FF00"},
       .stdout_mode = Stdio::kNull});
  ASSERT_TRUE(cover);
  ASSERT_TRUE(testing::wait_until([] {
    auto run = run_and_capture({"xdotool", "search", "--onlyvisible", "--class", "SolidWindow"});
    return run && run->status.success();
  }));

  auto capture = make_x11_window_capture(make_x11_window_list(client_names::table()),
                                         make_pulse_system_audio());
  auto shared = capture->capturable_windows();
  ASSERT_TRUE(shared) << shared.error().chain();
  EXPECT_TRUE(std::any_of(shared->begin(), shared->end(),
                          [&](auto& w) { return w.window_id == window->id; }));
  auto stream = capture->make_stream(window->id, {.width = 640, .height = 360});
  ASSERT_TRUE(stream) << stream.error().chain();
  auto collector = std::make_shared<Collector>();
  StopReason stopped(**stream);
  std::atomic<bool> closed{false};
  (*stream)->on_source_closed([&] { closed.store(true); });
  (*stream)->add_output(collector, StreamOutputType::kScreen);
  ASSERT_TRUE((*stream)->start_capture());
  ASSERT_TRUE(testing::wait_until([&] { return collector->frames() >= 10; }));
  EXPECT_EQ(collector->stride(), 640u * 4);
  EXPECT_EQ(collector->size(), std::make_pair(0u, 0u)) << "the configured size";

  // The covered corner shows the game (green 64 in its background), never
  // the covering window.
  int green = 0;
  for (uint32_t y = 0; y < 160; y += 4)
    for (uint32_t x = 0; x < 260; x += 4) {
      auto [b, g, r] = collector->pixel(x, y);
      if (g > 200 && r < 80 && b < 80) ++green;
    }
  EXPECT_EQ(green, 0);
  // Outside the corner too: the game's background (green 64), the moving bar aside.
  int background = 0;
  for (uint32_t x = 260; x < 640; ++x) background += collector->pixel(x, 200)[1] == 64;
  EXPECT_GT(background, 300);

  // Unmapped: frames keep coming (the last picture repeats).
  const std::string id = std::to_string(window->id);
  ASSERT_TRUE(xdotool({"windowunmap", "--sync", id}));
  const int before = collector->frames();
  EXPECT_TRUE(testing::wait_until([&] { return collector->frames() >= before + 10; }));
  ASSERT_TRUE(xdotool({"windowmap", "--sync", id}));
  EXPECT_FALSE(stopped.get());

  // The pointer over the window is drawn into its pictures.
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "500", "280"}));  // window pixel (400, 200)
  EXPECT_TRUE(testing::wait_until([&] {
    int drawn = 0;
    for (uint32_t y = 192; y < 208; ++y)
      for (uint32_t x = 392; x < 408; ++x) drawn += collector->pixel(x, y)[1] != 64;
    return drawn > 10;
  })) << "no pointer in the picture";

  // Resized: the stream goes on with pictures of the new size.
  ASSERT_TRUE(xdotool({"windowsize", "--sync", id, "500", "300"}));
  EXPECT_TRUE(testing::wait_until([&] { return collector->size() == std::make_pair(500u, 300u); }));
  const int resized = collector->frames();
  EXPECT_TRUE(testing::wait_until([&] { return collector->frames() >= resized + 10; }));
  EXPECT_FALSE(stopped.get()) << stopped.get().value_or("");

  // Closed: a normal end, told apart from a fault.
  ASSERT_TRUE(xdotool({"windowkill", id}));
  EXPECT_TRUE(testing::wait_until([&] { return closed.load(); }));
  EXPECT_FALSE(stopped.get()) << stopped.get().value_or("");
  EXPECT_TRUE((*stream)->stop_capture());
  (void)cover->kill(SIGTERM);
  (void)cover->wait();
}

TEST(WindowCapture, LostDisplayEndsTheStreamNotTheProcess) {
  App app;
  testing::GameOnDisplay game(app);
  std::optional<roblox_window::RobloxWindow> window;
  ASSERT_TRUE(testing::wait_until([&] {
    return (window = roblox_window::find_window(*app.desktop.window_list.get(), {}))
        .has_value();
  }));
  auto stream = make_x11_window_capture(make_x11_window_list(client_names::table()),
                                        make_pulse_system_audio())
                    ->make_stream(window->id, {.width = 640, .height = 360});
  ASSERT_TRUE(stream);
  auto collector = std::make_shared<Collector>();
  StopReason stopped(**stream);
  (*stream)->add_output(collector, StreamOutputType::kScreen);
  ASSERT_TRUE((*stream)->start_capture());
  ASSERT_TRUE(testing::wait_until([&] { return collector->frames() >= 3; }));

  const auto servers = testing::child_pids("Xvfb");
  ASSERT_EQ(servers.size(), 1u);
  ::kill(servers[0], SIGKILL);
  EXPECT_TRUE(testing::wait_until([&] { return stopped.get().has_value(); }));
  EXPECT_EQ(stopped.get().value_or(""), "connection to the X display lost");
  EXPECT_TRUE((*stream)->stop_capture());
}

// Bytes handed out by a system-audio capture.
struct AudioTally {
  Mutex mu;
  size_t bytes GUARDED_BY(mu) = 0;
  size_t loud_samples GUARDED_BY(mu) = 0;  // |sample| > 0.05
  bool interleaved_stereo GUARDED_BY(mu) = true;

  std::function<void(const AudioBuffers&)> sink() {
    return [this](const AudioBuffers& list) {
      MutexLock lock(mu);
      if (list.size() != 1 || list[0].channels != 2) interleaved_stereo = false;
      for (const auto& buffer : list) {
        bytes += buffer.data.size();
        for (size_t i = 0; i + 4 <= buffer.data.size(); i += 4) {
          float v;
          std::memcpy(&v, buffer.data.data() + i, 4);
          if (std::fabs(v) > 0.05f) ++loud_samples;
        }
      }
    };
  }
};

TEST(SystemAudio, SilenceInRealTimeWhenNoSoundServerAnswers) {
  TempDir dir;
  testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nobody-home").string());
  testing::LogCapture log;
  AudioTally tally;
  const auto began = Clock::now();
  auto capture = make_pulse_system_audio()->start(48000, 2, tally.sink());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  capture.reset();
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - began).count();
  MutexLock lock(tally.mu);
  // One second of sound is 48000 × 2 × 4 bytes; the clock runs in 10 ms steps.
  const double delivered_s = static_cast<double>(tally.bytes) / (48000 * 2 * 4);
  EXPECT_GT(delivered_s, elapsed_s - 0.5);
  EXPECT_LE(delivered_s, elapsed_s + 0.01);
  EXPECT_EQ(tally.loud_samples, 0u);
  EXPECT_TRUE(tally.interleaved_stereo);
  EXPECT_TRUE(log.contains("INFO system audio: no sound server ("));
}

TEST(SystemAudio, RecordsWhatPlaysOnTheDefaultOutput) {
  TempDir dir;
  testing::PrivatePulse pulse(dir.path());
  ASSERT_TRUE(pulse.ready());
  AudioTally tally;
  auto capture = make_pulse_system_audio()->start(48000, 2, tally.sink());
  auto tone = pulse.play_tone(10);
  ASSERT_TRUE(tone) << tone.error().chain();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        MutexLock lock(tally.mu);
        return tally.loud_samples > 48000;  // half a second of tone
      },
      std::chrono::seconds(15)));
  capture.reset();
  (void)tone->kill(SIGKILL);
  (void)tone->wait();
}

}  // namespace
}  // namespace zentrel::platform
