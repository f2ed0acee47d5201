// The process entry: sets up logging, loads the configuration, creates the
// shared objects and workers in a fixed order, then runs the event loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/controller.h"
#include "app/logging.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/termination.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/threads.h"
#include "capture/ffbin.h"
#include "clips/clipper.h"
#include "config/config.h"
#include "config/login_item.h"
#include "config/permissions.h"
#include "config/sandbox_bookmark.h"
#include "game/game_resolver.h"
#include "game/roblox_observer.h"
#include "game/roblox_window.h"
#include "game/session_log.h"
#include "hotkeys/hotkey.h"
#include "notifications/banners.h"
#include "notifications/queue.h"
#include "platform/main_thread.h"
#include "platform/sandbox.h"
#include "platform/screen_access.h"
#include "recording/recorder.h"
#include "recording/segment.h"
#include "ui/onboarding_window.h"
#include "ui/recent_clips.h"
#include "ui/settings_window.h"
#include "ui/tray.h"

namespace zentrel {
namespace {

// A path in double quotes with quotes, backslashes and control characters
// escaped, so odd folder names read unambiguously in the log.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Result<void> run() {
  // Termination signals go to one watcher thread from the start; every
  // thread started from here on inherits the blocked mask.
  termination::block_signals();
  // 1. Logging. Nothing logs before this.
  logging::init();
  termination::spawn_watcher();
  // 2. Command-line arguments are not interpreted.

  // 3. Configuration: a broken file ends the process before anything starts.
  auto loaded = Config::load_or_default();
  if (!loaded) return fail(loaded.error());
  const Config config = *loaded;
  spdlog::info("loaded config: clips will save to {}", quoted(config.output_dir.string()));

  // 4. A bookmarked output folder wins over the configured one.
  if (config.output_dir_bookmark) {
    if (auto folder = sandbox_bookmark::resolve_bookmark(*config.output_dir_bookmark))
      sandbox_bookmark::RESOLVED_OVERRIDE.set(*folder);
  }

  // 5. A second copy ends here, before any thread starts.
  single_instance::ensure_only_one_or_exit();

  // 6-7. Eject the install image, outside the sandbox only.
  if (!platform::in_app_sandbox()) startup::eject_install_dmg_if_present();

  // 8. Start at login as configured.
  login_item::sync_with_config(config);

  // 9. Screen capture access; the Controller watches it from here on.
  // Only asks; the Controller reads the answer on its passes.
  if (!platform::preflight_screen_capture_access()) (void)permissions::ensure_or_prompt();

  // 10. Notifications.
  platform::ensure_application();
  auto notifier = std::make_shared<Notifier>();
  notify::request_authorization(notifier);
  notify::install_delegate();

  // 11. Encoder.
  if (!ffbin::ffmpeg()) notifier->send(Notif{Notif::FfmpegMissing{}});

  // 12. Game names remembered from earlier runs.
  game_resolver::load_persisted();

  // 13. Screen facts and the game-process observer (main thread).
  roblox_window::init_screen_facts();
  roblox_observer::RobloxObserver::install();

  // 14. Recording buffer.
  auto ring = std::make_shared<SegmentRing>(config.buffer_seconds);
  auto recorder = Recorder::create(config, ring);
  if (!recorder) return fail(recorder.error());

  // 15. Game-client log follower.
  auto session = SessionLog::spawn();

  // 16. Clip assembly worker.
  auto [clip_tx, clip_rx] = make_channel<ClipRequest>(1);
  spawn_detached(
      [rx = std::move(clip_rx), notifier]() mutable { clipper::run(std::move(rx), notifier); });

  // 17. Controller.
  auto [action_tx, action_rx] = make_channel<Action>();
  auto controller = std::make_shared<Controller>(std::move(clip_tx), *recorder, notifier, session);
  Controller::spawn(controller, std::move(action_rx));
  // SIGTERM and SIGINT from here on: the same Quit as the menu's.
  termination::set_quit([tx = action_tx]() mutable { (void)tx.try_send(Action{Action::Quit{}}); });

  // 18. Hotkeys.
  hotkey::register_hotkeys(action_tx);

  // 19.
  spdlog::info("running — press F10 or use the menu to clip");

  tray::hooks().open_settings = settings_window::open;
  tray::hooks().show_onboarding_if_needed = onboarding_window::show_if_needed;

  // 20-21. The event loop; if it ever returns, recording stops.
  tray::hooks().populate_recent_clips_submenu = recent_clips::populate_recent_clips_submenu;
  auto result = tray::run(config, notifier, *recorder, session, std::move(action_tx));
  (*recorder)->stop();
  return result;
}

}  // namespace
}  // namespace zentrel

int main() {
  auto result = zentrel::run();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}
