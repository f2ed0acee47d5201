#include "platform/png_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include <png.h>

namespace zentrel::platform {
namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The header chunk is always first: after the signature (8) come its length
// and type (8), then width (4), height (4), bit depth (1) and colour type (1).
constexpr size_t kWidthOffset = 16;
constexpr size_t kHeightOffset = 20;
constexpr size_t kBitDepthOffset = 24;
constexpr size_t kColorTypeOffset = 25;
// Through the end of the header chunk's data.
constexpr size_t kHeaderBytes = 29;
constexpr uint8_t kColorTypeRgba = 6;
// Chunks a picture may carry besides its pixels: colour profiles, text.
constexpr uint64_t kMetadataBytes = uint64_t{4} << 20;

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 0;
};

uint32_t big_endian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// What the first bytes of a file say, checked before libpng sees any more:
// a PNG of RGBA pixels, at most kMaxPngSide per side.
Result<Header> check_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes ||
      std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) != 0 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
    return fail("not a PNG file (no PNG signature and header)");
  const uint8_t color_type = bytes[kColorTypeOffset];
  if (color_type != kColorTypeRgba) {
    auto name = png_color_type_name(color_type);
    return fail(fmt::format("expected RGBA PNG, got {}",
                            name ? std::string(*name) : fmt::format("colour type {}", color_type)));
  }
  const Header header{big_endian32(bytes.data() + kWidthOffset),
                      big_endian32(bytes.data() + kHeightOffset), bytes[kBitDepthOffset]};
  // The header alone decides the buffer size: a few bytes must not make us
  // allocate (and clear) gigabytes.
  if (header.width > kMaxPngSide || header.height > kMaxPngSide)
    return fail(fmt::format("PNG too large: {}×{} pixels (at most {} per side)", header.width,
                            header.height, kMaxPngSide));
  return header;
}

// Decodes the image begun in `image` into 8-bit RGBA and frees it.
Result<RgbaImage> finish_decoding(png_image& image) {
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

uint64_t max_png_file_bytes(uint32_t width, uint32_t height, uint8_t bit_depth) {
  const uint64_t bits_per_pixel = uint64_t{4} * std::max<uint8_t>(bit_depth, 8);
  const uint64_t row_bytes =
      1 + (uint64_t{width} * bits_per_pixel + 7) / 8;  // with its filter byte
  const uint64_t stored = uint64_t{height} * row_bytes;
  // Uncompressed deflate blocks and the chunks that hold them cost well
  // under a sixty-fourth more.
  return stored + stored / 64 + kMetadataBytes;
}

Result<RgbaImage> decode_rgba_png_bytes(const std::vector<uint8_t>& bytes) {
  auto header = check_header(bytes);
  if (!header) return fail(std::move(header.error()));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(fmt::format("decoding PNG: {}", image.message));
  return finish_decoding(image);
}

Result<RgbaImage> decode_rgba_png(const std::filesystem::path& path) {
  // Without waiting: a pipe or device named like a picture must not hold
  // up the caller (the settings window) until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno_error("opening", path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error("inspecting", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path.string()));
  }
  std::array<uint8_t, kHeaderBytes> first{};
  ssize_t got = 0;
  while ((got = ::pread(fd, first.data(), first.size(), 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error("reading", path, err));
  }
  auto header = check_header(std::span(first.data(), static_cast<size_t>(got)));
  if (!header) {
    ::close(fd);
    return fail(std::move(header.error()));
  }
  const uint64_t limit = max_png_file_bytes(header->width, header->height, header->bit_depth);
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail(fmt::format("PNG file too large: {} bytes for {}×{} pixels (at most {})",
                            st.st_size, header->width, header->height, limit));
  }
  // Streamed from the file: only the pixels are held in memory.
  FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error("reading", path, err));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Result<RgbaImage> decoded =
      png_image_begin_read_from_stdio(&image, file)
          ? finish_decoding(image)
          : Result<RgbaImage>(fail(fmt::format("decoding PNG: {}", image.message)));
  std::fclose(file);
  return decoded;
}

}  // namespace zentrel::platform
