#include "platform/png_decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include <png.h>

namespace zentrel::platform {
namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The header chunk is always first: its colour type sits right after the
// signature (8), chunk length and type (8), width and height (8) and the
// bit depth (1).
constexpr size_t kColorTypeOffset = 25;
constexpr uint8_t kColorTypeRgba = 6;

}  // namespace

std::optional<std::string_view> png_color_type_name(uint8_t color_type) {
  switch (color_type) {
    case 0:
      return "Grayscale";
    case 2:
      return "Rgb";
    case 3:
      return "Indexed";
    case 4:
      return "GrayscaleAlpha";
    case 6:
      return "Rgba";
    default:
      return std::nullopt;
  }
}

Result<RgbaImage> decode_rgba_png_bytes(const std::vector<uint8_t>& bytes) {
  if (bytes.size() <= kColorTypeOffset ||
      std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) != 0 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
    return fail("not a PNG file (no PNG signature and header)");
  const uint8_t color_type = bytes[kColorTypeOffset];
  if (color_type != kColorTypeRgba) {
    auto name = png_color_type_name(color_type);
    return fail(fmt::format("expected RGBA PNG, got {}",
                            name ? std::string(*name) : fmt::format("colour type {}", color_type)));
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(fmt::format("decoding PNG: {}", image.message));
  // The header alone decides the buffer size: a few bytes must not make us
  // allocate (and clear) gigabytes.
  if (image.width > kMaxPngSide || image.height > kMaxPngSide) {
    png_image_free(&image);
    return fail(fmt::format("PNG too large: {}×{} pixels (at most {} per side)", image.width,
                            image.height, kMaxPngSide));
  }
  // Straight (not premultiplied) 8-bit RGBA; 16-bit files are scaled down.
  image.format = PNG_FORMAT_RGBA;
  // 16-bit files without colour-space chunks are sRGB like 8-bit ones, not
  // linear light: scale them down without a gamma change.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(fmt::format("decoding PNG: {}", message));
  }
  return out;
}

Result<RgbaImage> decode_rgba_png(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("opening", path));
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(errno_error("reading", path, err));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return decode_rgba_png_bytes(bytes);
}

}  // namespace zentrel::platform
