// What a screen-cast buffer carries beside its pixels (PipeWire's
// metadata): where the source lies in the buffer (SPA_META_VideoCrop: GNOME
// sends a window inside a buffer the size of its monitor) and the pointer,
// where the cursor comes as metadata (SPA_META_Cursor) instead of drawn in.
// Pure; used on the screen cast's threads under its lock.
#pragma once

#include <cstdint>
#include <vector>

struct spa_buffer;
struct spa_meta_cursor;

namespace zentrel::platform {

// The part of a buffer that shows the source, in buffer pixels.
struct Crop {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The buffer's crop region, clamped to the buffer (width × height); the whole
// buffer where it carries none.
Crop buffer_crop(spa_buffer* buffer, uint32_t width, uint32_t height);

// The pointer as the compositor describes it: where its picture's corner is,
// in buffer pixels, and the picture (BGRA, straight alpha).
struct Pointer {
  bool visible = false;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;

  // Takes what `buffer`'s SPA_META_Cursor says; true when anything changed.
  bool update(spa_buffer* buffer);
  // Draws the pointer into `frame` (frame_width × frame_height packed BGRA
  // pixels whose corner is at (origin_x, origin_y) of the buffer).
  void draw(std::vector<uint8_t>& frame, uint32_t frame_width, uint32_t frame_height,
            uint32_t origin_x, uint32_t origin_y) const;

 private:
  void take_bitmap(const spa_meta_cursor& cursor);
};

}  // namespace zentrel::platform
