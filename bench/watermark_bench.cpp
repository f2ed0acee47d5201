// Stamping the user's logo on a frame: a 400×100 logo on a 1920×1080 frame,
// the way the frame writer does for every frame (goal: under 50 µs).
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/watermark.h"

namespace {

// A logo as people draw them: a rounded badge with soft edges and a
// transparent surround, opaque inside.
zentrel::Watermark badge(uint32_t width, uint32_t height) {
  zentrel::Watermark logo{{}, width, height};
  logo.pixels.resize(size_t{width} * height * 4);
  const double radius = height / 2.0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Distance outside a stadium shape (negative inside).
      const double cx = std::clamp<double>(x + 0.5, radius, width - radius);
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - radius) - (radius - 2);
      const double alpha = std::clamp(0.5 - d, 0.0, 1.0);
      uint8_t* p = logo.pixels.data() + (size_t{y} * width + x) * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y * 2);
      p[2] = 200;
      p[3] = static_cast<uint8_t>(std::lround(alpha * 255));
    }
  }
  return logo;
}

void BM_CompositeLowerCenter(benchmark::State& state) {
  const auto logo =
      badge(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  std::vector<uint8_t> frame(1920 * 1080 * 4, 40);
  for (auto _ : state) {
    logo.composite_lower_center(frame, 1920, 1080);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CompositeLowerCenter)->Args({400, 100})->Unit(benchmark::kMicrosecond);

}  // namespace
