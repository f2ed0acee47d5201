#include "platform/status_item.h"

#include <atomic>
#include <map>
#include <utility>

#include <spdlog/spdlog.h>
#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>

#include "base/mutex.h"
#include "platform/main_thread.h"
#include "platform/status_icon.h"
#include "platform/status_notifier.h"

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

void Menu::add_item_with_id(std::string id, std::string_view text, bool enabled) {
  impl_->append(id, text, enabled);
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

bool Menu::is_popped_up() const { return impl_->menu.isVisible(); }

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
  if (impl_->tray) impl_->tray->setIcon(status_icon(title));
  if (impl_->notifier) impl_->notifier->set_icon(status_icon(title));
}

std::optional<Receiver<std::string>> take_menu_events() {
  MenuEvents& events = menu_events();
  MutexLock lock(events.mu);
  std::optional<Receiver<std::string>> out = std::move(events.receiver);
  events.receiver.reset();
  return out;
}

}  // namespace zentrel::platform
