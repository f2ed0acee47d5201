#include "platform/desktop_offers.h"

#include <cstdlib>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include "platform/screencast_portal.h"

namespace zentrel::platform {
namespace {

// The portal answers its own properties at once; a portal that is still
// starting gets this long.
constexpr int kPortalTimeoutMs = 2000;

bool portal_offers_global_shortcuts() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"),
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.portal.GlobalShortcuts") << QStringLiteral("version");
  return bus.call(get, QDBus::Block, kPortalTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

std::string desktop_name_of(std::string_view current_desktop) {
  std::string first;
  size_t start = 0;
  while (start <= current_desktop.size()) {
    size_t end = current_desktop.find(':', start);
    if (end == std::string_view::npos) end = current_desktop.size();
    const std::string_view entry = current_desktop.substr(start, end - start);
    if (entry == "GNOME" || entry == "KDE") return std::string(entry);
    if (first.empty()) first = std::string(entry);
    start = end + 1;
  }
  return first;
}

DesktopOffers detect_desktop_offers(bool tray) {
  DesktopOffers offers;
  offers.tray = tray;
  offers.wayland = wayland_session();
  // On X11 the key grabs reach us whatever window has the focus.
  offers.global_shortcuts = !offers.wayland || portal_offers_global_shortcuts();
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  offers.desktop_name = desktop_name_of(current ? current : "");
  return offers;
}

}  // namespace zentrel::platform
