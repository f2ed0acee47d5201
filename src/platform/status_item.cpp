#include "platform/status_item.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include <spdlog/spdlog.h>
#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIconEngine>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>

#include "base/mutex.h"
#include "platform/app_id.h"
#include "platform/main_thread.h"
#include "platform/status_icon.h"
#include "platform/status_notifier.h"
#include "platform/x_connect.h"

#include <X11/Xlib.h>  // after Qt: its macros clash with Qt's names

namespace zentrel::platform {
namespace {

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The chosen-item channel. The sending end lives for the process, so the
// channel never closes for the reader.
struct MenuEvents {
  MenuEvents() {
    auto [tx, rx] = make_channel<std::string>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  std::optional<Sender<std::string>> sender;  // set in the constructor only
  Mutex mu;
  std::optional<Receiver<std::string>> receiver GUARDED_BY(mu);  // taken once
};

MenuEvents& menu_events() {
  static auto* events = new MenuEvents();  // never destroyed: menus may fire until exit
  return *events;
}

std::string next_item_id() {
  static std::atomic<uint64_t> counter{0};
  return "item-" + std::to_string(++counter);
}

// The panel icon's theme name when an icon theme folder holds it (an
// install); empty otherwise, so that a panel never looks up a name it cannot
// find and draws nothing. Read once: the install does not move under a
// running program.
const QString& installed_panel_icon_name() {
  static const QString name = [] {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home)
      list = std::string(home) + ":" + list;
    else if (const char* user = std::getenv("HOME"); user && *user)
      list = std::string(user) + "/.local/share:" + list;
    const std::string file = std::string(kPanelIconName) + ".svg";
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      const std::filesystem::path dir(list.substr(start, end - start));
      std::error_code ec;
      if (dir.is_absolute() &&
          std::filesystem::is_regular_file(dir / "icons/hicolor/symbolic/apps" / file, ec))
        return qstr(kPanelIconName);
      start = end + 1;
    }
    return QString();
  }();
  return name;
}

// The drawn glyph under a theme icon name: a status-notifier panel may draw
// the theme's icon of that name (in its own colours) instead of the glyph;
// an XEmbed tray draws the glyph.
class NamedIconEngine : public QIconEngine {
 public:
  NamedIconEngine(QIcon drawn, QString name) : drawn_(std::move(drawn)), name_(std::move(name)) {}
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    drawn_.paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return drawn_.pixmap(size, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return drawn_.actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return drawn_.availableSizes(mode, state);
  }
  QString iconName() override { return name_; }
  QIconEngine* clone() const override { return new NamedIconEngine(drawn_, name_); }
  QString key() const override { return QStringLiteral("zentrel-named"); }

 private:
  const QIcon drawn_;
  const QString name_;
};

// The idle item offers the panel icon's theme name; a state worth seeing
// (recording, a clip's outcome) shows its glyph alone.
QString icon_name_for(std::string_view glyph) {
  return glyph == "○" ? installed_panel_icon_name() : QString();
}

}  // namespace

struct Menu::Impl {
  QMenu menu;
  std::map<std::string, QAction*, std::less<>> items;  // owned by `menu`
  std::vector<std::unique_ptr<Menu>> submenus;
  QMetaObject::Connection about_to_show;

  QAction* append(const std::string& id, std::string_view text, bool enabled) {
    QAction* action = menu.addAction(qstr(text));
    action->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered,
                     [id] { (void)menu_events().sender->try_send(id); });
    items[id] = action;
    return action;
  }
};

Menu::Menu() {
  ensure_application();
  impl_ = std::make_unique<Impl>();
}

Menu::~Menu() = default;

namespace {

QKeySequence key_sequence(std::optional<KeyEquivalent> key) {
  if (!key) return QKeySequence();
  const KeyCombo combo = key->key;
  Qt::KeyboardModifiers modifiers;
  if (combo.has(KeyCombo::kCtrl)) modifiers |= Qt::ControlModifier;
  if (combo.has(KeyCombo::kAlt)) modifiers |= Qt::AltModifier;
  if (combo.has(KeyCombo::kShift)) modifiers |= Qt::ShiftModifier;
  if (combo.has(KeyCombo::kSuper)) modifiers |= Qt::MetaModifier;
  // Qt's letter and digit key codes are their upper-case ASCII codes.
  const int qt_key = combo.is_function_key() ? Qt::Key_F1 + (combo.function_number() - 1)
                                             : static_cast<int>(combo.character());
  return QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(qt_key)));
}

}  // namespace

std::string Menu::add_item(std::string_view text, bool enabled, std::optional<KeyEquivalent> key) {
  std::string id = next_item_id();
  QAction* action = impl_->append(id, text, enabled);
  if (key) action->setShortcut(key_sequence(key));
  return id;
}

bool Menu::set_key(std::string_view id, std::optional<KeyEquivalent> key) {
  auto found = impl_->items.find(id);
  if (found == impl_->items.end()) return false;
  found->second->setShortcut(key_sequence(key));
  return true;
}

void Menu::add_item_with_id(std::string id, std::string_view text, bool enabled,
                            const std::optional<std::filesystem::path>& icon) {
  QAction* action = impl_->append(id, text, enabled);
  if (icon) action->setIcon(QIcon(QString::fromStdString(icon->string())));
}

void Menu::add_separator() { impl_->menu.addSeparator(); }

Menu& Menu::add_submenu(std::string_view text) {
  auto sub = std::make_unique<Menu>();
  QAction* entry = sub->impl_->menu.menuAction();
  entry->setText(qstr(text));
  impl_->menu.addAction(entry);
  impl_->submenus.push_back(std::move(sub));
  return *impl_->submenus.back();
}

void Menu::on_about_to_show(std::function<void()> hook) {
  QObject::disconnect(impl_->about_to_show);
  impl_->about_to_show = QObject::connect(&impl_->menu, &QMenu::aboutToShow, std::move(hook));
}

std::optional<std::string> Menu::text(std::string_view id) const {
  auto found = impl_->items.find(id);
  if (found == impl_->items.end()) return std::nullopt;
  return found->second->text().toStdString();
}

bool Menu::trigger(std::string_view id) {
  auto found = impl_->items.find(id);
  if (found == impl_->items.end() || !found->second->isEnabled()) return false;
  found->second->trigger();
  return true;
}

QMenu* Menu::qt_menu() { return &impl_->menu; }

bool Menu::set_text(std::string_view id, std::string_view text) {
  auto found = impl_->items.find(id);
  if (found == impl_->items.end()) return false;
  found->second->setText(qstr(text));
  return true;
}

void Menu::clear() {
  impl_->menu.clear();
  impl_->items.clear();
  impl_->submenus.clear();
}

// Qt's tray icon on X11 (it follows an XEmbed tray or a status-notifier
// panel there); a status-notifier item of our own on Wayland.
struct StatusItem::Impl {
  std::unique_ptr<QSystemTrayIcon> tray;
  std::unique_ptr<StatusNotifier> notifier;
};

StatusItem::StatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusItem::~StatusItem() = default;

std::unique_ptr<StatusItem> StatusItem::create(std::string_view tooltip, std::string_view title,
                                               Menu& menu) {
  ensure_application();
  auto impl = std::make_unique<Impl>();
  QMenu* qmenu = &menu.impl().menu;
  if (QGuiApplication::platformName() == QStringLiteral("wayland")) {
    impl->notifier = make_status_notifier(*qmenu, qstr(tooltip));
    std::unique_ptr<StatusItem> item(new StatusItem(std::move(impl)));
    item->set_title(title);
    return item;
  }
  impl->tray = std::make_unique<QSystemTrayIcon>();
  impl->tray->setToolTip(qstr(tooltip));
  impl->tray->setContextMenu(qmenu);
  // Panels open the context menu on a right click by themselves; a left
  // click only tells us, and the desktop's convention is the same menu.
  QObject::connect(impl->tray.get(), &QSystemTrayIcon::activated, qmenu,
                   [qmenu](QSystemTrayIcon::ActivationReason reason) {
                     if (reason != QSystemTrayIcon::Trigger) return;
                     spdlog::debug("tray icon activated: showing the menu at the pointer");
                     qmenu->popup(QCursor::pos());
                   });
  std::unique_ptr<StatusItem> item(new StatusItem(std::move(impl)));
  item->set_title(title);
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    spdlog::warn("no status-bar host on this desktop yet; the tray icon appears when one starts");
  item->impl_->tray->show();
  return item;
}

void StatusItem::set_title(std::string_view title) {
  title_ = std::string(title);
  const QString name = icon_name_for(title);
  if (impl_->tray) {
    QIcon drawn = status_icon(title);
    impl_->tray->setIcon(name.isEmpty() ? drawn : QIcon(new NamedIconEngine(drawn, name)));
  }
  if (impl_->notifier) impl_->notifier->set_icon(status_icon(title), name);
}

namespace {

bool watcher_has_host(int timeout_ms) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  if (!bus.interface()->isServiceRegistered(watcher).value()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(
      watcher, QStringLiteral("/StatusNotifierWatcher"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

// The XEmbed tray manager owns "_NET_SYSTEM_TRAY_S{screen}".
bool xembed_tray_present() {
  Display* display = open_x_display(nullptr);
  if (!display) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  const bool owned = XGetSelectionOwner(display, selection) != None;
  XCloseDisplay(display);
  return owned;
}

}  // namespace

bool tray_host_present(int timeout_ms) {
  if (watcher_has_host(timeout_ms)) return true;
  return QGuiApplication::platformName() == QStringLiteral("xcb") && xembed_tray_present();
}

std::optional<Receiver<std::string>> take_menu_events() {
  MenuEvents& events = menu_events();
  MutexLock lock(events.mu);
  std::optional<Receiver<std::string>> out = std::move(events.receiver);
  events.receiver.reset();
  return out;
}

}  // namespace zentrel::platform
