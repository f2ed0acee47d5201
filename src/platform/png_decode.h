// Decoding of RGBA PNG files (libpng). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrel::platform {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width × height × 4 bytes, R G B A, rows top to bottom
};

// Larger images are refused before any pixel memory is taken (64 MB at most).
inline constexpr uint32_t kMaxPngSide = 4096;

// The name of a PNG colour type as the header gives it: "Grayscale", "Rgb",
// "Indexed", "GrayscaleAlpha", "Rgba"; nullopt for an unknown value.
std::optional<std::string_view> png_color_type_name(uint8_t color_type);

// The most bytes a PNG file of `width`×`height` RGBA pixels of `bit_depth`
// bits per channel can need: its rows stored uncompressed, with room for the
// chunks around them and a few MiB of metadata (colour profiles, text).
uint64_t max_png_file_bytes(uint32_t width, uint32_t height, uint8_t bit_depth);

// Reads the PNG file at `path`: its size and header first, then the first
// image, streamed (only the pixels are held). Only regular files ("{path} is
// not a regular file", never waited on), RGBA files ("expected RGBA PNG, got
// {colour type}") of at most kMaxPngSide pixels per side ("PNG too large:
// ...") and no larger than max_png_file_bytes ("PNG file too large: ...")
// are accepted; 16-bit channels are scaled to 8 bits. Errors: the operating
// system's for the file, libpng's for the data.
Result<RgbaImage> decode_rgba_png(const std::filesystem::path& path);
// The same for the bytes of a file.
Result<RgbaImage> decode_rgba_png_bytes(const std::vector<uint8_t>& bytes);

}  // namespace zentrel::platform
