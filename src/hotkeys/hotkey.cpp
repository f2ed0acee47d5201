#include "hotkeys/hotkey.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/threads.h"
#include "config/config.h"
#include "platform/portal_shortcuts.h"
#include "platform/screencast_portal.h"

namespace zentrel::hotkey {
namespace {

using platform::HotkeyId;
using platform::HotkeyManager;
using Clip = ClipKeys::Clip;

// The keeper's wait while nothing is due: it wakes on every game change.
constexpr std::chrono::hours kIdleWait{1};

}  // namespace

Hotkeys::Hotkeys(std::shared_ptr<HotkeyManager> manager, SettingsSource settings,
                 const GamePresence& game, ClipKeys& clip_keys, Options options)
    : shared_(std::make_shared<Shared>(std::move(manager), std::move(settings))),
      game_(game),
      clip_keys_(clip_keys),
      options_(options) {}

Hotkeys::~Hotkeys() {
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  MutexLock lock(shared_->mu);
  release_all();
}

void Hotkeys::apply_config() {
  MutexLock lock(shared_->mu);
  release_all();
  shared_->short_key.refusal_told = false;
  shared_->long_key.refusal_told = false;
  (void)sync(game_.wants_recording());
}

Result<void> Hotkeys::check_free(Key key) { return shared_->manager->check_free(key); }

void Hotkeys::release_all() {
  for (Slot* slot : {&shared_->short_key, &shared_->long_key}) {
    if (slot->held) (void)shared_->manager->unregister_key(slot->held->id);
    slot->held.reset();
  }
}

bool Hotkeys::take(Slot& slot, Key key, Clip clip, bool& changed) {
  if (slot.held && slot.held->key == key) return true;
  if (slot.held) {
    (void)shared_->manager->unregister_key(slot.held->id);
    slot.held.reset();
    changed = true;
  }
  auto id = shared_->manager->register_key(key);
  if (id) {
    if (slot.refusal_told) spdlog::info("hotkey {} is free again and registered", key_combo_text(key));
    slot.held = Registered{key, *id};
    slot.refusal_told = false;
    clip_keys_.record(clip, key, false);
    changed = true;
    return true;
  }
  clip_keys_.record(clip, key, !id.error().is(ErrorKind::kNotFound));
  if (!slot.refusal_told) {
    // Said once; the retries that follow go quietly.
    spdlog::warn("could not register {} hotkey: {} — use the tray menu", key_combo_text(key),
                 id.error().chain());
    slot.refusal_told = true;
    changed = true;
  }
  return false;
}

bool Hotkeys::sync(bool game_running) {
  const Settings settings = shared_->settings();
  shared_->synced_for = game_running;
  if (!game_running) {
    const bool held = shared_->short_key.held || shared_->long_key.held;
    release_all();
    // Whether they will be had when the game comes, for the texts that
    // name them. The try holds the key for a moment: made only when the
    // game ends and when the keys are set, not while no game runs.
    for (auto [clip, key] : {std::pair{Clip::kShort, settings.short_clip_hotkey},
                             std::pair{Clip::kLong, settings.long_clip_hotkey}}) {
      auto free = shared_->manager->check_free(key);
      clip_keys_.record(clip, key, !free && !free.error().is(ErrorKind::kNotFound));
    }
    if (held)
      spdlog::info("released hotkeys: no game is running, so {} and {} reach other programs",
                   key_combo_text(settings.short_clip_hotkey),
                   key_combo_text(settings.long_clip_hotkey));
    return true;
  }
  bool changed = false;
  const bool short_held = take(shared_->short_key, settings.short_clip_hotkey, Clip::kShort, changed);
  const bool long_held = take(shared_->long_key, settings.long_clip_hotkey, Clip::kLong, changed);
  if (changed)
    spdlog::info(
        "registered hotkeys (short={}={}, long={}={}). Laptop F-keys often send media keys — "
        "press Fn+key or turn on Fn Lock. The tray menu's Clip actions work regardless.",
        key_combo_text(settings.short_clip_hotkey), short_held,
        key_combo_text(settings.long_clip_hotkey), long_held);
  return short_held && long_held;
}

void Hotkeys::keep(std::stop_token stop) {
  bool running = game_.wants_recording();
  for (;;) {
    bool complete = true;
    {
      MutexLock lock(shared_->mu);
      // The game may have come or gone since the grabs were last made; a
      // key still refused is tried again.
      const bool refused = running && !(shared_->short_key.held && shared_->long_key.held);
      if (shared_->synced_for != running || refused) complete = sync(running);
    }
    const auto wait = running && !complete
                          ? options_.retry_period
                          : std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWait);
    const bool now = game_.wait_for_change(running, stop, wait);
    if (stop.stop_requested()) return;
    if (now != running)
      spdlog::debug("hotkeys: the game {}", now ? "started: grabbing" : "ended: releasing");
    running = now;
  }
}

void Hotkeys::listen(const std::shared_ptr<Shared>& shared, Sender<Action> actions) {
  while (auto event = shared->manager->next_event()) {
    if (!event->pressed) continue;
    std::optional<HotkeyId> short_id;
    std::optional<HotkeyId> long_id;
    {
      MutexLock lock(shared->mu);
      if (shared->short_key.held) short_id = shared->short_key.held->id;
      if (shared->long_key.held) long_id = shared->long_key.held->id;
    }
    const Settings settings = shared->settings();
    uint32_t seconds = 0;
    if (short_id == event->id) {
      seconds = settings.short_clip_seconds;
    } else if (long_id == event->id) {
      seconds = settings.long_clip_seconds;
    } else {
      continue;
    }
    spdlog::info("hotkey pressed: clip {}s", seconds);
    if (actions.try_send(Action{Action::Clip{seconds}}) == SendError::kClosed) {
      spdlog::warn("controller channel closed; exiting hotkey thread");
      return;
    }
  }
}

std::shared_ptr<Hotkeys> register_hotkeys(platform::GlobalKeys& keys, Sender<Action> actions,
                                          SettingsSource settings, const GamePresence& game,
                                          ClipKeys& clip_keys, Options options) {
  auto manager = keys.create_manager();
  if (!manager) {
    spdlog::warn("global hotkey manager unavailable: {} — use the tray menu's Clip actions",
                 manager.error().chain());
    return nullptr;
  }
  auto hotkeys =
      std::make_shared<Hotkeys>(std::move(*manager), std::move(settings), game, clip_keys, options);
  // The first grabs (or tries) before start-up goes on, so the first texts
  // that name the keys know how they fare.
  hotkeys->apply_config();
  spawn_detached([shared = hotkeys->shared_, actions = std::move(actions)]() mutable {
    Hotkeys::listen(shared, std::move(actions));
  });
  Hotkeys* raw = hotkeys.get();
  hotkeys->keeper_ = spawn_jthread([raw](std::stop_token stop) { raw->keep(std::move(stop)); });
  return hotkeys;
}

std::shared_ptr<Hotkeys> register_hotkeys(App& app, Sender<Action> actions) {
  return register_hotkeys(*app.desktop.global_keys.get(), std::move(actions),
                          [&app] { return settings_from_config(*app.config.cached()); }, app.game,
                          app.clip_keys);
}

void bind_portal_shortcuts(const App& app, Sender<Action> actions) {
  if (!platform::wayland_session()) return;
  const Settings settings = settings_from_config(*app.config.cached());
  auto bound = platform::bind_portal_shortcuts(
      {{"clip-short", "Save a short clip", platform::portal_trigger(settings.short_clip_hotkey)},
       {"clip-long", "Save a long clip", platform::portal_trigger(settings.long_clip_hotkey)}},
      [&app, actions = std::move(actions)](const std::string& id) mutable {
        const Settings now = settings_from_config(*app.config.cached());
        const uint32_t seconds = id == "clip-long" ? now.long_clip_seconds : now.short_clip_seconds;
        spdlog::info("hotkey pressed: clip {}s", seconds);
        if (actions.try_send(Action{Action::Clip{seconds}}))
          spdlog::warn("controller channel closed; portal shortcut ignored");
      });
  if (!bound)
    spdlog::info("{} — bind \"zentrel --clip short\" to a key in the desktop's shortcut settings",
                 bound.error().chain());
}

Settings settings_from_config(const Config& config) {
  return Settings{config.short_clip_hotkey, config.long_clip_hotkey, config.short_clip_seconds,
                  config.long_clip_seconds};
}

}  // namespace zentrel::hotkey
