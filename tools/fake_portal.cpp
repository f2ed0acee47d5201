// Portal backends the wlroots desktop lacks, for tests: registered with the
// real xdg-desktop-portal through a .portal file, they answer as a desktop's
// backend would.
//
//   fake_portal --name BUSNAME --record FILE [--screencast cancel|fail] [--shortcuts]
//
// --screencast: org.freedesktop.impl.portal.ScreenCast offering windows and
//   monitors, whose Start answers 1 (the user cancelled the dialog) or 2 (the
//   backend refused, as for a kept choice it no longer honours).
// --shortcuts: org.freedesktop.impl.portal.GlobalShortcuts accepting every
//   binding. app.zentrel.FakePortal.Activate(s id) on its object emits
//   Activated then Deactivated for the last session, as a key press would.
// Every call is recorded as one JSON line {"method", "args"} in FILE.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.impl.portal.ScreenCast");
const QString kShortcuts = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kControl = QStringLiteral("app.zentrel.FakePortal");

nlohmann::json to_json(const QVariant& v);

nlohmann::json argument_to_json(const QDBusArgument& arg) {
  switch (arg.currentType()) {
    case QDBusArgument::BasicType:
    case QDBusArgument::VariantType:
      return to_json(arg.asVariant());
    case QDBusArgument::ArrayType: {
      nlohmann::json out = nlohmann::json::array();
      arg.beginArray();
      while (!arg.atEnd()) out.push_back(argument_to_json(arg));
      arg.endArray();
      return out;
    }
    case QDBusArgument::StructureType: {
      nlohmann::json out = nlohmann::json::array();
      arg.beginStructure();
      while (!arg.atEnd()) out.push_back(argument_to_json(arg));
      arg.endStructure();
      return out;
    }
    case QDBusArgument::MapType: {
      nlohmann::json out = nlohmann::json::object();
      arg.beginMap();
      while (!arg.atEnd()) {
        arg.beginMapEntry();
        const nlohmann::json key = argument_to_json(arg);
        out[key.is_string() ? key.get<std::string>() : key.dump()] = argument_to_json(arg);
        arg.endMapEntry();
      }
      arg.endMap();
      return out;
    }
    default:
      return nullptr;
  }
}

nlohmann::json to_json(const QVariant& v) {
  if (v.canConvert<QDBusArgument>()) return argument_to_json(v.value<QDBusArgument>());
  if (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
    return to_json(v.value<QDBusVariant>().variant());
  if (v.userType() == qMetaTypeId<QDBusObjectPath>())
    return v.value<QDBusObjectPath>().path().toStdString();
  if (v.userType() == QMetaType::QVariantMap) {
    nlohmann::json out = nlohmann::json::object();
    const QVariantMap map = v.toMap();
    for (auto it = map.begin(); it != map.end(); ++it)
      out[it.key().toStdString()] = to_json(it.value());
    return out;
  }
  if (v.userType() == QMetaType::Bool) return v.toBool();
  if (v.userType() == QMetaType::UInt || v.userType() == QMetaType::Int ||
      v.userType() == QMetaType::ULongLong || v.userType() == QMetaType::LongLong)
    return v.toLongLong();
  return v.toString().toStdString();
}

class FakePortal : public QDBusVirtualObject {
 public:
  FakePortal(std::string record, QString screencast, bool shortcuts)
      : record_(std::move(record)), screencast_(std::move(screencast)), shortcuts_(shortcuts) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString iface = message.interface();
    const QString member = message.member();
    record(message);
    QDBusConnection bus = connection;
    if (iface == kProperties) return properties(message, bus);
    if (iface == kControl && member == QStringLiteral("Activate")) {
      const QString id = message.arguments().value(0).toString();
      const quint64 now = quint64(QDateTime::currentMSecsSinceEpoch());
      for (const char* signal : {"Activated", "Deactivated"}) {
        QDBusMessage s = QDBusMessage::createSignal(kPath, kShortcuts, QString::fromLatin1(signal));
        s << QVariant::fromValue(QDBusObjectPath(last_session_)) << id << QVariant::fromValue(now)
          << QVariantMap{};
        bus.send(s);
      }
      return bus.send(message.createReply());
    }
    if (member == QStringLiteral("Close")) return bus.send(message.createReply());
    if (iface == kScreenCast && !screencast_.isEmpty()) {
      uint response = 0;
      if (member == QStringLiteral("Start"))
        response = screencast_ == QStringLiteral("cancel") ? 1 : 2;
      return bus.send(message.createReply(QVariantList{response, QVariantMap{}}));
    }
    if (iface == kShortcuts && shortcuts_) {
      const QVariantList args = message.arguments();
      if (member == QStringLiteral("CreateSession")) {
        last_session_ = args.value(1).value<QDBusObjectPath>().path();
        return bus.send(message.createReply(QVariantList{0u, QVariantMap{}}));
      }
      if (member == QStringLiteral("BindShortcuts")) {
        bound_ = args.value(2);  // sent back as given: every binding accepted
        return bus.send(message.createReply(
            QVariantList{0u, QVariantMap{{QStringLiteral("shortcuts"), bound_}}}));
      }
      if (member == QStringLiteral("ListShortcuts"))
        return bus.send(message.createReply(
            QVariantList{0u, QVariantMap{{QStringLiteral("shortcuts"), bound_}}}));
    }
    return false;
  }

 private:
  bool properties(const QDBusMessage& message, QDBusConnection& bus) {
    const QString iface = message.arguments().value(0).toString();
    QVariantMap all;
    if (iface == kScreenCast && !screencast_.isEmpty())
      all = {{QStringLiteral("AvailableSourceTypes"), 3u},
             {QStringLiteral("AvailableCursorModes"), 3u},
             {QStringLiteral("version"), 4u}};
    else if (iface == kShortcuts && shortcuts_)
      all = {{QStringLiteral("version"), 1u}};
    if (message.member() == QStringLiteral("GetAll"))
      return bus.send(message.createReply(QVariant::fromValue(all)));
    const QString name = message.arguments().value(1).toString();
    if (!all.contains(name))
      return bus.send(
          message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                   QStringLiteral("no such property")));
    return bus.send(message.createReply(QVariant::fromValue(QDBusVariant(all.value(name)))));
  }

  void record(const QDBusMessage& message) {
    nlohmann::json args = nlohmann::json::array();
    for (const QVariant& v : message.arguments()) args.push_back(to_json(v));
    std::ofstream(record_, std::ios::app)
        << nlohmann::json{{"interface", message.interface().toStdString()},
                          {"method", message.member().toStdString()},
                          {"args", args}}
               .dump()
        << "\n";
  }

  const std::string record_;
  const QString screencast_;
  const bool shortcuts_;
  QString last_session_;
  QVariant bound_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string name, record;
  QString screencast;
  bool shortcuts = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--name" && i + 1 < argc)
      name = argv[++i];
    else if (a == "--record" && i + 1 < argc)
      record = argv[++i];
    else if (a == "--screencast" && i + 1 < argc)
      screencast = QString::fromLatin1(argv[++i]);
    else if (a == "--shortcuts")
      shortcuts = true;
    else {
      std::fprintf(stderr,
                   "usage: fake_portal --name BUSNAME --record FILE [--screencast cancel|fail] "
                   "[--shortcuts]\n");
      return 2;
    }
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  FakePortal portal(record, screencast, shortcuts);
  if (!bus.registerVirtualObject(kPath, &portal, QDBusConnection::SubPath) ||
      !bus.registerService(QString::fromStdString(name))) {
    std::fprintf(stderr, "fake_portal: cannot serve %s\n", name.c_str());
    return 1;
  }
  return app.exec();
}
