// The Zentrel window: a way in on desktops whose panel shows no status items
// (stock GNOME). It shows what the tray's menu shows — the status line, the
// two clip items, the recent clips, Settings, "Choose what to record…" where
// the portal chooses, Quit — and each button chooses the tray's own menu
// item, so the tray's listener does the work for both. Its close button
// hides it; Zentrel keeps running and a second launch shows it again.
//
// Main thread only. The tray given to attach() outlives the window.
#pragma once

#include <memory>

#include "ui/tray.h"

namespace zentrel::home_window {

class HomeWindow;

// The program's Zentrel window, made when first shown.
class Keeper {
 public:
  Keeper();
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The tray whose menu the window mirrors; before this, show() only logs.
  void attach(tray::Tray& tray);
  // Shows the window raised and focused (made on first use): where no tray
  // answers at start, and for a second launch.
  void show();
  // The window, or null when it was never shown.
  HomeWindow* current() const { return window_.get(); }

 private:
  tray::Tray* tray_ = nullptr;
  std::unique_ptr<HomeWindow> window_;
};

}  // namespace zentrel::home_window
