#include "game/roblox_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/screen.h"

namespace zentrel::roblox_window {
namespace {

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

int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

bool on_other_layer(const std::optional<int64_t>& layer) {
  return layer && *layer >= std::numeric_limits<int32_t>::min() &&
         *layer <= std::numeric_limits<int32_t>::max() && *layer != 0;
}

struct Candidate {
  uint32_t id;
  PixelRect bounds;
  int64_t area;
  std::optional<int32_t> titlebar_rows;
  bool fullscreen;
  PixelInsets shadow;
};

}  // namespace

void ScreenFacts::read_main_screen(platform::Screen& display) {
  const auto screen = display.main_screen();
  if (!screen) return;
  scale.set(screen->scale);
  pixel_size.set(screen->size);
}

std::optional<RobloxWindow> find_window(platform::WindowList& windows,
                                        std::span<const int64_t> game_pids) {
  auto listed = windows.on_screen_windows();
  if (!listed) return std::nullopt;
  return pick_window(*listed, game_pids);
}

std::optional<RobloxWindow> pick_window(const std::vector<platform::WindowInfo>& windows,
                                        std::span<const int64_t> game_pids) {
  // A window that names a running client's process beats any other, however
  // large: a leftover or look-alike window may share the game's class.
  const auto of_the_game = [&](const platform::WindowInfo& w) {
    return w.pid && std::ranges::find(game_pids, *w.pid) != game_pids.end();
  };
  const bool any_of_the_game =
      std::ranges::any_of(windows, [&](const auto& w) { return of_the_game(w) && w.client; });
  std::optional<Candidate> best;
  for (const platform::WindowInfo& w : windows) {
    if (any_of_the_game && !of_the_game(w)) continue;
    // The client's own window counts on any layer (the user may keep the
    // game "Always on top"); others above the normal one are panels.
    if (on_other_layer(w.layer) && !of_the_game(w)) continue;
    if (!w.client) continue;
    if (!w.bounds || !w.number) continue;
    const PixelRect& b = *w.bounds;
    const auto id = static_cast<uint32_t>(static_cast<uint64_t>(*w.number));
    const int64_t area = int64_t{std::max(b.width, 0)} * std::max(b.height, 0);
    if (area < 1) continue;
    spdlog::debug("roblox_window: candidate {} id={} {}x{} at ({}, {}) area={}",
                  platform::name_of(*w.client), id, b.width, b.height, b.x, b.y, area);
    if (!best || area > best->area)
      best = Candidate{id, b, area, w.titlebar_rows, w.fullscreen, w.shadow};
  }
  if (!best) return std::nullopt;

  // At least 2 pixels each way, the least an encoder takes; no side below 0.
  const auto at_least = [](int32_t value, int32_t least) { return std::max(value, least); };
  RobloxWindow found;
  found.id = best->id;
  found.x = best->bounds.x;
  found.y = best->bounds.y;
  found.width = at_least(best->bounds.width, 2);
  found.height = at_least(best->bounds.height, 2);
  if (best->titlebar_rows) found.titlebar_rows = at_least(*best->titlebar_rows, 0);
  found.fullscreen = best->fullscreen;
  const PixelInsets& shadow = best->shadow;
  found.shadow = PixelInsets{at_least(shadow.left, 0), at_least(shadow.right, 0),
                             at_least(shadow.top, 0), at_least(shadow.bottom, 0)};
  return found;
}

int32_t top_crop(const RobloxWindow& window, bool exclude_window_titlebar,
                 const ScreenFacts& screen) {
  return top_crop(window, exclude_window_titlebar, screen.scale.get(), screen.pixel_size.get());
}

int32_t top_crop(const RobloxWindow& window, bool exclude_window_titlebar,
                 std::optional<double> scale, std::optional<PixelSize> display) {
  const int64_t shadow = std::max(window.shadow.top, 0);
  if (!exclude_window_titlebar || window.fullscreen) return saturate(shadow);
  if (display) {
    // 64-bit differences: saturated sizes must not overflow.
    const bool covers = window.x <= 2 && window.y <= 2 &&
                        std::abs(int64_t{window.width} - display->width) <= 4 &&
                        std::abs(int64_t{window.height} - display->height) <= 4;
    if (covers) return saturate(shadow);
  }
  if (window.titlebar_rows) return saturate(shadow + *window.titlebar_rows);
  if (!scale) return saturate(shadow + kUnsetTopCrop);
  return saturate(shadow + (round_saturated(kTitleBarPoints * *scale) & ~1));
}

std::optional<PixelRect> screen_rect(const RobloxWindow& window, int32_t top_rows,
                                     std::optional<PixelSize> display) {
  const PixelInsets& shadow = window.shadow;
  int64_t left = std::max<int64_t>(int64_t{window.x} + std::max(shadow.left, 0), 0);
  int64_t top = std::max<int64_t>(int64_t{window.y} + top_rows, 0);
  int64_t right = int64_t{window.x} + window.width - std::max(shadow.right, 0);
  int64_t bottom = int64_t{window.y} + window.height - std::max(shadow.bottom, 0);
  if (display) {
    right = std::min<int64_t>(right, display->width);
    bottom = std::min<int64_t>(bottom, display->height);
  }
  if (right - left < 2 || bottom - top < 2) return std::nullopt;
  return PixelRect{saturate(left), saturate(top), saturate(right - left), saturate(bottom - top)};
}

}  // namespace zentrel::roblox_window
