#include "capture/capture_target.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "game/roblox_window.h"
#include "platform/portal_capture.h"

namespace zentrel::capture {
namespace {

struct PortalState {
  Mutex mu;
  // Set after a cancel or refusal: no dialog until choose_again().
  std::optional<std::string> declined GUARDED_BY(mu);
  bool ask_again GUARDED_BY(mu) = false;
  PortalProblem problem GUARDED_BY(mu) = PortalProblem::kNone;
  // Counts choose_again() calls; read without the lock by check().
  std::atomic<uint64_t> choice{1};
};

PortalState& portal_state() {
  static PortalState state;
  return state;
}

Result<CaptureTarget> x11_target(const roblox_window::RobloxWindow& window,
                                 bool exclude_window_titlebar) {
  spdlog::info("SCK: targeting window id={} bounds={}x{} at ({}, {})", window.id, window.width,
               window.height, window.x, window.y);
  auto content = platform::window_capture_seam().get()->shareable_windows();
  if (!content)
    return fail(
        std::move(content.error())
            .context("SCShareableContent::get failed (missing Screen Recording permission?)"));
  const bool visible = std::any_of(content->begin(), content->end(),
                                   [&](const auto& w) { return w.window_id == window.id; });
  if (!visible) return fail(fmt::format("Roblox window id {} not visible to SCK", window.id));
  return CaptureTarget{.window_id = window.id,
                       .width = static_cast<uint32_t>(window.width),
                       .height = static_cast<uint32_t>(window.height),
                       .top_crop = roblox_window::top_crop(window, exclude_window_titlebar)};
}

Result<CaptureTarget> portal_target(const platform::StreamConfiguration& configuration) {
  PortalState& state = portal_state();
  platform::ScreenCastOptions options;
  {
    MutexLock lock(state.mu);
    if (state.declined) return fail(*state.declined);
    options.ask_again = std::exchange(state.ask_again, false);
  }
  auto opened = platform::open_portal_stream(configuration, options);
  MutexLock lock(state.mu);
  if (!opened) {
    const auto& failure = opened.error();
    switch (failure.refusal) {
      case platform::ScreenCastRefusal::kNoPortal:
        state.problem = PortalProblem::kNoPortal;
        state.declined =
            "no screen-cast portal: install xdg-desktop-portal and your desktop's backend";
        break;
      case platform::ScreenCastRefusal::kTokenRefused:
      case platform::ScreenCastRefusal::kCancelled:
        state.problem = PortalProblem::kDeclined;
        state.declined = failure.error.message();
        break;
      case platform::ScreenCastRefusal::kFailed:
        state.problem = PortalProblem::kFailed;
        break;
    }
    return fail(Error(failure.error).context("screen cast through the desktop portal"));
  }
  state.problem = PortalProblem::kNone;
  spdlog::info("SCK: recording the portal's {} ({}x{}{})",
               opened->source_type == platform::kSourceWindow ? "window" : "monitor", opened->width,
               opened->height, opened->restored ? ", kept choice" : "");
  return CaptureTarget{.portal_stream = std::move(opened->stream),
                       .choice = state.choice.load(),
                       .width = opened->width,
                       .height = opened->height,
                       .top_crop = 0};
}

}  // namespace

Result<CaptureTarget> locate_target(const platform::StreamConfiguration& configuration,
                                    bool exclude_window_titlebar) {
  if (auto window = roblox_window::find_window())
    return x11_target(*window, exclude_window_titlebar);
  if (!platform::wayland_session()) return fail("SCK method requires a Roblox window; none found");
  return portal_target(configuration);
}

void choose_again() {
  PortalState& state = portal_state();
  MutexLock lock(state.mu);
  state.declined.reset();
  state.ask_again = true;
  state.problem = PortalProblem::kNone;
  state.choice.fetch_add(1);
}

bool choice_changed(uint64_t choice) {
  return choice != 0 && choice != portal_state().choice.load();
}

PortalProblem last_portal_problem() {
  PortalState& state = portal_state();
  MutexLock lock(state.mu);
  return state.problem;
}

}  // namespace zentrel::capture
