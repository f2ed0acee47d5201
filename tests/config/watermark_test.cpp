#include "config/watermark.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/png_writer.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

Watermark solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> bgra) {
  Watermark logo{{}, w, h};
  for (uint32_t i = 0; i < w * h; ++i)
    logo.pixels.insert(logo.pixels.end(), bgra.begin(), bgra.end());
  return logo;
}

struct Box {
  uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;  // inclusive
  bool empty() const { return x0 == UINT32_MAX; }
};

// The rectangle of frame pixels that are no longer zero.
Box changed(const std::vector<uint8_t>& frame, uint32_t width) {
  Box box;
  for (size_t i = 0; i < frame.size(); i += 4) {
    if (!frame[i] && !frame[i + 1] && !frame[i + 2] && !frame[i + 3]) continue;
    const auto x = static_cast<uint32_t>(i / 4 % width), y = static_cast<uint32_t>(i / 4 / width);
    box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
  }
  return box;
}

TEST(Watermark, LowerCentrePlacement) {
  struct Case {
    uint32_t logo_w, logo_h, frame_w, frame_h;
    std::optional<std::pair<uint32_t, uint32_t>> origin;  // nullopt: not drawn
  };
  const Case cases[] = {
      {400, 100, 1920, 1080, {{760, 810}}},  // rows 810 to 909
      {400, 400, 1920, 1080, {{760, 680}}},  // does not fit below three quarters
      {2000, 100, 1920, 1080, std::nullopt},
      {100, 1200, 1920, 1080, std::nullopt},
      {1920, 1080, 1920, 1080, {{0, 0}}},
      {3, 1, 8, 4, {{2, 3}}},  // odd leftover width rounds the left edge down
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame(size_t{c.frame_w} * c.frame_h * 4, 0);
    solid(c.logo_w, c.logo_h, {1, 2, 3, 255}).composite_lower_center(frame, c.frame_w, c.frame_h);
    const Box box = changed(frame, c.frame_w);
    if (!c.origin) {
      EXPECT_TRUE(box.empty()) << c.logo_w << "x" << c.logo_h;
      continue;
    }
    EXPECT_EQ(box.x0, c.origin->first) << c.logo_w << "x" << c.logo_h;
    EXPECT_EQ(box.y0, c.origin->second) << c.logo_w << "x" << c.logo_h;
    EXPECT_EQ(box.x1, c.origin->first + c.logo_w - 1);
    EXPECT_EQ(box.y1, c.origin->second + c.logo_h - 1);
  }
}

TEST(Watermark, BlendingByAlpha) {
  struct Case {
    std::array<uint8_t, 4> logo, frame, expected;
  };
  const Case cases[] = {
      {{255, 255, 255, 128},
       {0, 0, 0, 7},
       {128, 128, 128, 7}},                                    // 255 × 128 / 255; frame alpha kept
      {{200, 100, 0, 0}, {9, 8, 7, 6}, {9, 8, 7, 6}},          // transparent: untouched
      {{200, 100, 0, 255}, {9, 8, 7, 6}, {200, 100, 0, 255}},  // opaque: all four bytes
      {{10, 20, 30, 1}, {250, 250, 250, 0}, {249, 249, 249, 0}},  // truncating division
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame(c.frame.begin(), c.frame.end());
    solid(1, 1, c.logo).composite_lower_center(frame, 1, 1);
    EXPECT_EQ(frame, std::vector<uint8_t>(c.expected.begin(), c.expected.end()));
  }
  // Opaque runs between transparent and partial pixels land where they belong.
  Watermark row{{1, 1, 1, 255, 2, 2, 2, 0, 3, 3, 3, 255, 4, 4, 4, 255, 255, 255, 255, 51}, 5, 1};
  std::vector<uint8_t> frame(5 * 4, 100);
  row.composite_lower_center(frame, 5, 1);
  EXPECT_EQ(frame, (std::vector<uint8_t>{1, 1,   1, 255, 100, 100, 100, 100, 3,   3,
                                         3, 255, 4, 4,   4,   255, 131, 131, 131, 100}));
}

TEST(Watermark, LoadsRgbaAndRefusesOtherColourTypes) {
  TempDir dir;
  // Two RGBA pixels: opaque red, half-transparent green.
  testing::write_png(dir.path() / "rgba.png", 2, 1, 6, 8, {255, 0, 0, 255, 0, 255, 0, 128});
  auto logo = Watermark::load_from(dir.path() / "rgba.png");
  ASSERT_TRUE(logo) << logo.error().chain();
  EXPECT_EQ(logo->width, 2u);
  EXPECT_EQ(logo->height, 1u);
  EXPECT_EQ(logo->pixels, (std::vector<uint8_t>{0, 0, 255, 255, 0, 255, 0, 128}));  // BGRA

  // 16 bits per channel are scaled to 8.
  testing::write_png(dir.path() / "rgba16.png", 1, 1, 6, 16,
                     {0xFF, 0xFF, 0x80, 0x00, 0, 0, 0xFF, 0xFF});
  auto deep = Watermark::load_from(dir.path() / "rgba16.png");
  ASSERT_TRUE(deep) << deep.error().chain();
  EXPECT_EQ(deep->pixels, (std::vector<uint8_t>{0, 128, 255, 255}));

  const std::pair<uint8_t, const char*> refused[] = {
      {2, "Rgb"}, {0, "Grayscale"}, {3, "Indexed"}, {4, "GrayscaleAlpha"}};
  for (auto [type, name] : refused) {
    const size_t channels = type == 2 ? 3 : type == 4 ? 2 : 1;
    const fs::path path = dir.path() / (std::string(name) + ".png");
    testing::write_png(path, 1, 1, type, 8, std::vector<uint8_t>(channels, 0));
    auto refused_logo = Watermark::load_from(path);
    ASSERT_FALSE(refused_logo);
    EXPECT_EQ(refused_logo.error().message(), std::string("expected RGBA PNG, got ") + name);
  }

  auto missing = Watermark::load_from(dir.path() / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("No such file or directory"), std::string::npos);
  testing::write_file(dir.path() / "junk.png", "not a picture at all, just text");
  EXPECT_FALSE(Watermark::load_from(dir.path() / "junk.png"));
}

TEST(Watermark, RefusesLogosTooLargeBeforeTakingTheirMemory) {
  TempDir dir;
  const fs::path path = dir.path() / "logo.png";
  // The widest accepted logo loads.
  testing::write_png(path, 4096, 1, 6, 8, std::vector<uint8_t>(4096 * 4, 7));
  auto widest = Watermark::load_from(path);
  ASSERT_TRUE(widest) << widest.error().chain();
  EXPECT_EQ(widest->width, 4096u);

  // Only the header counts: these files hold almost no pixel data, yet a
  // 100000×100000 header once asked for 40 GB of zeroed memory.
  const std::pair<uint32_t, uint32_t> too_large[] = {{4097, 1}, {1, 4097}, {100000, 100000}};
  for (auto [width, height] : too_large) {
    testing::write_png(path, width, height, 6, 8, {});
    auto logo = Watermark::load_from(path);
    ASSERT_FALSE(logo);
    EXPECT_EQ(logo.error().message(),
              fmt::format("PNG too large: {}×{} pixels (at most 4096 per side)", width, height));
  }
}

// A logo is judged by its size and header before it is read: a file far
// larger than its picture could need is refused unread (a 512 MiB file once
// took 580 MB of memory), and a pipe named like a picture neither blocks nor
// is read.
TEST(Watermark, OversizedFilesAndPipesAreRefusedUnread) {
  TempDir dir;
  const fs::path huge = dir.path() / "huge.png";
  // A good 64×64 logo, then 512 MiB of holes: no disk taken.
  testing::write_png(huge, 64, 64, 6, 8, std::vector<uint8_t>(64 * 64 * 4, 9));
  ASSERT_EQ(::truncate(huge.c_str(), off_t{512} << 20), 0);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto logo = Watermark::load_from(huge);
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(logo);
  EXPECT_THAT(
      logo.error().message(),
      ::testing::StartsWith("PNG file too large: 536870912 bytes for 64×64 pixels (at most "));
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB more at the peak";

  const fs::path pipe = dir.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] { return Watermark::load_from(pipe); });
  const bool returned = loading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked reader go
  ASSERT_TRUE(returned) << "opening the pipe waited for a writer";
  auto from_pipe = loading.get();
  ASSERT_FALSE(from_pipe);
  EXPECT_EQ(from_pipe.error().message(), pipe.string() + " is not a regular file");
}

TEST(Watermark, CustomLogoLiesBesideTheConfiguration) {
  EXPECT_EQ(watermark::custom_watermark_path(fs::path("/c/Zentrel/config.toml")),
            fs::path("/c/Zentrel/custom_watermark.png"));
  EXPECT_EQ(watermark::custom_watermark_path(fail("no config dir on this platform")), std::nullopt);
}

TEST(Watermark, CustomLogoFollowsReloads) {
  TempDir config;
  const fs::path path = config.path() / "Zentrel" / "custom_watermark.png";
  const watermark::Logo logo(path);
  LogCapture log;

  // No file: no logo, silently.
  EXPECT_EQ(logo.active(), nullptr);
  EXPECT_TRUE(log.lines().empty());

  testing::write_png(path, 1, 1, 6, 8, {1, 2, 3, 255});
  const auto before_reload = logo.active();
  EXPECT_EQ(before_reload, nullptr);  // loaded once, on first use
  logo.reload();
  const auto picked = logo.active();
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->pixels, (std::vector<uint8_t>{3, 2, 1, 255}));
  EXPECT_TRUE(log.contains("INFO watermark: custom loaded (1×1 from " + path.string() + ")"));

  // An RGB file: no logo, a WARN line naming the file and the reason; a
  // frame being stamped keeps the logo it picked.
  testing::write_png(path, 1, 1, 2, 8, {1, 2, 3});
  logo.reload();
  EXPECT_EQ(logo.active(), nullptr);
  EXPECT_EQ(picked->width, 1u);
  const auto warns = log.matching("WARN watermark: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(path.string()), std::string::npos);
  EXPECT_NE(warns[0].find("expected RGBA PNG, got Rgb"), std::string::npos);

  // Picked again, then cleared.
  testing::write_png(path, 1, 1, 6, 8, {1, 2, 3, 255});
  logo.reload();
  EXPECT_NE(logo.active(), nullptr);
  fs::remove(path);
  logo.reload();
  EXPECT_EQ(logo.active(), nullptr);
}

TEST(Watermark, FirstUseLoadsTheCustomLogo) {
  TempDir config;
  const fs::path path = config.path() / "Zentrel" / "custom_watermark.png";
  testing::write_png(path, 2, 2, 6, 8, std::vector<uint8_t>(16, 255));
  const auto picked = watermark::Logo(path).active();
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->width, 2u);
  EXPECT_EQ(watermark::Logo(std::nullopt).active(), nullptr);
}

}  // namespace
}  // namespace zentrel
