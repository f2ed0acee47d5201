// System-wide hotkeys: bare function keys claimed for this process, and the
// stream of their presses and releases.
//
// The X11 implementation grabs each key on the root window through its own
// connection to the display, for the bare key and with Caps Lock and Num Lock
// on, so a lock key does not swallow the hotkey. A key held down is one
// press and one release, however long the server repeats it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/function_key.h"
#include "platform/seam.h"

namespace zentrel::platform {

// The keys, named in one place for the whole program.
using ::zentrel::function_key_name;
using ::zentrel::FunctionKey;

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

  // Claims `key` with no modifier. Fails when another application holds the
  // key or this manager has it registered already.
  virtual Result<HotkeyId> register_key(FunctionKey key) = 0;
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
