#include "ui/tray.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <QTimer>

#include "base/threads.h"
#include "base/wall_clock.h"
#include "capture/capture_target.h"
#include "game/roblox_observer.h"
#include "handoff/clip_feedback.h"
#include "handoff/requests.h"
#include "notifications/banners.h"
#include "notifications/queue.h"
#include "platform/main_thread.h"
#include "platform/opener.h"
#include "platform/screencast_portal.h"
#include "ui/recent_clips.h"
#include "ui/tray_texts.h"
#include "ui/updater.h"
#include "ui/way_in_texts.h"

namespace zentrel::tray {
namespace fs = std::filesystem;

void populate_empty_recent_clips(const Config& config, platform::Menu& submenu) {
  submenu.clear();
  submenu.add_item(recent_clips::empty_text(config), false);
}

std::string support_mailto() {
  std::string subject = fmt::format("Zentrel {} support", kVersion);
  std::string encoded;
  for (char c : subject) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  return fmt::format("mailto:{}?subject={}", ZENTREL_SUPPORT_EMAIL, encoded);
}

Tray::Tray(App& app, updater::Updater& updater, std::shared_ptr<Recorder> recorder,
           std::shared_ptr<SessionLog> session, Sender<Action> actions, Windows windows)
    : app_(app),
      updater_(updater),
      windows_(std::move(windows)),
      recorder_(std::move(recorder)),
      session_(std::move(session)),
      actions_(std::move(actions)) {}

Tray::~Tray() { item_.reset(); }

void Tray::populate_recent() {
  if (windows_.populate_recent_clips_submenu)
    windows_.populate_recent_clips_submenu(app_, *recent_);
  else
    populate_empty_recent_clips(*app_.config.cached(), *recent_);
}

std::unique_ptr<Tray> Tray::build(App& app, updater::Updater& updater, const Config& config,
                                  std::shared_ptr<Recorder> recorder,
                                  std::shared_ptr<SessionLog> session, Sender<Action> actions,
                                  Windows windows) {
  std::unique_ptr<Tray> tray(new Tray(app, updater, std::move(recorder), std::move(session),
                                      std::move(actions), std::move(windows)));
  platform::Menu& menu = tray->menu_;
  MenuIds& ids = tray->ids_;
  menu.add_item(kAppName, false);
  menu.add_separator();
  tray->status_id_ = menu.add_item(format_status(app, tray->recorder_, tray->session_), false);
  menu.add_separator();
  ids.short_clip = menu.add_item(clip_label(config.short_clip_seconds), true,
                                 platform::KeyEquivalent{config.short_clip_hotkey});
  ids.long_clip = menu.add_item(clip_label(config.long_clip_seconds), true,
                                platform::KeyEquivalent{config.long_clip_hotkey});
  menu.add_separator();
  tray->recent_ = &menu.add_submenu(kRecentClipsLabel);
  tray->populate_recent();
  // Ages count from now: recomputed whenever the list is about to be seen.
  // Panels that draw the menu themselves ask only for the top menu. The
  // menus belong to the tray, so the tray outlives these calls.
  for (platform::Menu* shown : {&menu, tray->recent_})
    shown->on_about_to_show([tray = tray.get()] { tray->populate_recent(); });
  ids.folder = menu.add_item(kOpenFolderLabel, true);
  ids.settings = menu.add_item(kSettingsLabel, true);
  // On Wayland the portal's dialog is where the user says what to record;
  // X11 has nothing to grant or choose, so there is no entry.
  if (platform::wayland_session()) ids.perm_settings = menu.add_item(kChooseSourceLabel, true);
  menu.add_separator();
  // Without an update framework the package manager updates: no item.
  if (tray->updater_.controller_available())
    ids.check_updates = menu.add_item(kCheckUpdatesLabel, true);
  ids.support = menu.add_item(kSupportLabel, true);
  menu.add_separator();
  ids.quit = menu.add_item(kQuitLabel, true);

  tray->item_ = platform::StatusItem::create(kTooltip, kGlyphIdle, menu);
  spdlog::info("menu item ids: short={} long={} folder={} settings={} perm_settings={} quit={}",
               ids.short_clip, ids.long_clip, ids.folder, ids.settings, ids.perm_settings,
               ids.quit);
  return tray;
}

void Tray::tick() { tick_at(app_.clock->wall_ms()); }

void Tray::tick_at(uint64_t now_ms) {
  roblox_observer::refresh_state(app_.game, *app_.desktop.running_apps.get(), "periodic");

  std::string status = format_status(app_, recorder_, session_);
  if (status != last_status_) {
    menu_.set_text(status_id_, status);
    last_status_ = std::move(status);
  }

  const ClipOutcome::Latest outcome = app_.clip_outcome.latest();
  const std::string_view glyph = title_glyph(is_recording(recorder_), outcome.at_ms,
                                             static_cast<uint8_t>(outcome.kind), now_ms);
  if (glyph != last_glyph_) {
    item_->set_title(glyph);
    last_glyph_ = std::string(glyph);
  }

  const std::shared_ptr<const Config> config = app_.config.cached();
  if (config->short_clip_seconds != last_short_seconds_) {
    menu_.set_text(ids_.short_clip, clip_label(config->short_clip_seconds));
    last_short_seconds_ = config->short_clip_seconds;
  }
  if (config->long_clip_seconds != last_long_seconds_) {
    menu_.set_text(ids_.long_clip, clip_label(config->long_clip_seconds));
    last_long_seconds_ = config->long_clip_seconds;
  }
  // The keys shown beside the clip items follow the configured hotkeys.
  if (config->short_clip_hotkey != last_short_key_) {
    menu_.set_key(ids_.short_clip, platform::KeyEquivalent{config->short_clip_hotkey});
    last_short_key_ = config->short_clip_hotkey;
  }
  if (config->long_clip_hotkey != last_long_key_) {
    menu_.set_key(ids_.long_clip, platform::KeyEquivalent{config->long_clip_hotkey});
    last_long_key_ = config->long_clip_hotkey;
  }

  // What the clips' tracker learnt, without looking at the folder here.
  const uint64_t clip_changes = recent_clips::changes();
  const uint64_t epoch = app_.clip_outcome.epoch();
  if (clip_changes != last_clip_changes_ || epoch != last_epoch_) {
    populate_recent();
    last_clip_changes_ = clip_changes;
    last_epoch_ = epoch;
  }

  if (app_.requests.take_settings_request()) {
    if (windows_.open_settings)
      windows_.open_settings(app_, actions_);
    else
      spdlog::info("settings: window requested; no settings window in this build yet");
  }

  if (app_.requests.take_update_check_request()) updater_.check_for_updates_now();
}

void listen(App& app, Receiver<std::string> events, Sender<Action> actions, MenuIds ids) {
  while (std::optional<std::string> id = events.recv()) {
    spdlog::info("menu event: id={}", *id);
    const std::shared_ptr<const Config> config = app.config.cached();
    if (id->starts_with(recent_clips::kIdPrefix)) {
      const fs::path path = id->substr(recent_clips::kIdPrefix.size());
      spdlog::info("recent-clips: revealing {}", path.string());
      app.desktop.opener.get()->reveal(path, nullptr);
      continue;
    }
    std::optional<Action> action;
    if (!ids.perm_settings.empty() && *id == ids.perm_settings) {
      // The running capture ends and the next start shows the portal's dialog.
      spdlog::info("Choose what to record…: asking the portal again");
      app.portal.choose_again();
    } else if (!ids.check_updates.empty() && *id == ids.check_updates) {
      spdlog::info("Check for Updates… menu item: queuing main-thread check");
      app.requests.request_update_check();
    } else if (*id == ids.support) {
      const std::string mailto = support_mailto();
      spdlog::info("Contact Support… → {}", mailto);
      if (auto opened = app.desktop.opener.get()->open(mailto, nullptr); !opened)
        spdlog::warn("Contact Support…: {}", opened.error().chain());
    } else if (*id == ids.short_clip) {
      action = Action{Action::Clip{config->short_clip_seconds}};
    } else if (*id == ids.long_clip) {
      action = Action{Action::Clip{config->long_clip_seconds}};
    } else if (*id == ids.folder) {
      action = Action{Action::OpenFolder{}};
    } else if (*id == ids.settings) {
      action = Action{Action::OpenSettings{}};
    } else if (*id == ids.quit) {
      action = Action{Action::Quit{}};
    } else {
      spdlog::warn("menu event with unknown id: {}", *id);
    }
    if (!action) continue;
    spdlog::info("dispatching action to controller");
    if (actions.try_send(std::move(*action)) == SendError::kClosed) {
      spdlog::warn("controller channel closed; exiting tray thread");
      return;
    }
  }
}

Result<void> run(App& app, updater::Updater& updater, Config config,
                 std::shared_ptr<Notifier> notifier, std::shared_ptr<Recorder> recorder,
                 std::shared_ptr<SessionLog> session, Sender<Action> actions, Windows windows) {
  if (!platform::is_main_thread()) return fail("tray::run must be called on the main thread");
  platform::ensure_application();
  // A second launch is a second process, refused at start-up; the Edit
  // commands are the standard shortcuts of Qt's text fields.
  updater.init(notifier);

  std::unique_ptr<Tray> tray =
      Tray::build(app, updater, config, recorder, session, actions, windows);
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&tray] { tray->tick(); });
  timer.start(1000);

  std::optional<Receiver<std::string>> events = platform::take_menu_events();
  if (!events) return fail("menu events are already being read");
  spawn_detached([&app, rx = std::move(*events), tx = actions, ids = tray->ids()]() mutable {
    listen(app, std::move(rx), std::move(tx), std::move(ids));
  });

  spdlog::info("tray ready — entering the Qt event loop");
  // The welcome texts say what this desktop offers, so they wait until it is
  // known whether a panel shows the tray (at once where one does).
  const auto welcome = [&app, &notifier, &windows, &tray](bool tray_found) {
    const platform::DesktopOffers offers = platform::detect_desktop_offers(tray_found);
    way_in::found().set(offers);
    spdlog::info("desktop offers: tray={} global_shortcuts={} desktop={}", offers.tray,
                 offers.global_shortcuts, offers.desktop_name.empty() ? "?" : offers.desktop_name);
    const std::shared_ptr<const Config> now = app.config.cached();
    const way_in::Texts way = way_in::texts_for(offers, key_combo_text(now->short_clip_hotkey),
                                                now->short_clip_seconds);
    if (notifier) notifier->send(Notif{Notif::Welcome{way.banner_subtitle, way.banner_body}});
    if (windows.show_onboarding_if_needed) windows.show_onboarding_if_needed(app, offers);
    if (windows.home_window) windows.home_window(*tray, !offers.tray);
  };
  QTimer host_wait;
  const auto host_deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kTrayHostWaitMs);
  QObject::connect(&host_wait, &QTimer::timeout, [&] {
    const bool found = platform::tray_host_present();
    if (!found && std::chrono::steady_clock::now() < host_deadline) return;
    host_wait.stop();
    if (!found)
      spdlog::info("status-bar: no tray host answered in {} ms; opening the Zentrel window",
                   kTrayHostWaitMs);
    welcome(found);
  });
  if (platform::tray_host_present())
    welcome(true);
  else
    host_wait.start(kTrayHostPollMs);

  platform::run_event_loop();
  host_wait.stop();
  timer.stop();
  tray.reset();
  return {};
}

}  // namespace zentrel::tray
