#include "capture/frame_fit.h"

#include <algorithm>
#include <cstring>

namespace zentrel::capture {

FitRect fit_rect(uint32_t source_width, uint32_t source_height, uint32_t frame_width,
                 uint32_t frame_height) {
  if (source_width == 0 || source_height == 0 || frame_width == 0 || frame_height == 0) return {};
  const uint64_t sw = source_width, sh = source_height, fw = frame_width, fh = frame_height;
  uint64_t w = fw, h = fh;
  // Compare the aspects without rounding: sw/sh against fw/fh.
  if (sw * fh > fw * sh)
    h = std::max<uint64_t>(1, (fw * sh + sw / 2) / sw);  // width-limited: bars above and below
  else if (sw * fh < fw * sh)
    w = std::max<uint64_t>(1, (fh * sw + sh / 2) / sh);  // height-limited: bars at the sides
  return FitRect{static_cast<uint32_t>((fw - w) / 2), static_cast<uint32_t>((fh - h) / 2),
                 static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

bool FrameFit::fits_in(std::span<const uint8_t> source, uint32_t width, uint32_t height,
                       size_t stride) {
  if (width == 0 || height == 0 || stride < size_t{width} * 4) return false;
  return source.size() >= stride * (height - 1) + size_t{width} * 4;
}

void FrameFit::plan(uint32_t source_width, uint32_t source_height, uint32_t frame_width,
                    uint32_t frame_height) {
  const uint32_t sizes[4] = {source_width, source_height, frame_width, frame_height};
  if (std::equal(sizes, sizes + 4, planned_)) return;
  std::copy(sizes, sizes + 4, planned_);
  rect_ = fit_rect(source_width, source_height, frame_width, frame_height);
  // The source pixel under each target pixel's centre.
  auto map = [](uint32_t from, uint32_t to, std::vector<uint32_t>& out) {
    out.resize(to);
    for (uint32_t i = 0; i < to; ++i)
      out[i] = static_cast<uint32_t>(
          std::min<uint64_t>(from - 1, ((2 * uint64_t{i} + 1) * from) / (2 * uint64_t{to})));
  };
  map(source_width, rect_.width, columns_);
  map(source_height, rect_.height, rows_);
}

void FrameFit::fit_into(const uint8_t* source, uint32_t source_width, uint32_t source_height,
                        size_t source_stride, uint8_t* frame, uint32_t frame_width,
                        uint32_t frame_height) {
  plan(source_width, source_height, frame_width, frame_height);
  const size_t row_bytes = size_t{frame_width} * 4;
  const size_t left_bytes = size_t{rect_.x} * 4;
  const size_t right_bytes = row_bytes - left_bytes - size_t{rect_.width} * 4;
  std::memset(frame, 0, row_bytes * rect_.y);
  const bool same_width = rect_.width == source_width;
  for (uint32_t y = 0; y < rect_.height; ++y) {
    uint8_t* out = frame + size_t{rect_.y + y} * row_bytes;
    const uint8_t* in = source + rows_[y] * source_stride;
    std::memset(out, 0, left_bytes);
    uint8_t* picture = out + left_bytes;
    if (same_width) {
      std::memcpy(picture, in, size_t{source_width} * 4);
    } else {
      // Whole pixels as 32-bit words: one load and one store each.
      uint32_t* to = reinterpret_cast<uint32_t*>(picture);
      const uint32_t* columns = columns_.data();
      for (uint32_t x = 0; x < rect_.width; ++x)
        std::memcpy(&to[x], in + size_t{columns[x]} * 4, 4);
    }
    std::memset(picture + size_t{rect_.width} * 4, 0, right_bytes);
  }
  const size_t below = size_t{frame_height} - rect_.y - rect_.height;
  std::memset(frame + size_t{rect_.y + rect_.height} * row_bytes, 0, row_bytes * below);
}

}  // namespace zentrel::capture
