// A panel of our own for tray tests: tools/sni_watcher on the current
// session bus, which takes the status item's registration and reads its
// icon, tooltip and menu over D-Bus and clicks menu entries, as a desktop
// panel does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/subprocess.h"

namespace zentrel::testing {

class PanelHost {
 public:
  PanelHost();

  // Sends one command and returns its JSON answer, running this thread's
  // event loop meanwhile so that an item living in this process can answer.
  nlohmann::json ask(const std::string& command, int timeout_ms = 5000);

  // Waits until an item registered.
  bool wait_for_item(int timeout_ms = 5000);
  nlohmann::json layout() { return ask("layout"); }
  // The menu entry whose label is `label`, searched depth first; null if none.
  nlohmann::json find(const std::string& label);
  // Clicks the entry labelled `label`; false when there is none or it failed.
  bool click(const std::string& label);
  // The icon the panel would draw at `size` px, as ARGB32 bytes in network
  // order; empty when the item offers no such size.
  std::string icon_bytes(int size);
  std::string tooltip() { return ask("props").value("tooltip", ""); }
  // Tells the item that menu `id` (0: the top menu) is about to open, as a
  // panel does before drawing it; false when the call failed.
  bool about_to_show(int id = 0);
  // A left click on the icon at screen point x,y (the item's Activate).
  bool activate(int x, int y);

 private:
  std::optional<Subprocess> child_;
  std::string pending_;
};

// `label` found depth first in the menu tree `node`; null if none.
nlohmann::json find_entry(const nlohmann::json& node, const std::string& label);

}  // namespace zentrel::testing
