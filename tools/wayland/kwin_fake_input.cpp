// Input on a headless KWin as a person at the machine would give it, through
// KWin's fake-input protocol (org_kde_kwin_fake_input, version 4; the
// compositor runs with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1):
//   kwin_fake_input key CODE...   presses and releases each key (Linux input
//                                 codes; "29+68" holds 29 while pressing 68)
//   kwin_fake_input click X Y     moves the pointer to (X, Y) and left-clicks
//   kwin_fake_input rclick X Y    the same with the right button
// Exits 0 once the compositor has taken every event.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "fake-input-client-protocol.h"

namespace {

org_kde_kwin_fake_input* fake = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  if (!std::strcmp(interface, org_kde_kwin_fake_input_interface.name))
    fake = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(
        registry, name, &org_kde_kwin_fake_input_interface, version < 4 ? version : 4));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void settle(wl_display* display, useconds_t pause_us) {
  wl_display_roundtrip(display);
  usleep(pause_us);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(display);
  if (!fake) {
    std::fprintf(stderr, "the compositor offers no fake input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake, "zentrel-tests", "test input");
  settle(display, 50'000);
  const std::string command = argv[1];
  if (command == "key") {
    for (int i = 2; i < argc; ++i) {
      std::vector<uint32_t> codes;
      for (const char* at = argv[i]; at;) {
        codes.push_back(uint32_t(std::strtoul(at, nullptr, 10)));
        at = std::strchr(at, '+');
        if (at) ++at;
      }
      for (uint32_t code : codes) {
        org_kde_kwin_fake_input_keyboard_key(fake, code, 1);
        settle(display, 30'000);
      }
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        org_kde_kwin_fake_input_keyboard_key(fake, *it, 0);
        settle(display, 30'000);
      }
    }
  } else if ((command == "click" || command == "rclick") && argc == 4) {
    org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_double(std::atof(argv[2])),
                                                    wl_fixed_from_double(std::atof(argv[3])));
    settle(display, 150'000);
    const uint32_t button = command == "click" ? 0x110 : 0x111;  // BTN_LEFT, BTN_RIGHT
    org_kde_kwin_fake_input_button(fake, button, 1);
    settle(display, 80'000);
    org_kde_kwin_fake_input_button(fake, button, 0);
    settle(display, 0);
  } else {
    return 2;
  }
  wl_display_disconnect(display);
  return 0;
}
