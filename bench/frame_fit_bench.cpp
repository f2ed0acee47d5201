// Fitting a resized window's picture into the stream's fixed frame size, as
// the frame handler does for every frame once the game window has been
// resized or made full-screen. Goal: under 2 ms per 1920×1080 frame on one
// core (a 60 fps stream leaves 16.7 ms per frame for everything).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/frame_fit.h"

namespace {
using zentrel::capture::FrameFit;

// Source size → frame size, from the arguments.
void BM_FrameFit(benchmark::State& state) {
  const auto sw = static_cast<uint32_t>(state.range(0)), sh = static_cast<uint32_t>(state.range(1));
  const auto fw = static_cast<uint32_t>(state.range(2)), fh = static_cast<uint32_t>(state.range(3));
  const size_t stride = size_t{sw} * 4 + 64;  // rows padded as the X server pads them
  std::vector<uint8_t> source(stride * sh);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31);
  std::vector<uint8_t> frame;
  FrameFit fit;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fit.fit(source, sw, sh, stride, frame, fw, fh));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * fw * fh * 4);
}
BENCHMARK(BM_FrameFit)
    ->ArgNames({"sw", "sh", "fw", "fh"})
    // A 1280×720 stream whose window went full-screen (1920×1080).
    ->Args({1920, 1080, 1280, 720})
    // A 1920×1080 stream whose window was resized: smaller, other aspect, larger.
    ->Args({1280, 720, 1920, 1080})
    ->Args({1600, 1000, 1920, 1080})
    ->Args({2560, 1440, 1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
