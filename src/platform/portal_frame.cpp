#include "platform/portal_frame.h"

#include <algorithm>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#include <spa/utils/defs.h>
#pragma GCC diagnostic pop

namespace zentrel::platform {

Crop buffer_crop(spa_buffer* buffer, uint32_t width, uint32_t height) {
  Crop whole{0, 0, width, height};
  auto* region = static_cast<spa_meta_region*>(
      spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
  if (!region || !spa_meta_region_is_valid(region) || width == 0 || height == 0) return whole;
  const uint32_t x = uint32_t(std::clamp<int64_t>(region->region.position.x, 0, width - 1));
  const uint32_t y = uint32_t(std::clamp<int64_t>(region->region.position.y, 0, height - 1));
  return Crop{x, y, std::min(region->region.size.width, width - x),
              std::min(region->region.size.height, height - y)};
}

bool Pointer::update(spa_buffer* buffer) {
  auto* cursor = static_cast<spa_meta_cursor*>(
      spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  if (!cursor) return false;
  if (!spa_meta_cursor_is_valid(cursor)) {
    const bool was = visible;
    visible = false;
    return was;
  }
  if (cursor->bitmap_offset >= sizeof(spa_meta_cursor)) take_bitmap(*cursor);
  visible = !bgra.empty();
  x = cursor->position.x - cursor->hotspot.x;
  y = cursor->position.y - cursor->hotspot.y;
  return true;
}

void Pointer::take_bitmap(const spa_meta_cursor& cursor) {
  const auto* bitmap = SPA_PTROFF(&cursor, cursor.bitmap_offset, const spa_meta_bitmap);
  const bool bgra_order = bitmap->format == SPA_VIDEO_FORMAT_BGRA;
  if (bitmap->offset < sizeof(spa_meta_bitmap) || bitmap->size.width == 0 ||
      (!bgra_order && bitmap->format != SPA_VIDEO_FORMAT_RGBA)) {
    bgra.clear();  // no picture: the pointer is hidden
    return;
  }
  width = std::min<uint32_t>(bitmap->size.width, 512);
  height = std::min<uint32_t>(bitmap->size.height, 512);
  const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
  const size_t stride = bitmap->stride > 0 ? size_t(bitmap->stride) : size_t{width} * 4;
  bgra.resize(size_t{width} * height * 4);
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* in = pixels + row * stride;
    uint8_t* out = bgra.data() + size_t{row} * width * 4;
    for (uint32_t col = 0; col < width; ++col, in += 4, out += 4) {
      out[0] = bgra_order ? in[0] : in[2];
      out[1] = in[1];
      out[2] = bgra_order ? in[2] : in[0];
      out[3] = in[3];
    }
  }
}

void Pointer::draw(std::vector<uint8_t>& frame, uint32_t frame_width, uint32_t frame_height,
                   uint32_t origin_x, uint32_t origin_y) const {
  for (uint32_t row = 0; row < height; ++row) {
    const int64_t fy = int64_t{y} + row - origin_y;
    if (fy < 0 || fy >= frame_height) continue;
    for (uint32_t col = 0; col < width; ++col) {
      const int64_t fx = int64_t{x} + col - origin_x;
      if (fx < 0 || fx >= frame_width) continue;
      const uint8_t* in = bgra.data() + (size_t{row} * width + col) * 4;
      uint8_t* out = frame.data() + (size_t(fy) * frame_width + size_t(fx)) * 4;
      const uint32_t a = in[3];
      for (int c = 0; c < 3; ++c) out[c] = uint8_t((in[c] * a + out[c] * (255 - a)) / 255);
    }
  }
}

}  // namespace zentrel::platform
