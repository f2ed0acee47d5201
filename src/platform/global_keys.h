// System-wide hotkeys: key combinations claimed for this process, and the
// stream of their presses and releases.
//
// The X11 implementation grabs each combination on the root window through
// its own connection to the display, with its modifiers alone and with Caps
// Lock and Num Lock on as well, so a lock key does not swallow the hotkey;
// Alt, Super and Num Lock are found in the display's modifier map. A key held
// down is one press and one release, however long the server repeats it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/key_combo.h"
#include "platform/seam.h"

namespace zentrel::platform {

using ::zentrel::KeyCombo;

// Names one registration; assigned by the manager, never reused by it.
using HotkeyId = uint32_t;

struct HotkeyEvent {
  HotkeyId id = 0;
  bool pressed = false;  // false: released
};

// One set of registered hotkeys and the events of those keys. Thread-safe:
// registration may run on one thread while another waits in next_event.
class HotkeyManager {
 public:
  virtual ~HotkeyManager() = default;

  // Claims `key`. Fails when another application holds the combination or
  // this manager has it registered already; ErrorKind::kNotFound when the
  // keyboard has no such key.
  virtual Result<HotkeyId> register_key(KeyCombo key) = 0;
  // Succeeds when register_key(key) would: the combination is ours already,
  // or nobody holds it (tried, and released at once). Leaves the grabs as
  // they were.
  virtual Result<void> check_free(KeyCombo key) = 0;
  // Releases a registration; unknown identifiers are an error.
  virtual Result<void> unregister_key(HotkeyId id) = 0;
  // Blocks until a registered key is pressed or released; nullopt once the
  // stream has ended for good (the display went away). One reader at a time.
  virtual std::optional<HotkeyEvent> next_event() = 0;
};

// The facility: makes managers.
class GlobalKeys {
 public:
  virtual ~GlobalKeys() = default;
  // Fails when the platform offers no global hotkeys (no display).
  virtual Result<std::shared_ptr<HotkeyManager>> create_manager() = 0;
};

// The real implementation: grabs keys on the X display named by $DISPLAY.
std::shared_ptr<GlobalKeys> make_x11_global_keys();

}  // namespace zentrel::platform
