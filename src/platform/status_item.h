// The status-bar item: an icon in the desktop's panel, a tooltip and a menu
// (Qt's QSystemTrayIcon and QMenu on X11; on Wayland a status-notifier item
// of our own, platform/status_notifier.h). Linux panels show icons, not text,
// so the item's one-glyph title is drawn into its icon. Either mouse button
// opens the menu: on X11 a right click through the panel, a left click (the
// item's "activate") at the pointer; on Wayland the panel opens it for both,
// where it expects menus, and an item made before the panel started shows
// once it does.
//
// Main thread only, except take_menu_events(): the ids of chosen items travel
// on one process-wide channel, read by any one thread. Menus own their
// submenus; a StatusItem keeps a pointer to its menu, which must outlive it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/key_combo.h"

class QMenu;

namespace zentrel::platform {

// A key combination shown beside an item; it chooses the item while the
// menu is open.
struct KeyEquivalent {
  KeyCombo key;
};

class Menu {
 public:
  Menu();
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  // Appends an item under a fresh id ("item-{n}", unique in the process) and
  // returns the id.
  std::string add_item(std::string_view text, bool enabled,
                       std::optional<KeyEquivalent> key = std::nullopt);
  // Appends an item under an id chosen by the caller, with the picture in
  // file `icon` beside its text when given.
  void add_item_with_id(std::string id, std::string_view text, bool enabled,
                        const std::optional<std::filesystem::path>& icon = std::nullopt);
  void add_separator();
  // Appends an entry that opens a submenu; the submenu lives as long as this
  // menu, or until clear().
  Menu& add_submenu(std::string_view text);
  // Changes the text of the item `id`; false when there is no such item.
  bool set_text(std::string_view id, std::string_view text);
  // Changes (or, with nullopt, removes) the key shown beside item `id`.
  bool set_key(std::string_view id, std::optional<KeyEquivalent> key);
  // Removes every entry.
  void clear();
  // Runs `hook` (main thread) each time the menu is about to open: popped up
  // here or opened by a panel that draws it from its D-Bus description. The
  // hook may change the menu. A later call replaces the hook.
  void on_about_to_show(std::function<void()> hook);
  // The text of item `id`; nullopt when there is no such item.
  std::optional<std::string> text(std::string_view id) const;
  // Chooses item `id` as a click on it would (the chosen-item channel gets
  // its id); false when there is no such item or it is disabled.
  bool trigger(std::string_view id);
  // The Qt menu itself, for a window of ours that opens it from a button.
  QMenu* qt_menu();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class StatusItem {
 public:
  // Shows the item with `title` drawn into its icon. Panels that appear
  // later pick it up; without any panel it stays invisible (logged at WARN).
  static std::unique_ptr<StatusItem> create(std::string_view tooltip, std::string_view title,
                                            Menu& menu);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  void set_title(std::string_view title);
  const std::string& title() const { return title_; }

 private:
  struct Impl;
  explicit StatusItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string title_;
};

// Whether a panel shows status items now: a status-notifier watcher with a
// host registered on the session bus, or (X11) an XEmbed tray manager
// holding the screen's tray selection. Blocks for at most `timeout_ms` on
// the bus. Main thread.
bool tray_host_present(int timeout_ms = 1000);

// The receiving end of the chosen-item channel: the first call takes it,
// later calls get nothing. Any thread.
std::optional<Receiver<std::string>> take_menu_events();

}  // namespace zentrel::platform
