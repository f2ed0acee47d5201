#include "config/watermark.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/png_decode.h"

namespace zentrel {

Result<Watermark> Watermark::load_from(const std::filesystem::path& path) {
  auto image = platform::decode_rgba_png(path);
  if (!image) return fail(std::move(image.error()));
  Watermark logo{std::move(image->pixels), image->width, image->height};
  if (logo.width == 0 || logo.height == 0) return Watermark{};
  // Once here rather than per frame: frames are BGRA.
  for (size_t i = 0; i + 3 < logo.pixels.size(); i += 4)
    std::swap(logo.pixels[i], logo.pixels[i + 2]);
  return logo;
}

void Watermark::composite_lower_center(std::span<uint8_t> frame, uint32_t frame_width,
                                       uint32_t frame_height) const {
  const uint32_t w = width;
  const uint32_t h = height;
  if (frame_width < w || frame_height < h || h == 0 || w == 0) return;
  if (frame.size() < size_t{frame_width} * frame_height * 4 || pixels.size() < size_t{w} * h * 4)
    return;
  const uint32_t x0 = (frame_width - w) / 2;
  const uint32_t y0 =
      std::min(frame_height - h, static_cast<uint32_t>(uint64_t{frame_height} * 75 / 100));
  for (uint32_t j = 0; j < h; ++j) {
    const uint8_t* src = pixels.data() + size_t{j} * w * 4;
    uint8_t* dst = frame.data() + (size_t{y0 + j} * frame_width + x0) * 4;
    uint32_t i = 0;
    while (i < w) {
      const uint8_t a = src[i * 4 + 3];
      if (a == 0) {
        ++i;
      } else if (a == 255) {
        uint32_t end = i + 1;
        while (end < w && src[end * 4 + 3] == 255) ++end;
        std::memcpy(dst + i * 4, src + i * 4, size_t{end - i} * 4);
        i = end;
      } else {
        const uint8_t* s = src + i * 4;
        uint8_t* d = dst + i * 4;
        for (int c = 0; c < 3; ++c)
          d[c] = static_cast<uint8_t>((s[c] * a + d[c] * (255 - a)) / 255);
        ++i;
      }
    }
  }
}

namespace watermark {

std::optional<std::filesystem::path> custom_watermark_path(
    const Result<std::filesystem::path>& config_file) {
  if (!config_file) return std::nullopt;
  return config_file->parent_path() / "custom_watermark.png";
}

std::shared_ptr<const Watermark> load_custom(const std::optional<std::filesystem::path>& path) {
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return nullptr;
  auto logo = Watermark::load_from(*path);
  if (!logo) {
    spdlog::warn(
        "watermark: could not load custom logo {}: {} — clips stay without a logo until a valid "
        "PNG is picked",
        path->string(), logo.error().chain());
    return nullptr;
  }
  spdlog::info("watermark: custom loaded ({}×{} from {})", logo->width, logo->height,
               path->string());
  return std::make_shared<const Watermark>(std::move(*logo));
}

void Logo::load_once() const {
  std::call_once(loaded_, [this] {
    auto logo = load_custom(file_);
    WriterLock lock(mu_);
    active_ = std::move(logo);
  });
}

std::shared_ptr<const Watermark> Logo::active() const {
  load_once();
  ReaderLock lock(mu_);
  return active_;
}

void Logo::reload() const {
  auto logo = load_custom(file_);
  // A reload on first use makes the load at creation moot.
  std::call_once(loaded_, [] {});
  WriterLock lock(mu_);
  active_ = std::move(logo);
}

}  // namespace watermark
}  // namespace zentrel
