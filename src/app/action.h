// Action: the messages that the hotkey listener, the menu-event listener and
// the settings window send to the Controller's action loop, on one unbounded
// multi-producer channel.
#pragma once

#include <cstdint>
#include <variant>

namespace zentrel {

// Messages to the Controller's action loop.
struct Action {
  struct Clip {
    uint32_t seconds;
    // The waiting "zentrel --clip" this answers (ClipOutcome::new_request_id);
    // 0 when nobody waits.
    uint64_t request_id = 0;
  };
  struct OpenFolder {};
  struct OpenSettings {};
  struct ConfigChanged {};
  struct Quit {};
  std::variant<Clip, OpenFolder, OpenSettings, ConfigChanged, Quit> kind;
};

}  // namespace zentrel
