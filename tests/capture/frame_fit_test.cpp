#include "capture/frame_fit.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zentrel::capture {
namespace {

TEST(FitRect, KeepsTheAspectAndCentres) {
  struct Case {
    const char* name;
    uint32_t sw, sh, fw, fh;
    FitRect rect;
  };
  const Case cases[] = {
      {"same size", 1280, 720, 1280, 720, {0, 0, 1280, 720}},
      {"full screen 16:9 into 16:9", 1920, 1080, 1280, 720, {0, 0, 1280, 720}},
      {"wider: bars above and below", 1920, 800, 1280, 720, {0, 93, 1280, 533}},
      {"taller: bars at the sides", 800, 1080, 1280, 720, {373, 0, 533, 720}},
      {"smaller window is scaled up", 640, 360, 1280, 720, {0, 0, 1280, 720}},
      {"odd sizes", 1001, 999, 640, 360, {139, 0, 361, 360}},
      {"a sliver stays one pixel", 4000, 1, 100, 100, {0, 49, 100, 1}},
      {"empty source", 0, 10, 100, 100, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_rect(c.sw, c.sh, c.fw, c.fh), c.rect);
  }
}

// A 4×2 picture of distinct pixels fitted into 4×4: the picture fills rows
// 1 and 2, black bars above and below; padding past each source row is
// never read.
TEST(FrameFit, ScalesIntoTheFrameWithBars) {
  const uint32_t sw = 4, sh = 2;
  const size_t stride = sw * 4 + 8;
  std::vector<uint8_t> source(stride * sh, 0xEE);
  for (uint32_t y = 0; y < sh; ++y)
    for (uint32_t x = 0; x < sw; ++x)
      for (int c = 0; c < 4; ++c) source[y * stride + x * 4 + c] = static_cast<uint8_t>(16 * y + x);
  std::vector<uint8_t> frame;
  FrameFit fit;
  ASSERT_TRUE(fit.fit(source, sw, sh, stride, frame, 4, 4));
  ASSERT_EQ(frame.size(), 4u * 4 * 4);
  auto pixel = [&](uint32_t x, uint32_t y) { return frame[(y * 4 + x) * 4]; };
  for (uint32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(pixel(x, 0), 0) << "bar above";
    EXPECT_EQ(pixel(x, 1), x);
    EXPECT_EQ(pixel(x, 2), 16 + x);
    EXPECT_EQ(pixel(x, 3), 0) << "bar below";
  }
  // Halved: every other pixel and row, taken under the target pixel's centre.
  ASSERT_TRUE(fit.fit(source, sw, sh, stride, frame, 2, 1));
  EXPECT_EQ(frame[0], 16 + 1);
  EXPECT_EQ(frame[4], 16 + 3);
}

TEST(FrameFit, ShortSourceIsRefused) {
  std::vector<uint8_t> source(4 * 4 * 3);  // three rows of a 4×4 picture
  std::vector<uint8_t> frame(8, 7);
  FrameFit fit;
  EXPECT_FALSE(fit.fit(source, 4, 4, 16, frame, 2, 2));
  EXPECT_EQ(frame, std::vector<uint8_t>(8, 7));
}

}  // namespace
}  // namespace zentrel::capture
