// The process entry: sets up logging, loads the configuration, creates the
// shared objects and workers in a fixed order, then runs the event loop.
// Only wiring lives here; each step's logic lives in its module.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/clip_command.h"
#include "app/command_line.h"
#include "app/controller.h"
#include "app/logging.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/termination.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/threads.h"
#include "capture/capture_target.h"
#include "capture/encoder_probe.h"
#include "clips/clipper.h"
#include "clips/postprocess.h"
#include "config/autostart_setting.h"
#include "config/config.h"
#include "config/folder_bookmark.h"
#include "config/permissions.h"
#include "context/app.h"
#include "game/game_resolver.h"
#include "game/roblox_observer.h"
#include "game/roblox_window.h"
#include "game/session_log.h"
#include "hotkeys/hotkey.h"
#include "notifications/banners.h"
#include "notifications/queue.h"
#include "notifications/texts.h"
#include "platform/ffbin.h"
#include "platform/main_thread.h"
#include "platform/screen_access.h"
#include "recording/recorder.h"
#include "recording/segment.h"
#include "ui/home_window.h"
#include "ui/onboarding_window.h"
#include "ui/recent_clips.h"
#include "ui/settings_window.h"
#include "ui/tray.h"
#include "ui/way_in_texts.h"

namespace zentrel {
namespace {

// Termination signals go to one watcher thread from the start: every thread
// started later inherits the blocked mask. Nothing logs before this.
void start_logging() {
  termination::block_signals();
  logging::init();
  termination::spawn_watcher();
}

// A broken file ends the process before anything starts.
Result<Config> load_configuration(const App& app) {
  auto loaded = app.config.load_or_default();
  if (!loaded) return fail(loaded.error());
  spdlog::info("loaded config: clips will save to {}",
               startup::quoted_for_log(loaded->output_dir.string()));
  return loaded;
}

// A bookmarked output folder wins over the configured one.
void apply_output_folder_bookmark(App& app, const Config& config) {
  if (!config.output_dir_bookmark) return;
  if (auto folder = folder_bookmark::resolve_bookmark(*config.output_dir_bookmark))
    app.output_folder.choose(*folder);
}

// Earlier versions kept the game names beside config.toml.
void move_old_game_cache(const App& app) {
  const Result<std::filesystem::path>& config = app.config.file();
  const std::optional<std::filesystem::path> cache = game_resolver::persist_path();
  if (!config || !cache) return;
  (void)startup::move_old_game_cache(config->parent_path() / cache->filename(), *cache);
}

// First thing: a second copy ends here, before it reads or touches anything
// the running one uses.
void claim_single_instance(App& app) {
  single_instance::ensure_only_one_or_exit(app.temp, app.banners);
}

// Staging an earlier run left (it ended mid-clip) holds hard links to its
// segments: the clips it recorded asking for are made again, the rest goes.
// No clip of ours is under way yet.
std::vector<ClipRequest> recover_stale_staging(const App& app) {
  auto left = controller::recover_staging(app.temp);
  if (!left) {
    spdlog::warn("clearing stale clip staging failed: {}", left.error().chain());
    return {};
  }
  if (left->removed > 0) spdlog::info("removed {} stale clip staging folders", left->removed);
  if (!left->unfinished.empty())
    spdlog::info("{} clips an earlier run did not finish are saved now", left->unfinished.size());
  return std::move(left->unfinished);
}

// The clip joins and the 9:16 exports the clip worker and Quit share.
struct ClipWork {
  clipper::Joins joins;
  postprocess::Exporter exports;
};

// Exports use `app`'s encoder; failed ones are told through `notifier`.
// Never destroyed, and held by a static like the App: the workers use it
// until the process ends.
ClipWork& create_clip_work(App& app, std::shared_ptr<Notifier> notifier) {
  static ClipWork* const work = new ClipWork{
      .joins = {},
      .exports = postprocess::Exporter(
          app.encoder,
          {.notifier = std::move(notifier),
           .queue_file = postprocess::default_queue_file(),
           .on_waiting = [&app](size_t n) { app.clip_outcome.set_exports_waiting(n); },
           .video_encoder =
               [&app] {
                 return capture::encoder_probe::settled_setup(app, app.config.cached()->encoder);
               }})};
  return *work;
}

// Exports an earlier run did not finish are made now; failures are told.
void resume_exports(ClipWork& work) { (void)work.exports.resume(); }

void sync_autostart_entry(const Config& config) { autostart_setting::sync_with_config(config); }

// Only asks; the Controller reads the answer on its passes.
void ask_for_screen_capture(const App& app) {
  platform::ScreenAccess& access = *app.desktop.screen_access.get();
  if (!access.available()) (void)permissions::ensure_or_prompt(access);
}

std::shared_ptr<Notifier> start_notifications(App& app) {
  platform::ensure_application();
  auto notifier = std::make_shared<Notifier>(app.banners);
  app.banners.request_authorization(notifier);
  app.banners.install_delegate(app.requests, app.desktop.opener);
  return notifier;
}

void check_encoder(const App& app, Notifier& notifier) {
  if (!app.encoder.get()) notifier.send(Notif{Notif::FfmpegMissing{}});
}

// On Wayland the desktop portal stands between us and the game's pixels:
// what it refuses, lacks or limits is told once per occurrence.
void report_portal_news(App& app) {
  namespace texts = notify::texts;
  app.portal.set_reporter([&banners = app.banners](PortalNews news, const std::string& detail) {
    const auto send = [&](const texts::Banner& banner) {
      banners.show({.summary = std::string(banner.summary),
                    .body = fmt::format(fmt::runtime(banner.body), detail),
                    .status = banner.status});
    };
    switch (news) {
      case PortalNews::kNoPortal:
        send(texts::kNoPortal);
        return;
      case PortalNews::kDeclined:
        // Where no tray shows the menu, the way back is the Zentrel window.
        if (const auto offers = way_in::found().get(); offers && !offers->tray) {
          banners.show({.summary = std::string(texts::kPortalDeclined.summary),
                        .body = way_in::declined_body(*offers, detail),
                        .status = texts::kPortalDeclined.status});
          return;
        }
        send(texts::kPortalDeclined);
        return;
      case PortalNews::kMonitorOnly:
        banners.send(texts::kMonitorOnly);
        return;
    }
  });
}

// The encoder is probed at once, off the main thread, so that Settings can
// show it and the first recording need not wait; a graphics card's encoder
// that keeps failing is told once.
void start_encoder_probe(App& app) {
  app.video_encoder.set_reporter([&banners = app.banners](const std::string& why) {
    banners.show({.summary = "Recording with the processor",
                  .body = fmt::format("The graphics card's video encoder stopped working ({}). "
                                      "Zentrel records with the processor until it restarts.",
                                      why)});
  });
  spawn_detached(
      [&app] { (void)capture::encoder_probe::settled_setup(app, app.config.cached()->encoder); });
}

// The one context every part below is given. Never destroyed: detached
// workers use it until the process ends. Held by a static, so it stays
// reachable (and no leak checker counts it) however the process ends.
App& create_app() {
  static App* const app = new App(AppOptions{.capture_forced = capture_forced_by_environment()});
  return *app;
}

// Game names remembered from earlier runs, the screen facts and the
// game-process observer (main thread).
void start_game_watching(App& app) {
  app.game_names.load_persisted();
  app.screen.read_main_screen(*app.desktop.screen.get());
  (void)roblox_observer::RobloxObserver::install(app.game, *app.desktop.running_apps.get());
}

// Each segment is filed under the place the session log says it shows.
Result<std::shared_ptr<Recorder>> create_recorder(const App& app, const Config& config,
                                                  std::shared_ptr<const SessionLog> session) {
  return Recorder::create(app, config,
                          std::make_shared<SegmentRing>(recorder::ring_limit_seconds(config)),
                          recorder::where_from(std::move(session)));
}

// One clip is assembled at a time; the channel holds the next request. The
// clips an earlier run did not finish come first, once what their cut-off
// joins left is gone.
Sender<ClipRequest> start_clip_worker(App& app, ClipWork& work, std::shared_ptr<Notifier> notifier,
                                      std::vector<ClipRequest> unfinished) {
  auto [clip_tx, clip_rx] = make_channel<ClipRequest>(1);
  spawn_detached([&app, &work, rx = std::move(clip_rx), notifier = std::move(notifier),
                  unfinished = std::move(unfinished)]() mutable {
    (void)clipper::remove_unfinished_joins(app);
    clipper::run(app, work.joins, work.exports, std::move(rx), notifier, std::move(unfinished));
  });
  return std::move(clip_tx);
}

// SIGTERM, SIGINT and SIGHUP from here on send the same Quit as the menu's.
Sender<Action> start_controller(App& app, ClipWork& work, Sender<ClipRequest> clip_tx,
                                std::shared_ptr<Recorder> recorder,
                                std::shared_ptr<Notifier> notifier,
                                std::shared_ptr<SessionLog> session, Sender<Action> action_tx,
                                Receiver<Action> action_rx) {
  controller::Hooks hooks;
  hooks.stop_exports = [&work] { work.exports.stop(); };
  hooks.stop_joins = [&work] { work.joins.stop(); };
  auto controller =
      std::make_shared<Controller>(app, std::move(clip_tx), std::move(recorder),
                                   std::move(notifier), std::move(session), std::move(hooks));
  Controller::spawn(controller, std::move(action_rx));
  termination::set_quit([tx = action_tx]() mutable { (void)tx.try_send(Action{Action::Quit{}}); });
  return action_tx;
}

// "zentrel --clip short|long" from the desktop's own shortcut settings.
void serve_clip_command(App& app, const std::shared_ptr<Recorder>& recorder,
                        Sender<Action> actions) {
  clip_command::serve(app, recorder->ring(), std::move(actions));
}

// The global keys for the whole run, held by a static as the App is, so they
// stay reachable however the process ends. Null without a display.
hotkey::Hotkeys* start_hotkeys(App& app, Sender<Action> actions) {
  static const std::shared_ptr<hotkey::Hotkeys>* const held =
      new std::shared_ptr<hotkey::Hotkeys>(hotkey::register_hotkeys(app, std::move(actions)));
  return held->get();
}

// The Zentrel window, for the whole run: where no tray answers at start it
// opens, and a second launch shows it (show(), main thread). Held by a static
// as the App is; it holds a window, so it is never destroyed after the
// application object.
home_window::Keeper& home() {
  static auto* const keeper = new home_window::Keeper;
  return *keeper;
}

// The settings, welcome and Zentrel windows, each made when first needed and
// kept with the tray; the settings window re-registers `hotkeys`.
tray::Windows tray_windows(hotkey::Hotkeys* hotkeys) {
  auto settings = std::make_shared<settings_window::Keeper>();
  auto welcome = std::make_shared<onboarding_window::Keeper>();
  return {.open_settings =
              [settings, hotkeys](App& app, Sender<Action> actions) {
                settings->open(app, std::move(actions), hotkeys);
              },
          .populate_recent_clips_submenu = recent_clips::populate_recent_clips_submenu,
          .show_onboarding_if_needed =
              [welcome](App& app, const platform::DesktopOffers& offers) {
                welcome->show_if_needed(app, &offers);
              },
          .home_window =
              [](tray::Tray& tray, bool open) {
                home().attach(tray);
                if (open) home().show();
                single_instance::on_later_launch([] { home().show(); });
              }};
}

// The update bridge. Never destroyed, and held by a static like the App:
// the update framework may call it until the process ends.
updater::Updater& create_updater() {
  static updater::Updater* const updater = new updater::Updater;
  return *updater;
}

// The event loop; if it ever returns, recording stops.
Result<void> run_tray(App& app, const Config& config, std::shared_ptr<Notifier> notifier,
                      const std::shared_ptr<Recorder>& recorder,
                      std::shared_ptr<SessionLog> session, Sender<Action> actions,
                      hotkey::Hotkeys* hotkeys) {
  auto result = tray::run(app, create_updater(), config, std::move(notifier), recorder,
                          std::move(session), std::move(actions), tray_windows(hotkeys));
  recorder->discard();
  return result;
}

Result<void> run(App& app, const Config& config) {
  apply_output_folder_bookmark(app, config);
  std::vector<ClipRequest> unfinished = recover_stale_staging(app);
  move_old_game_cache(app);
  sync_autostart_entry(config);
  ask_for_screen_capture(app);
  auto notifier = start_notifications(app);
  check_encoder(app, *notifier);
  start_encoder_probe(app);
  ClipWork& clip_work = create_clip_work(app, notifier);
  resume_exports(clip_work);
  report_portal_news(app);
  start_game_watching(app);
  auto session = SessionLog::spawn(app.game, app.game_names, app.client_logs);
  auto recorder = create_recorder(app, config, session);
  if (!recorder) return fail(recorder.error());
  auto clip_tx = start_clip_worker(app, clip_work, notifier, std::move(unfinished));
  // The keys are tried before the Controller's first pass, so its first
  // banner names only keys that work.
  auto [action_tx, action_rx] = make_channel<Action>();
  hotkey::Hotkeys* hotkeys = start_hotkeys(app, action_tx);
  auto actions = start_controller(app, clip_work, std::move(clip_tx), *recorder, notifier, session,
                                  std::move(action_tx), std::move(action_rx));
  hotkey::bind_portal_shortcuts(app, actions);
  serve_clip_command(app, *recorder, actions);
  spdlog::info("running — press F10 or use the menu to clip");
  return run_tray(app, config, notifier, *recorder, session, std::move(actions), hotkeys);
}

// The program without options; its exit status. A failed start is told on
// standard error, in the log and on the desktop.
int start() {
  start_logging();
  App& app = create_app();
  claim_single_instance(app);
  auto loaded = load_configuration(app);
  if (!loaded) {
    const Result<std::filesystem::path>& file = app.config.file();
    return startup::report_failure(
        app.banners,
        startup::describe_failure(loaded.error(), file ? std::optional(*file) : std::nullopt));
  }
  if (auto ran = run(app, *loaded); !ran)
    return startup::report_failure(app.banners,
                                   startup::describe_failure(ran.error(), std::nullopt));
  return 0;
}

}  // namespace
}  // namespace zentrel

int main(int argc, char** argv) {
  namespace cli = zentrel::command_line;
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const auto command = cli::parse(args);
  if (const auto* clip = std::get_if<cli::Clip>(&command))
    return zentrel::clip_command::run(clip->length);
  if (std::holds_alternative<cli::Help>(command)) {
    std::fputs(cli::help_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (std::holds_alternative<cli::Version>(command)) {
    std::fputs(cli::version_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (const auto* invalid = std::get_if<cli::Invalid>(&command)) {
    std::fprintf(stderr, "zentrel: %s\n%s\n", invalid->reason.c_str(),
                 std::string(cli::kTryHelp).c_str());
    return cli::kExitUsage;
  }
  return zentrel::start();
}
