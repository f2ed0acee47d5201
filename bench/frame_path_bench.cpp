// The whole per-frame path of the window capture, serially on the capture
// thread: read the window (XComposite pixmap through XShm), copy it into a
// pooled frame, stamp a 400×100 logo, hand it to a pipe whose far end
// discards (spliced, as the frame writer does). Against it, a plain memcpy of the same bytes.
// Process CPU per frame is the figure to watch (goal: 60 frames a second of 2560×1440 on one core,
// i.e. under 16.7 ms); the X server's own work (filling the shared memory) is another process and
// not counted.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "capture/window_method.h"
#include "config/watermark.h"
#include "game/client_names.h"
#include "game/roblox_window.h"
#include "platform/window_capture.h"
#include "support/test_support.h"

namespace {
using namespace zentrel;
using capture::window_feed::BufferPool;
using capture::window_feed::FrameHandler;
using capture::window_feed::PooledBuffer;

Watermark badge() {
  Watermark logo{{}, 400, 100};
  logo.pixels.resize(400 * 100 * 4);
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 400; ++x) {
      const double cx = std::clamp<double>(x + 0.5, 50, 350);
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - 50) - 48;
      uint8_t* p = logo.pixels.data() + (size_t{y} * 400 + x) * 4;
      p[0] = p[1] = 255;
      p[2] = 0;
      p[3] = static_cast<uint8_t>(std::lround(std::clamp(0.5 - d, 0.0, 1.0) * 255));
    }
  return logo;
}

// A display of the given size with the stand-in game covering it, kept for
// the whole run (one per size).
struct Scene {
  Scene(int width, int height) : display(width, height) {
    auto started = Subprocess::spawn(
        {.argv = {(std::filesystem::path(ZENTREL_BUILD_DIR) / "tools" / "sober").string(),
                  "--geometry", std::to_string(width) + "x" + std::to_string(height) + "+0+0",
                  "--no-log"},
         .stdout_mode = Stdio::kNull});
    if (!started) std::abort();
    game.emplace(std::move(*started));
    testing::wait_until(
        [&] {
          return (window = roblox_window::find_window(
                      *platform::make_x11_window_list(client_names::table()), {}))
              .has_value();
        },
        std::chrono::seconds(10));
  }
  testing::Xvfb display;
  std::optional<Subprocess> game;
  std::optional<roblox_window::RobloxWindow> window;
};

Scene& scene(int width, int height) {
  static std::map<std::pair<int, int>, std::unique_ptr<Scene>> scenes;
  auto& s = scenes[{width, height}];
  if (!s) s = std::make_unique<Scene>(width, height);
  return *s;
}

// Runs the writer's steps inside the frame callback and counts frames done.
class SerialPath final : public platform::StreamOutput {
 public:
  SerialPath(uint32_t width, uint32_t height, int pipe_in)
      : width_(width), height_(height), pipe_(pipe_in) {
    auto [tx, rx] = make_channel<PooledBuffer>(8);
    receiver_.emplace(std::move(rx));
    handler_.emplace(std::move(tx), BufferPool::make(8, size_t{width} * height * 4, true), width,
                     height);
  }
  void on_sample(const platform::StreamSample& sample, platform::StreamOutputType type) override {
    handler_->on_sample(sample, type);
    auto frame = receiver_->try_recv();
    if (!frame) return;
    logo_.composite_lower_center(frame->bytes, width_, height_);
    if (!pipe_.write(std::move(*frame))) return;
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  void wait_for(uint64_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_ >= count; });
  }

 private:
  const uint32_t width_, height_;
  capture::window_feed::FramePipe pipe_;
  const Watermark logo_ = badge();
  std::optional<Receiver<PooledBuffer>> receiver_;
  std::optional<FrameHandler> handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t done_ = 0;
};

void BM_FramePath(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const auto width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  Scene& s = scene(width, height);
  if (!s.window) {
    state.SkipWithError("no game window");
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::thread sink([fd = fds[0]] {
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });
  auto path = std::make_shared<SerialPath>(width, height, fds[1]);
  // No pacing: each frame is read as soon as the previous one is written.
  auto stream =
      platform::make_x11_window_capture(platform::make_x11_window_list(client_names::table()),
                                        platform::make_pulse_system_audio())
          ->make_stream(s.window->id, {.width = static_cast<uint32_t>(width),
                                       .height = static_cast<uint32_t>(height),
                                       .minimum_frame_interval = std::chrono::nanoseconds(0)});
  if (!stream) std::abort();
  (*stream)->add_output(path, platform::StreamOutputType::kScreen);
  if (!(*stream)->start_capture()) std::abort();
  path->wait_for(5);  // warm up
  uint64_t frames = 5;
  for (auto _ : state) path->wait_for(++frames);
  (void)(*stream)->stop_capture();
  // The path's pipe holds frames until the sink has them: gone before the
  // pipe is closed.
  (*stream).reset();
  path.reset();
  ::close(fds[1]);
  sink.join();
  ::close(fds[0]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{width} * height * 4);
}
BENCHMARK(BM_FramePath)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FrameMemcpy(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * size_t(state.range(1)) * 4;
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FrameMemcpy)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

}  // namespace
