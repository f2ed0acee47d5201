#include "hotkeys/hotkey.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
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

struct Registered {
  Key key;
  HotkeyId id;
};

struct State {
  State(std::shared_ptr<HotkeyManager> m, SettingsSource s)
      : manager(std::move(m)), settings(std::move(s)) {}

  // Constant after construction.
  const std::shared_ptr<HotkeyManager> manager;
  const SettingsSource settings;

  Mutex mu;
  std::optional<Registered> short_key GUARDED_BY(mu);
  std::optional<Registered> long_key GUARDED_BY(mu);
};

// Set once and never freed: the listener thread uses it until the process ends.
std::atomic<State*> STATE{nullptr};

std::optional<Registered> register_one(HotkeyManager& manager, Key key) {
  auto id = manager.register_key(key);
  if (!id) {
    spdlog::warn("could not register {} hotkey: {} — use the tray menu", function_key_name(key),
                 id.error().chain());
    return std::nullopt;
  }
  return Registered{key, *id};
}

void release(HotkeyManager& manager, std::optional<Registered>& slot) {
  if (slot) (void)manager.unregister_key(slot->id);
  slot.reset();
}

void listen(State& state, Sender<Action> actions) {
  while (auto event = state.manager->next_event()) {
    if (!event->pressed) continue;
    std::optional<HotkeyId> short_id;
    std::optional<HotkeyId> long_id;
    {
      MutexLock lock(state.mu);
      if (state.short_key) short_id = state.short_key->id;
      if (state.long_key) long_id = state.long_key->id;
    }
    const Settings settings = state.settings();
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

}  // namespace

void register_hotkeys(platform::GlobalKeys& keys, Sender<Action> actions, SettingsSource settings) {
  auto manager = keys.create_manager();
  if (!manager) {
    spdlog::warn("global hotkey manager unavailable: {} — use the tray menu's Clip actions",
                 manager.error().chain());
    return;
  }
  auto state = std::make_unique<State>(std::move(*manager), std::move(settings));
  State* expected = nullptr;
  if (!STATE.compare_exchange_strong(expected, state.get())) {
    spdlog::warn("hotkey: register() called twice — ignoring duplicate setup");
    return;
  }
  State& stored = *state.release();
  apply_config();
  spawn_detached(listen, std::ref(stored), std::move(actions));
}

void register_hotkeys(const App& app, Sender<Action> actions) {
  register_hotkeys(*app.desktop.global_keys.get(), std::move(actions),
                   [&app] { return settings_from_config(*app.config.cached()); });
}

void bind_portal_shortcuts(const App& app, Sender<Action> actions) {
  if (!platform::wayland_session()) return;
  const Settings settings = settings_from_config(*app.config.cached());
  auto bound = platform::bind_portal_shortcuts(
      {{"clip-short", "Save a short clip",
        std::string(function_key_name(settings.short_clip_hotkey))},
       {"clip-long", "Save a long clip",
        std::string(function_key_name(settings.long_clip_hotkey))}},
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

void apply_config() {
  State* state = STATE.load();
  if (!state) return;
  MutexLock lock(state->mu);
  HotkeyManager& manager = *state->manager;
  release(manager, state->short_key);
  release(manager, state->long_key);
  const Settings settings = state->settings();
  state->short_key = register_one(manager, settings.short_clip_hotkey);
  state->long_key = register_one(manager, settings.long_clip_hotkey);
  spdlog::info(
      "registered hotkeys (short={}={}, long={}={}). Laptop F-keys often send media keys — press "
      "Fn+key or turn on Fn Lock. The tray menu's Clip actions work regardless.",
      function_key_name(settings.short_clip_hotkey), state->short_key.has_value(),
      function_key_name(settings.long_clip_hotkey), state->long_key.has_value());
}

}  // namespace zentrel::hotkey
