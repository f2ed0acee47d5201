#include "hotkeys/hotkey.h"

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

std::optional<HotkeyId> register_one(HotkeyManager& manager, Key key) {
  auto id = manager.register_key(key);
  if (!id) {
    spdlog::warn("could not register {} hotkey: {} — use the tray menu", function_key_name(key),
                 id.error().chain());
    return std::nullopt;
  }
  return *id;
}

}  // namespace

Hotkeys::Hotkeys(std::shared_ptr<HotkeyManager> manager, SettingsSource settings)
    : manager_(std::move(manager)), settings_(std::move(settings)) {}

void Hotkeys::apply_config() {
  MutexLock lock(mu_);
  for (std::optional<Registered>* slot : {&short_key_, &long_key_}) {
    if (*slot) (void)manager_->unregister_key((*slot)->id);
    slot->reset();
  }
  const Settings settings = settings_();
  if (auto id = register_one(*manager_, settings.short_clip_hotkey))
    short_key_ = Registered{settings.short_clip_hotkey, *id};
  if (auto id = register_one(*manager_, settings.long_clip_hotkey))
    long_key_ = Registered{settings.long_clip_hotkey, *id};
  spdlog::info(
      "registered hotkeys (short={}={}, long={}={}). Laptop F-keys often send media keys — press "
      "Fn+key or turn on Fn Lock. The tray menu's Clip actions work regardless.",
      function_key_name(settings.short_clip_hotkey), short_key_.has_value(),
      function_key_name(settings.long_clip_hotkey), long_key_.has_value());
}

void Hotkeys::listen(Sender<Action> actions) {
  while (auto event = manager_->next_event()) {
    if (!event->pressed) continue;
    std::optional<HotkeyId> short_id;
    std::optional<HotkeyId> long_id;
    {
      MutexLock lock(mu_);
      if (short_key_) short_id = short_key_->id;
      if (long_key_) long_id = long_key_->id;
    }
    const Settings settings = settings_();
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
                                          SettingsSource settings) {
  auto manager = keys.create_manager();
  if (!manager) {
    spdlog::warn("global hotkey manager unavailable: {} — use the tray menu's Clip actions",
                 manager.error().chain());
    return nullptr;
  }
  auto hotkeys = std::make_shared<Hotkeys>(std::move(*manager), std::move(settings));
  hotkeys->apply_config();
  spawn_detached(
      [hotkeys, actions = std::move(actions)]() mutable { hotkeys->listen(std::move(actions)); });
  return hotkeys;
}

std::shared_ptr<Hotkeys> register_hotkeys(const App& app, Sender<Action> actions) {
  return register_hotkeys(*app.desktop.global_keys.get(), std::move(actions),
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

}  // namespace zentrel::hotkey
