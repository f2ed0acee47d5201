#include "platform/status_notifier.h"

#include <unistd.h>

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QtEndian>
#include <spdlog/spdlog.h>

#include "platform/app_id.h"
#include "platform/status_icon.h"

namespace zentrel::platform {

// The wire types of the two interfaces.
struct SniPixmap {  // (iiay): ARGB32 in network byte order
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using SniPixmaps = QList<SniPixmap>;
struct SniToolTip {  // (sa(iiay)ss)
  QString icon;
  SniPixmaps pixmaps;
  QString title;
  QString text;
};
struct MenuNode {  // (ia{sv}av): an item, its properties and its children
  int id = 0;
  QVariantMap properties;
  QList<MenuNode> children;
};
struct MenuItemProps {  // (ia{sv})
  int id = 0;
  QVariantMap properties;
};
using MenuItemPropsList = QList<MenuItemProps>;
struct MenuEventArg {  // (isvu)
  int id = 0;
  QString event;
  QDBusVariant data;
  uint timestamp = 0;
};
using MenuEventList = QList<MenuEventArg>;
using MenuShortcut = QList<QStringList>;  // aas

}  // namespace zentrel::platform

Q_DECLARE_METATYPE(zentrel::platform::SniPixmap)
Q_DECLARE_METATYPE(zentrel::platform::SniToolTip)
Q_DECLARE_METATYPE(zentrel::platform::MenuNode)
Q_DECLARE_METATYPE(zentrel::platform::MenuItemProps)
Q_DECLARE_METATYPE(zentrel::platform::MenuEventArg)

namespace zentrel::platform {

QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& p) {
  arg.beginStructure();
  arg << p.width << p.height << p.argb;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& p) {
  arg.beginStructure();
  arg >> p.width >> p.height >> p.argb;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& t) {
  arg.beginStructure();
  arg << t.icon << t.pixmaps << t.title << t.text;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& t) {
  arg.beginStructure();
  arg >> t.icon >> t.pixmaps >> t.title >> t.text;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuNode& node) {
  arg.beginStructure();
  arg << node.id << node.properties;
  arg.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const auto& child : node.children) arg << QDBusVariant(QVariant::fromValue(child));
  arg.endArray();
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuNode& node) {
  arg.beginStructure();
  arg >> node.id >> node.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    node.children.append(qdbus_cast<MenuNode>(child.variant()));
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemProps& item) {
  arg.beginStructure();
  arg << item.id << item.properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemProps& item) {
  arg.beginStructure();
  arg >> item.id >> item.properties;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuEventArg& e) {
  arg.beginStructure();
  arg << e.id << e.event << e.data << e.timestamp;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEventArg& e) {
  arg.beginStructure();
  arg >> e.id >> e.event >> e.data >> e.timestamp;
  arg.endStructure();
  return arg;
}

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
// A watcher that has just started may answer only once its service settles.
constexpr int kRegisterTimeoutMs = 60'000;

// Qt marks a mnemonic with '&', dbusmenu with '_'.
QString menu_label(QString text) {
  text.replace(QLatin1Char('_'), QStringLiteral("__"));
  text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  text.replace(QLatin1Char('&'), QLatin1Char('_'));
  text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
  return text;
}

SniPixmaps pixmaps_of(const QIcon& icon) {
  SniPixmaps out;
  for (int size : kStatusIconSizes) {
    QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    SniPixmap p{image.width(), image.height(), {}};
    p.argb.resize(qsizetype(image.width()) * image.height() * 4);
    auto* to = reinterpret_cast<uint32_t*>(p.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) *to++ = qToBigEndian(row[x]);
    }
    out.append(std::move(p));
  }
  return out;
}

}  // namespace

// The menu as com.canonical.dbusmenu, read from the QMenu each time the
// panel asks; item ids stay with their actions for the run. Parameter types
// are spelled out in full: QtDBus finds a slot's types by their names.
class MenuExport : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ text_direction)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

 public:
  explicit MenuExport(QMenu& root) : root_(&root) {
    watch(root);
    changed_.setSingleShot(true);
    connect(&changed_, &QTimer::timeout, this, [this] { emit LayoutUpdated(++revision_, 0); });
  }

  uint version() const { return 3; }
  QString text_direction() const { return QStringLiteral("ltr"); }
  QString status() const { return QStringLiteral("normal"); }
  QStringList icon_theme_path() const { return {}; }

 public slots:
  uint GetLayout(int parent_id, int depth, const QStringList& names,
                 zentrel::platform::MenuNode& layout) {
    (void)names;  // every property is sent: the menu is small
    layout = node(parent_id, depth);
    return revision_;
  }
  MenuItemPropsList GetGroupProperties(const QList<int>& ids, const QStringList& names) {
    (void)names;
    MenuItemPropsList out;
    for (int id : ids)
      if (id == 0 || action_of(id)) out.append({id, properties(id)});
    return out;
  }
  QDBusVariant GetProperty(int id, const QString& name) {
    return QDBusVariant(properties(id).value(name));
  }
  void Event(int id, const QString& event, const QDBusVariant& data, uint timestamp) {
    (void)data;
    (void)timestamp;
    if (event == QStringLiteral("clicked")) {
      if (QAction* action = action_of(id); action && action->isEnabled() && !action->menu())
        QTimer::singleShot(0, action, &QAction::trigger);  // after the reply
    } else if (event == QStringLiteral("opened")) {
      about_to_show(id);
    }
  }
  QList<int> EventGroup(const QList<zentrel::platform::MenuEventArg>& events) {
    QList<int> unknown;
    for (const auto& e : events) {
      if (e.id != 0 && !action_of(e.id)) unknown.append(e.id);
      Event(e.id, e.event, e.data, e.timestamp);
    }
    return unknown;
  }
  bool AboutToShow(int id) { return about_to_show(id); }
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& unknown) {
    QList<int> updated;
    for (int id : ids) {
      if (id != 0 && !action_of(id))
        unknown.append(id);
      else if (about_to_show(id))
        updated.append(id);
    }
    return updated;
  }

 signals:
  void LayoutUpdated(uint revision, int parent);
  void ItemsPropertiesUpdated(const QList<zentrel::platform::MenuItemProps>& updated,
                              const QList<zentrel::platform::MenuItemProps>& removed);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (type == QEvent::ActionAdded || type == QEvent::ActionRemoved ||
        type == QEvent::ActionChanged)
      changed_.start(0);
    return QObject::eventFilter(watched, event);
  }

 private:
  void watch(QMenu& menu) {
    if (watched_.contains(&menu)) return;
    watched_.append(&menu);
    menu.installEventFilter(this);
  }

  int id_of(QAction* action) {
    auto found = ids_.find(action);
    if (found != ids_.end()) return *found;
    const int id = next_id_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    return id;
  }
  QAction* action_of(int id) const { return actions_.value(id).data(); }
  QMenu* menu_of(int id) const {
    if (id == 0) return root_.data();
    QAction* action = action_of(id);
    return action ? action->menu() : nullptr;
  }

  QVariantMap properties(int id) {
    QVariantMap p;
    if (id == 0) {
      p[QStringLiteral("children-display")] = QStringLiteral("submenu");
      return p;
    }
    QAction* action = action_of(id);
    if (!action) return p;
    if (action->isSeparator()) {
      p[QStringLiteral("type")] = QStringLiteral("separator");
    } else {
      p[QStringLiteral("label")] = menu_label(action->text());
      if (action->menu()) p[QStringLiteral("children-display")] = QStringLiteral("submenu");
      if (!action->shortcut().isEmpty())
        p[QStringLiteral("shortcut")] = QVariant::fromValue(
            MenuShortcut{{action->shortcut().toString(QKeySequence::PortableText)}});
    }
    if (!action->isEnabled()) p[QStringLiteral("enabled")] = false;
    if (!action->isVisible()) p[QStringLiteral("visible")] = false;
    return p;
  }

  MenuNode node(int id, int depth) {
    MenuNode out{id, properties(id), {}};
    QMenu* menu = menu_of(id);
    if (!menu || depth == 0) return out;
    watch(*menu);
    for (QAction* action : menu->actions()) out.children.append(node(id_of(action), depth - 1));
    return out;
  }

  bool about_to_show(int id) {
    QMenu* menu = menu_of(id);
    if (!menu) return false;
    emit menu->aboutToShow();  // the tray fills its recent clips here
    if (changed_.isActive()) {  // it did: the panel reads the new layout now
      changed_.stop();
      emit LayoutUpdated(++revision_, id);
    }
    return true;
  }

  QPointer<QMenu> root_;
  QList<QPointer<QMenu>> watched_;
  QHash<QAction*, int> ids_;
  QHash<int, QPointer<QAction>> actions_;
  int next_id_ = 1;
  uint revision_ = 1;
  QTimer changed_;
};

// The item itself (org.kde.StatusNotifierItem).
class NotifierItem : public QObject, public StatusNotifier {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ item_status)
  Q_PROPERTY(int WindowId READ window_id)
  Q_PROPERTY(QString IconName READ icon_name)
  Q_PROPERTY(SniPixmaps IconPixmap READ icon_pixmap)
  Q_PROPERTY(QString OverlayIconName READ empty)
  Q_PROPERTY(SniPixmaps OverlayIconPixmap READ no_pixmaps)
  Q_PROPERTY(QString AttentionIconName READ empty)
  Q_PROPERTY(SniPixmaps AttentionIconPixmap READ no_pixmaps)
  Q_PROPERTY(QString AttentionMovieName READ empty)
  Q_PROPERTY(QString IconThemePath READ empty)
  Q_PROPERTY(SniToolTip ToolTip READ tool_tip)
  Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu_path)

 public:
  NotifierItem(QMenu& menu, QString tooltip) : menu_(menu), tooltip_(std::move(tooltip)) {}
  ~NotifierItem() override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kItemPath);
    bus.unregisterObject(kMenuPath);
    bus.unregisterService(service_);
  }

  bool publish() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
    if (!bus.registerService(service_) ||
        !bus.registerObject(kItemPath, this,
                            QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSlots |
                                QDBusConnection::ExportAllSignals) ||
        !bus.registerObject(kMenuPath, &menu_,
                            QDBusConnection::ExportAllProperties | QDBusConnection::ExportAllSlots |
                                QDBusConnection::ExportAllSignals)) {
      spdlog::warn("status-bar item: could not publish it on the session bus: {}",
                   bus.lastError().message().toStdString());
      return false;
    }
    // Registered whenever a watcher appears: at login a panel may come late,
    // and it restarts with the panel.
    watcher_.setConnection(bus);
    watcher_.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
    watcher_.addWatchedService(kWatcher);
    connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { register_item(); });
    if (bus.interface()->isServiceRegistered(kWatcher).value())
      register_item();
    else
      spdlog::warn("no status-bar host on this desktop yet; the tray icon appears when one starts");
    return true;
  }

  void set_icon(const QIcon& icon, const QString& icon_name) override {
    pixmaps_ = pixmaps_of(icon);
    icon_name_ = icon_name;
    emit NewIcon();
  }

  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return QStringLiteral("zentrel"); }
  QString title() const {
    return QString::fromUtf8(kAppName.data(), static_cast<qsizetype>(kAppName.size()));
  }
  QString icon_name() const { return icon_name_; }
  QString item_status() const { return QStringLiteral("Active"); }
  int window_id() const { return 0; }
  QString empty() const { return {}; }
  SniPixmaps icon_pixmap() const { return pixmaps_; }
  SniPixmaps no_pixmaps() const { return {}; }
  SniToolTip tool_tip() const { return {{}, {}, tooltip_, {}}; }
  bool item_is_menu() const { return true; }
  QDBusObjectPath menu_path() const { return QDBusObjectPath(kMenuPath); }

 public slots:
  // A menu only: a host that asks to activate it is told it cannot, and
  // shows the menu instead (Plasma and GNOME's AppIndicator do).
  void Activate(int x, int y, const QDBusMessage& message) {
    (void)x;
    (void)y;
    refuse(message);
  }
  void SecondaryActivate(int x, int y, const QDBusMessage& message) {
    (void)x;
    (void)y;
    refuse(message);
  }
  void ContextMenu(int x, int y) {
    (void)x;
    (void)y;
  }
  void Scroll(int delta, const QString& orientation) {
    (void)delta;
    (void)orientation;
  }

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  static void refuse(const QDBusMessage& message) {
    message.setDelayedReply(true);
    QDBusConnection::sessionBus().send(message.createErrorReply(
        QDBusError::UnknownMethod, QStringLiteral("the item is a menu: open its menu")));
  }

  void register_item() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
        QStringLiteral("RegisterStatusNotifierItem"));
    call << service_;
    auto* pending = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, kRegisterTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
      w->deleteLater();
      if (w->isError())
        spdlog::warn("status-bar: the watcher refused the tray icon: {}",
                     w->error().message().toStdString());
      else
        spdlog::info("status-bar: tray icon registered with the panel's watcher");
    });
  }

  MenuExport menu_;
  const QString tooltip_;
  QString service_;
  SniPixmaps pixmaps_;
  QString icon_name_;
  QDBusServiceWatcher watcher_;
};

std::unique_ptr<StatusNotifier> make_status_notifier(QMenu& menu, const QString& tooltip) {
  qDBusRegisterMetaType<SniPixmap>();
  qDBusRegisterMetaType<SniPixmaps>();
  qDBusRegisterMetaType<SniToolTip>();
  qDBusRegisterMetaType<MenuNode>();
  qDBusRegisterMetaType<MenuItemProps>();
  qDBusRegisterMetaType<MenuItemPropsList>();
  qDBusRegisterMetaType<MenuEventArg>();
  qDBusRegisterMetaType<MenuEventList>();
  qDBusRegisterMetaType<MenuShortcut>();
  auto item = std::make_unique<NotifierItem>(menu, tooltip);
  if (!item->publish()) return nullptr;
  return item;
}

}  // namespace zentrel::platform

#include "status_notifier.moc"
