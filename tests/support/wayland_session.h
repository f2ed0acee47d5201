// A private headless Wayland session for tests (scripts/wayland-session.sh):
// sway, PipeWire, WirePlumber and the desktop portal on a runtime folder of
// their own, on the test's session bus when it has one (a program fixture's),
// else on a bus of their own. Or a real desktop as players run it, GNOME or
// KDE Plasma (scripts/desktop-session.sh), with its own compositor, portal
// backend, tray host and buses (a program fixture's bus is not used: the
// desktop's services start on demand on its own); unavailable() says when it
// is not installed. While alive, its environment (WAYLAND_DISPLAY,
// DISPLAY for XWayland, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// XDG_SESSION_TYPE, ...) is this process's. Everything ends with it. One
// test thread uses it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "support/test_support.h"

namespace zentrel::testing {

struct WaylandSessionOptions {
  // Further portal backends: a .portal file and the command serving it.
  struct Backend {
    std::filesystem::path portal_file;
    std::string command;
  };
  std::vector<Backend> backends;
  bool wlr_backend = true;  // the real wlroots ScreenCast backend
  // PipeWire's PulseAudio server with a null output as the default; its
  // address is exported as PULSE_SERVER.
  bool sound = false;
  // "gnome" or "kde": that desktop instead of sway (the options above do not
  // apply but for the bus).
  std::string desktop;
  bool late_host = false;     // KDE: the tray host starts only at start_host()
  bool appindicator = false;  // GNOME: the AppIndicator extension (a tray)
};

class WaylandSession {
 public:
  explicit WaylandSession(WaylandSessionOptions options = {});
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // False when the session did not come up; why() says what the script said.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The environment it exports, as read from its env file.
  std::optional<std::string> env(const std::string& name) const;
  // The desktop is not installed here (why() says what is missing).
  bool unavailable() const { return unavailable_; }
  // KDE with late_host: starts the tray host (plasmashell) now.
  bool start_host() const;

 private:
  std::filesystem::path folder_;
  std::optional<Subprocess> script_;
  std::vector<std::pair<std::string, std::string>> vars_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
  bool ready_ = false;
  bool unavailable_ = false;
  std::string why_;
};

}  // namespace zentrel::testing
