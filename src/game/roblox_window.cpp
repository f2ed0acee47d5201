#include "game/roblox_window.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <spdlog/spdlog.h>

#include "platform/screen.h"

namespace zentrel::roblox_window {
namespace {

constexpr double kUnsetScale = 2.0;
constexpr int32_t kUnsetTopCrop = 56;
constexpr double kTitleBarPoints = 28.0;

// Rounds half away from zero into the signed 32-bit range; NaN gives 0.
int32_t round_saturated(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

// Encoders want even sizes and offsets.
int32_t even_pixels(double points, double scale) { return round_saturated(points * scale) & ~1; }

bool is_game_owner(std::string_view owner) {
  static constexpr std::array<std::string_view, 4> kOwners = {"roblox", "robloxplayer",
                                                              "robloxstudio", "roblox studio"};
  for (std::string_view name : kOwners) {
    if (owner.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < owner.size() && same; ++i) {
      const char ch = owner[i];
      same = (ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch) == name[i];
    }
    if (same) return true;
  }
  return false;
}

bool on_other_layer(const std::optional<int64_t>& layer) {
  return layer && *layer >= std::numeric_limits<int32_t>::min() &&
         *layer <= std::numeric_limits<int32_t>::max() && *layer != 0;
}

struct Candidate {
  uint32_t id;
  platform::WindowBounds bounds;
  double area;
};

}  // namespace

void init_screen_facts() {
  const auto screen = platform::main_screen();
  if (!screen) return;
  SCREEN_SCALE.set(screen->scale);
  SCREEN_PIXEL_SIZE.set(PixelSize{round_saturated(screen->width * screen->scale),
                                  round_saturated(screen->height * screen->scale)});
}

std::optional<RobloxWindow> find_window() {
  auto windows = platform::window_list_seam().get()->on_screen_windows();
  if (!windows) return std::nullopt;
  return pick_window(*windows, SCREEN_SCALE.get());
}

std::optional<RobloxWindow> pick_window(const std::vector<platform::WindowInfo>& windows,
                                        std::optional<double> scale) {
  std::optional<Candidate> best;
  for (const platform::WindowInfo& w : windows) {
    if (on_other_layer(w.layer)) continue;
    if (!w.owner_name || !is_game_owner(*w.owner_name)) continue;
    if (!w.bounds || !w.number) continue;
    const platform::WindowBounds& b = *w.bounds;
    const auto id = static_cast<uint32_t>(static_cast<uint64_t>(*w.number));
    const double area = b.width * b.height;
    if (area < 1.0) continue;
    spdlog::debug("roblox_window: candidate owner={} id={} {}x{} at ({}, {}) area={}",
                  *w.owner_name, id, b.width, b.height, b.x, b.y, area);
    if (!best || area > best->area) best = Candidate{id, b, area};
  }
  if (!best) return std::nullopt;

  const double s = scale.value_or(kUnsetScale);
  RobloxWindow found;
  found.id = best->id;
  found.x = std::max(even_pixels(best->bounds.x, s), 0);
  found.y = std::max(even_pixels(best->bounds.y, s), 0);
  found.width = std::max(even_pixels(best->bounds.width, s), 2);
  found.height = std::max(even_pixels(best->bounds.height, s), 2);
  return found;
}

int32_t top_crop(const RobloxWindow& window, bool exclude_window_titlebar) {
  return top_crop(window, exclude_window_titlebar, SCREEN_SCALE.get(), SCREEN_PIXEL_SIZE.get());
}

int32_t top_crop(const RobloxWindow& window, bool exclude_window_titlebar,
                 std::optional<double> scale, std::optional<PixelSize> display) {
  if (!exclude_window_titlebar) return 0;
  if (display) {
    // 64-bit differences: saturated sizes must not overflow.
    const bool covers = window.x <= 2 && window.y <= 2 &&
                        std::abs(int64_t{window.width} - display->width) <= 4 &&
                        std::abs(int64_t{window.height} - display->height) <= 4;
    if (covers) return 0;
  }
  if (!scale) return kUnsetTopCrop;
  return round_saturated(kTitleBarPoints * *scale) & ~1;
}

}  // namespace zentrel::roblox_window
