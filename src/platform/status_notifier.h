// The status item as a StatusNotifierItem of our own (org.kde.StatusNotifierItem
// with its menu as com.canonical.dbusmenu), for Wayland sessions, where
// Qt's tray icon falls short: Qt picks its tray once, when the icon is made,
// so a panel that starts later never shows it, and a left click can only
// open a menu as a free window. Here the item is registered whenever the
// watcher (org.kde.StatusNotifierWatcher) appears, again after it comes back,
// and it is a menu only (ItemIsMenu, Activate refused), so the panel itself
// opens the menu where it expects it, on either button.
//
// Main thread only. The QMenu outlives the notifier; its actions (and their
// submenus) are what the panel shows, read when the panel asks.
#pragma once

#include <memory>

#include <QIcon>
#include <QString>

class QMenu;

namespace zentrel::platform {

class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  // The drawn icon, and the theme icon name a panel may draw instead (empty:
  // none).
  virtual void set_icon(const QIcon& icon, const QString& icon_name) = 0;
};

// Puts the item on the session bus and registers it with the watcher now and
// whenever the watcher (re)appears. Null when there is no session bus.
std::unique_ptr<StatusNotifier> make_status_notifier(QMenu& menu, const QString& tooltip);

}  // namespace zentrel::platform
