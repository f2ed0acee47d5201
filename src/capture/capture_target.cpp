#include "capture/capture_target.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "game/roblox_window.h"
#include "platform/portal_capture.h"

namespace zentrel::capture {
namespace {

Result<CaptureTarget> x11_target(const App& app, const roblox_window::RobloxWindow& window,
                                 bool exclude_window_titlebar) {
  const roblox_window::ScreenFacts& screen = app.screen;
  spdlog::info("window capture: targeting window id={} bounds={}x{} at ({}, {})", window.id, window.width,
               window.height, window.x, window.y);
  auto content = app.desktop.window_capture.get()->capturable_windows();
  if (!content)
    return fail(
        std::move(content.error()).context("listing windows failed (is the X display reachable?)"));
  const bool visible = std::any_of(content->begin(), content->end(),
                                   [&](const auto& w) { return w.window_id == window.id; });
  if (!visible) return fail(fmt::format("Roblox window id {} not visible to window capture", window.id));
  return CaptureTarget{
      .window_id = window.id,
      .width = static_cast<uint32_t>(window.width),
      .height = static_cast<uint32_t>(window.height),
      .top_crop = roblox_window::top_crop(window, exclude_window_titlebar, screen)};
}

Result<CaptureTarget> portal_target(const App& app,
                                    const platform::StreamConfiguration& configuration) {
  // The portal is asked for a game only, and again only for another one.
  auto taken = app.portal.take(configuration, app.desktop.system_audio.get(), [&game = app.game] {
    GameNow now{.running = game.wants_recording(), .pids = game.client_pids()};
    std::sort(now.pids.begin(), now.pids.end());
    return now;
  });
  if (!taken) return fail(std::move(taken.error()));
  return CaptureTarget{.portal_stream = std::move(taken->opened.stream),
                       .choice = taken->choice,
                       .width = taken->opened.width,
                       .height = taken->opened.height,
                       .top_crop = 0};
}

bool shares_any(std::span<const int64_t> a, std::span<const int64_t> b) {
  return std::any_of(a.begin(), a.end(),
                     [&](int64_t pid) { return std::find(b.begin(), b.end(), pid) != b.end(); });
}

}  // namespace

void SessionSize::follow(std::span<const int64_t> pids) {
  // Both empty (recording forced without a client) is one session.
  const bool same = begun_ && (pids.empty() ? pids_.empty() : shares_any(pids, pids_));
  if (!same) {
    if (begun_) spdlog::info("game session: a new one; its recording size is decided afresh");
    begun_ = true;
    decided_.reset();
    candidate_.reset();
    told_small_.reset();
  }
  pids_.assign(pids.begin(), pids.end());
}

std::optional<FrameSize> SessionSize::observe(std::span<const int64_t> pids,
                                              std::optional<FrameSize> window,
                                              Clock::time_point now) {
  follow(pids);
  if (decided_) return decided_;
  if (!window || window->width < kMinWidth || window->height < kMinHeight) {
    if (window && window != told_small_)
      spdlog::info("game session: its window is {}x{}, smaller than a game's {}x{}; waiting",
                   window->width, window->height, kMinWidth, kMinHeight);
    told_small_ = window;
    candidate_.reset();
    return std::nullopt;
  }
  if (candidate_ != window) {
    candidate_ = window;
    since_ = now;
    return std::nullopt;
  }
  if (now - since_ < kSettleTime) return std::nullopt;
  decided_ = window;
  spdlog::info("game session: records at {}x{}", window->width, window->height);
  return decided_;
}

FrameSize SessionSize::take(std::span<const int64_t> pids, FrameSize window) {
  follow(pids);
  if (!decided_) {
    decided_ = window;
    spdlog::info("game session: records at {}x{}", window.width, window.height);
  }
  return *decided_;
}

Result<CaptureTarget> locate_target(const App& app,
                                    const platform::StreamConfiguration& configuration,
                                    bool exclude_window_titlebar) {
  if (auto window = roblox_window::find_window(*app.desktop.window_list.get(), app.game.client_pids()))
    return x11_target(app, *window, exclude_window_titlebar);
  if (!platform::wayland_session()) return fail("window capture requires a Roblox window; none found");
  return portal_target(app, configuration);
}

}  // namespace zentrel::capture
