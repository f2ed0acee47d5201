// Fitting a picture of any size into a stream's fixed frame size.
//
// A capture stream's size is fixed when it starts (the encoder is told it
// once); a window resized or made full-screen later is scaled into that
// size by one factor, centred, with black bars on the free sides, so the
// stream and the buffer go on. Any frame source calls FrameFit on the frames
// that do not match. Pure; one FrameFit per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zentrel::capture {

// Where a fitted picture lands in the frame, in pixels.
struct FitRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const FitRect&) const = default;
};

// The largest rectangle of the source's aspect that fits `frame_width` ×
// `frame_height`, centred (at least 1×1 for a non-empty source).
FitRect fit_rect(uint32_t source_width, uint32_t source_height, uint32_t frame_width,
                 uint32_t frame_height);

class FrameFit {
 public:
  // Writes `frame` (frame_width × frame_height BGRA pixels, rows packed;
  // resized to that) from `source` (source_width × source_height BGRA
  // pixels, rows `source_stride` bytes apart): nearest-pixel scaling into
  // fit_rect, black elsewhere. False, leaving `frame` as it was, when the
  // source holds fewer bytes than its size needs.
  template <class Bytes>
  bool fit(std::span<const uint8_t> source, uint32_t source_width, uint32_t source_height,
           size_t source_stride, Bytes& frame, uint32_t frame_width, uint32_t frame_height) {
    if (!fits_in(source, source_width, source_height, source_stride)) return false;
    frame.resize(size_t{frame_width} * frame_height * 4);
    fit_into(source.data(), source_width, source_height, source_stride, frame.data(), frame_width,
             frame_height);
    return true;
  }

 private:
  static bool fits_in(std::span<const uint8_t> source, uint32_t width, uint32_t height,
                      size_t stride);
  void fit_into(const uint8_t* source, uint32_t source_width, uint32_t source_height,
                size_t source_stride, uint8_t* frame, uint32_t frame_width, uint32_t frame_height);
  void plan(uint32_t source_width, uint32_t source_height, uint32_t frame_width,
            uint32_t frame_height);

  // The sizes the maps were made for, and the maps: for each column (row)
  // of the fitted rectangle, the source column (row) it shows.
  uint32_t planned_[4] = {0, 0, 0, 0};
  FitRect rect_;
  std::vector<uint32_t> columns_;
  std::vector<uint32_t> rows_;
};

}  // namespace zentrel::capture
