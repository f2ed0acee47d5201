// A status-notifier host for tests: owns org.kde.StatusNotifierWatcher on
// the session bus (reporting a registered host, as a panel would) and reads
// the registered item and its menu over D-Bus the way a panel does.
//
//   sni_watcher
//
// Prints "ready" once the name is owned, then answers commands read from
// standard input, one per line, each with one JSON line:
//   item        {"service": S, "path": P} of the latest item, or {}
//   props       {"tooltip": TITLE, "icons": [{"w","h","argb" (base64)}],
//               "title": T, "id": I, "icon_name": N}
//   layout      the menu tree: {"id","label","enabled","type","shortcut",
//               "children_display","children": [...]}
//   click ID    sends Event(ID, "clicked"); {"ok": true} (also when the
//               program took it and left the bus) or {"error": ...}
//   about ID    calls AboutToShow(ID) before opening menu ID (0: the top
//               menu), as panels do; {"ok": true} or {"error": ...}
//   activate X Y  calls the item's Activate(X, Y): a left click on the icon
//               at screen point X,Y; {"ok": true} or {"error": ...}
// Ends at the end of its input.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDateTime>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>
#include <nlohmann/json.hpp>

using nlohmann::json;

class Watcher : public QObject {
  Q_OBJECT
 public:
  QString service;
  QString path;
};

class WatcherAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  explicit WatcherAdaptor(Watcher* watcher) : QDBusAbstractAdaptor(watcher), watcher_(watcher) {}
  QStringList items() const {
    if (watcher_->service.isEmpty()) return {};
    return {watcher_->service + watcher_->path};
  }
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service_or_path, const QDBusMessage& message) {
    if (service_or_path.startsWith(QLatin1Char('/'))) {
      watcher_->service = message.service();
      watcher_->path = service_or_path;
    } else {
      watcher_->service = service_or_path;
      watcher_->path = QStringLiteral("/StatusNotifierItem");
    }
    Q_EMIT StatusNotifierItemRegistered(watcher_->service + watcher_->path);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  Watcher* watcher_;
};

namespace {

QDBusMessage call(const Watcher& w, const QString& path, const QString& iface,
                  const QString& method, const QList<QVariant>& args) {
  QDBusMessage msg = QDBusMessage::createMethodCall(w.service, path, iface, method);
  msg.setArguments(args);
  return QDBusConnection::sessionBus().call(msg, QDBus::Block, 5000);
}

QVariant property(const Watcher& w, const QString& name) {
  const QDBusMessage reply =
      call(w, w.path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
           {QStringLiteral("org.kde.StatusNotifierItem"), name});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().first().value<QDBusVariant>().variant();
}

json images(const QDBusArgument& arg) {
  json out = json::array();
  arg.beginArray();
  while (!arg.atEnd()) {
    int w = 0, h = 0;
    QByteArray data;
    arg.beginStructure();
    arg >> w >> h >> data;
    arg.endStructure();
    out.push_back({{"w", w}, {"h", h}, {"argb", data.toBase64().toStdString()}});
  }
  arg.endArray();
  return out;
}

json to_json(const QVariant& value) {
  if (value.userType() == qMetaTypeId<QDBusArgument>()) {
    const auto arg = value.value<QDBusArgument>();
    if (arg.currentSignature() == QLatin1String("aas")) {
      json out = json::array();
      arg.beginArray();
      while (!arg.atEnd()) {
        QStringList keys;
        arg >> keys;
        json inner = json::array();
        for (const QString& k : keys) inner.push_back(k.toStdString());
        out.push_back(inner);
      }
      arg.endArray();
      return out;
    }
    return arg.currentSignature().toStdString();
  }
  // Bytes (a menu entry's "icon-data", a PNG) as base64.
  if (value.userType() == QMetaType::QByteArray)
    return value.toByteArray().toBase64().toStdString();
  if (value.userType() == QMetaType::Bool) return value.toBool();
  if (value.userType() == QMetaType::Int) return value.toInt();
  return value.toString().toStdString();
}

json layout_node(const QDBusArgument& arg) {
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  json node = {{"id", id},
               {"label", ""},
               {"enabled", true},
               {"type", "standard"},
               {"children", json::array()}};
  for (auto it = props.begin(); it != props.end(); ++it) {
    std::string key = it.key().toStdString();
    if (key == "children-display") key = "children_display";
    node[key] = to_json(it.value());
  }
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    node["children"].push_back(layout_node(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return node;
}

QString menu_path(const Watcher& w) {
  return property(w, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
}

// The bus's answer when the called program took the call and disconnected
// before replying.
bool took_and_left(const QDBusMessage& reply) {
  return reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply") &&
         reply.errorMessage().contains(QStringLiteral("disconnected"));
}

json answer(const Watcher& w, const std::string& line) {
  if (w.service.isEmpty()) return line == "item" ? json::object() : json{{"error", "no item"}};
  if (line == "item") return {{"service", w.service.toStdString()}, {"path", w.path.toStdString()}};
  if (line == "props") {
    json out = {{"tooltip", ""}, {"icons", json::array()}};
    for (const auto& [key, name] :
         {std::pair{"title", "Title"}, std::pair{"id", "Id"}, std::pair{"icon_name", "IconName"}})
      out[key] = property(w, QString::fromLatin1(name)).toString().toStdString();
    const QVariant tip = property(w, QStringLiteral("ToolTip"));
    if (tip.userType() == qMetaTypeId<QDBusArgument>()) {
      const auto arg = tip.value<QDBusArgument>();
      QString icon_name, title, description;
      arg.beginStructure();
      arg >> icon_name;
      (void)images(arg);
      arg >> title >> description;
      arg.endStructure();
      out["tooltip"] = title.toStdString();
      out["tooltip_description"] = description.toStdString();
    }
    const QVariant icons = property(w, QStringLiteral("IconPixmap"));
    if (icons.userType() == qMetaTypeId<QDBusArgument>())
      out["icons"] = images(icons.value<QDBusArgument>());
    return out;
  }
  const QString menu = menu_path(w);
  const QString dbusmenu = QStringLiteral("com.canonical.dbusmenu");
  if (line == "layout") {
    const QDBusMessage reply =
        call(w, menu, dbusmenu, QStringLiteral("GetLayout"), {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage)
      return {{"error", reply.errorMessage().toStdString()}};
    return layout_node(reply.arguments().at(1).value<QDBusArgument>());
  }
  const auto ok_or_error = [](const QDBusMessage& reply) -> json {
    if (reply.type() != QDBusMessage::ReplyMessage)
      return {{"error", reply.errorMessage().toStdString()}};
    return {{"ok", true}};
  };
  if (line.rfind("about ", 0) == 0)
    return ok_or_error(
        call(w, menu, dbusmenu, QStringLiteral("AboutToShow"), {std::stoi(line.substr(6))}));
  if (line.rfind("activate ", 0) == 0) {
    int x = 0, y = 0;
    if (std::sscanf(line.c_str() + 9, "%d %d", &x, &y) != 2) return {{"error", "activate X Y"}};
    return ok_or_error(call(w, w.path, QStringLiteral("org.kde.StatusNotifierItem"),
                            QStringLiteral("Activate"), {x, y}));
  }
  if (line.rfind("click ", 0) == 0) {
    const int id = std::stoi(line.substr(6));
    const QDBusMessage reply =
        call(w, menu, dbusmenu, QStringLiteral("Event"),
             {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)),
              static_cast<uint>(QDateTime::currentSecsSinceEpoch())});
    // A click that ends the program (its Quit item) may end it before the
    // reply goes out; the bus then says the program took the call and left,
    // which panels take as a handled click.
    if (reply.type() != QDBusMessage::ReplyMessage && !took_and_left(reply))
      return {{"error", reply.errorMessage().toStdString()}};
    return {{"ok", true}};
  }
  return {{"error", "unknown command"}};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Watcher watcher;
  new WatcherAdaptor(&watcher);
  if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher) ||
      !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
    std::fprintf(stderr, "sni_watcher: cannot own the watcher name: %s\n",
                 qPrintable(bus.lastError().message()));
    return 1;
  }

  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::printf("%s\n", answer(watcher, line).dump().c_str());
      std::fflush(stdout);
    }
  });

  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}

#include "sni_watcher.moc"
