// The user's logo, stamped at the lower centre of every frame the window
// capture writes.
//
// A Watermark is immutable once loaded and shared read-only (shared_ptr)
// between the frame writer and whoever loaded it. The active logo is the
// App's watermark::Logo, behind a reader-writer lock: the writer copies the
// handle once per frame, reload() swaps it; a frame being stamped keeps the
// previous logo alive until it is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace zentrel {

struct Watermark {
  std::vector<uint8_t> pixels;  // width × height × 4 bytes, B G R A (straight alpha)
  uint32_t width = 0;
  uint32_t height = 0;

  // Decodes an RGBA PNG (8 or 16 bits per channel; 16 is scaled to 8).
  // Errors name what failed: the file, the decoder, or "expected RGBA PNG,
  // got {colour type}".
  static Result<Watermark> load_from(const std::filesystem::path& path);

  // Stamps this logo onto `frame` (BGRA, rows without padding, exactly
  // frame_width × frame_height × 4 bytes) in place: horizontally centred,
  // its top at three quarters of the height or higher when it would not fit.
  // A logo larger than the frame is not drawn. Transparent pixels are
  // skipped, opaque runs copied, the rest blended (alpha of the frame kept).
  void composite_lower_center(std::span<uint8_t> frame, uint32_t frame_width,
                              uint32_t frame_height) const;
};

namespace watermark {

// "custom_watermark.png" beside config.toml at `config_file`; none when
// there is no configuration folder.
std::optional<std::filesystem::path> custom_watermark_path(
    const Result<std::filesystem::path>& config_file);

// The logo at `file`, or nullptr when there is no file (silently) or it
// cannot be used (WARN line).
std::shared_ptr<const Watermark> load_custom(const std::optional<std::filesystem::path>& file);

// The user's logo as recording stamps it: loaded from its file on first use
// and again on each reload(). Thread-safe.
class Logo {
 public:
  // `file`: where the user's logo is put; none: clips carry no logo.
  explicit Logo(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  Logo(const Logo&) = delete;
  Logo& operator=(const Logo&) = delete;

  const std::optional<std::filesystem::path>& file() const { return file_; }

  // The active logo for the next frame, or nullptr.
  std::shared_ptr<const Watermark> active() const EXCLUDES(mu_);

  // Loads the logo file again and makes it (or no logo) the active one.
  void reload() const EXCLUDES(mu_);

 private:
  void load_once() const EXCLUDES(mu_);

  // Constant after construction.
  const std::optional<std::filesystem::path> file_;

  mutable std::once_flag loaded_;
  mutable SharedMutex mu_;
  mutable std::shared_ptr<const Watermark> active_ GUARDED_BY(mu_);
};

}  // namespace watermark
}  // namespace zentrel
