#include "capture/capture_target.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/threads.h"
#include "game/roblox_window.h"
#include "platform/portal_capture.h"

namespace zentrel::capture {
namespace {

struct PortalState {
  Mutex mu;
  CondVar answered;
  // Set after a cancel, a refusal or no portal: no asking until choose_again().
  std::optional<std::string> declined GUARDED_BY(mu);
  bool ask_again GUARDED_BY(mu) = false;
  bool asking GUARDED_BY(mu) = false;  // a portal thread is at work
  std::optional<platform::PortalStream> ready GUARDED_BY(mu);
  std::optional<Error> failed GUARDED_BY(mu);  // the last attempt's, given out once
  bool told_monitor_only GUARDED_BY(mu) = false;
  PortalReporter reporter GUARDED_BY(mu);
  // Counts choose_again() calls; read without the lock by check().
  std::atomic<uint64_t> choice{1};
};

PortalState& portal_state() {
  static PortalState state;
  return state;
}

Result<CaptureTarget> x11_target(const App& app, const roblox_window::RobloxWindow& window,
                                 bool exclude_window_titlebar) {
  const roblox_window::ScreenFacts& screen = app.screen;
  spdlog::info("SCK: targeting window id={} bounds={}x{} at ({}, {})", window.id, window.width,
               window.height, window.x, window.y);
  auto content = app.desktop.window_capture.get()->shareable_windows();
  if (!content)
    return fail(
        std::move(content.error()).context("listing windows failed (is the X display reachable?)"));
  const bool visible = std::any_of(content->begin(), content->end(),
                                   [&](const auto& w) { return w.window_id == window.id; });
  if (!visible) return fail(fmt::format("Roblox window id {} not visible to SCK", window.id));
  return CaptureTarget{
      .window_id = window.id,
      .width = static_cast<uint32_t>(window.width),
      .height = static_cast<uint32_t>(window.height),
      .top_crop = roblox_window::top_crop(window, exclude_window_titlebar, screen)};
}

// The portal thread: asks, stores the answer, tells the user what matters.
void ask_portal(platform::StreamConfiguration configuration, platform::ScreenCastOptions options) {
  auto opened = platform::open_portal_stream(configuration, options);
  PortalState& state = portal_state();
  std::optional<std::pair<PortalNews, std::string>> news;
  PortalReporter reporter;
  {
    MutexLock lock(state.mu);
    state.asking = false;
    reporter = state.reporter;
    if (opened) {
      const bool monitor_only = !(opened->available_types & platform::kSourceWindow);
      if (monitor_only && !opened->restored && !state.told_monitor_only) {
        state.told_monitor_only = true;
        news.emplace(PortalNews::kMonitorOnly, "");
      }
      state.ready = std::move(*opened);
    } else {
      const auto& failure = opened.error();
      switch (failure.refusal) {
        case platform::ScreenCastRefusal::kNoPortal:
          state.declined = failure.error.message();
          news.emplace(PortalNews::kNoPortal, failure.error.message());
          break;
        case platform::ScreenCastRefusal::kCancelled:
        case platform::ScreenCastRefusal::kTokenRefused:
          state.declined = failure.error.message();
          news.emplace(PortalNews::kDeclined, failure.error.message());
          break;
        case platform::ScreenCastRefusal::kFailed:
          break;
      }
      state.failed = Error(failure.error).context("screen cast through the desktop portal");
    }
    state.answered.notify_all();
  }
  if (news && reporter) reporter(news->first, news->second);
}

Result<CaptureTarget> take_ready(PortalState& state) REQUIRES(state.mu) {
  platform::PortalStream opened = std::move(*state.ready);
  state.ready.reset();
  spdlog::info("SCK: recording the portal's {} ({}x{}{})",
               platform::source_type_name(opened.source_type), opened.width, opened.height,
               opened.restored ? ", kept choice" : "");
  return CaptureTarget{.portal_stream = std::move(opened.stream),
                       .choice = state.choice.load(),
                       .width = opened.width,
                       .height = opened.height,
                       .top_crop = 0};
}

Result<CaptureTarget> portal_target(const platform::StreamConfiguration& configuration) {
  PortalState& state = portal_state();
  MutexLock lock(state.mu);
  if (state.declined) return fail(*state.declined);
  if (state.ready) return take_ready(state);
  if (!state.asking) {
    state.asking = true;
    state.failed.reset();
    platform::ScreenCastOptions options{.ask_again = std::exchange(state.ask_again, false)};
    spawn_detached([configuration, options] { ask_portal(configuration, options); });
  }
  const auto deadline = std::chrono::steady_clock::now() + kPortalWait;
  while (state.asking && state.answered.wait_until(state.mu, deadline)) {
  }
  if (state.ready) return take_ready(state);
  if (state.failed) {
    Error error = std::move(*state.failed);
    state.failed.reset();
    return fail(std::move(error));
  }
  return fail("waiting for the desktop portal: choose what to record in its dialog");
}

}  // namespace

void set_portal_reporter(PortalReporter reporter) {
  PortalState& state = portal_state();
  MutexLock lock(state.mu);
  state.reporter = std::move(reporter);
}

Result<CaptureTarget> locate_target(const App& app,
                                    const platform::StreamConfiguration& configuration,
                                    bool exclude_window_titlebar) {
  if (auto window = roblox_window::find_window(*app.desktop.window_list.get(), app.screen,
                                               app.game.client_pids()))
    return x11_target(app, *window, exclude_window_titlebar);
  if (!platform::wayland_session()) return fail("SCK method requires a Roblox window; none found");
  return portal_target(configuration);
}

void choose_again() {
  PortalState& state = portal_state();
  MutexLock lock(state.mu);
  state.declined.reset();
  state.ready.reset();
  state.ask_again = true;
  state.choice.fetch_add(1);
}

bool choice_changed(uint64_t choice) {
  return choice != 0 && choice != portal_state().choice.load();
}

}  // namespace zentrel::capture
