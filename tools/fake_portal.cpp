// Portal backends the wlroots desktop lacks, for tests: registered with the
// real xdg-desktop-portal through a .portal file, they answer as a desktop's
// backend would.
//
//   fake_portal --name BUSNAME --record FILE [--screencast window|cancel|fail] [--shortcuts]
//
// --screencast: org.freedesktop.impl.portal.ScreenCast offering windows and
//   monitors. "window": the user picks one application window in the dialog;
//   Start answers 0 with one window stream, a real PipeWire node served by a
//   child pipewire_window_source (640x360 BGRx at 30 fps) while the session
//   lasts, and restore data for the choice. A SelectSources carrying that
//   restore data brings the same window back without the dialog; every
//   dialog shown is recorded as a call of method "Dialog".
//   app.zentrel.FakePortal.CloseWindow() closes the window: its node goes
//   away, and a choice kept for it brings up the dialog again. "cancel": Start
//   answers 1 (the user cancelled the dialog); "fail": 2 (the backend
//   refused, as for a kept choice it no longer honours).
// --shortcuts: org.freedesktop.impl.portal.GlobalShortcuts accepting every
//   binding. app.zentrel.FakePortal.Activate(s id) on its object emits
//   Activated then Deactivated for the last session, as a key press would.
// Every call is recorded as one JSON line {"method", "args"} in FILE.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.impl.portal.ScreenCast");
const QString kShortcuts = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kControl = QStringLiteral("app.zentrel.FakePortal");

// The shared window: its picture's size and what the restore data names.
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 360;
constexpr int kWindowRate = 30;
constexpr uint kSourceWindow = 2;
constexpr uint kPersistUntilRevoked = 2;
const QString kVendor = QStringLiteral("zentrelfake");
constexpr uint kRestoreVersion = 1;

}  // namespace

// One stream of Start's answer, (ua{sv}).
struct CastStream {
  uint node = 0;
  QVariantMap properties;
};
// A size, (ii).
struct CastSize {
  int width = 0;
  int height = 0;
};
// What a backend keeps of a choice, (suv): who, which format, what.
struct RestoreData {
  QString vendor;
  uint version = 0;
  QDBusVariant data;
};
Q_DECLARE_METATYPE(CastStream)
Q_DECLARE_METATYPE(CastSize)
Q_DECLARE_METATYPE(RestoreData)

QDBusArgument& operator<<(QDBusArgument& a, const CastStream& s) {
  a.beginStructure();
  a << s.node << s.properties;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, CastStream& s) {
  a.beginStructure();
  a >> s.node >> s.properties;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const CastSize& s) {
  a.beginStructure();
  a << s.width << s.height;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, CastSize& s) {
  a.beginStructure();
  a >> s.width >> s.height;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const RestoreData& r) {
  a.beginStructure();
  a << r.vendor << r.version << r.data;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, RestoreData& r) {
  a.beginStructure();
  a >> r.vendor >> r.version >> r.data;
  a.endStructure();
  return a;
}

namespace {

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
    if (iface == kControl && member == QStringLiteral("CloseWindow")) {
      casts_.clear();
      ++window_;
      return bus.send(message.createReply());
    }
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
    if (member == QStringLiteral("Close")) {
      casts_.erase(message.path());  // its window's node goes with it
      return bus.send(message.createReply());
    }
    if (iface == kScreenCast && screencast_ == QStringLiteral("window"))
      return window_cast(message, bus);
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
      if (member == QStringLiteral("ListShortcuts")) {
        QVariantMap listed;  // none before the first binding
        if (bound_.isValid()) listed[QStringLiteral("shortcuts")] = bound_;
        return bus.send(message.createReply(QVariantList{0u, listed}));
      }
    }
    return false;
  }

 private:
  // A session's shared window: restored without the dialog or not, and the
  // node's producer once started.
  struct Cast {
    bool restoring = false;
    std::unique_ptr<QProcess> window;
  };

  bool window_cast(const QDBusMessage& message, QDBusConnection& bus) {
    const QVariantList args = message.arguments();
    const QString session = args.value(1).value<QDBusObjectPath>().path();
    const QString member = message.member();
    if (member == QStringLiteral("SelectSources")) {
      const QVariantMap options = qdbus_cast<QVariantMap>(args.value(3));
      const QVariant kept = options.value(QStringLiteral("restore_data"));
      RestoreData restore;
      if (kept.canConvert<QDBusArgument>()) kept.value<QDBusArgument>() >> restore;
      casts_[session].restoring = restore.vendor == kVendor && restore.version == kRestoreVersion &&
                                  restore.data.variant().toString() == window_key();
    }
    if (member != QStringLiteral("Start"))
      return bus.send(message.createReply(QVariantList{0u, QVariantMap{}}));

    Cast& cast = casts_[session];
    if (!cast.restoring) record_dialog();
    const std::optional<uint> node = start_window(cast);
    if (!node) return bus.send(message.createReply(QVariantList{2u, QVariantMap{}}));
    const QVariantMap properties{
        {QStringLiteral("source_type"), kSourceWindow},
        {QStringLiteral("size"), QVariant::fromValue(CastSize{kWindowWidth, kWindowHeight})},
        {QStringLiteral("id"), window_key()}};
    const QVariantMap results{
        {QStringLiteral("streams"),
         QVariant::fromValue(QList<CastStream>{CastStream{*node, properties}})},
        {QStringLiteral("persist_mode"), kPersistUntilRevoked},
        {QStringLiteral("restore_data"),
         QVariant::fromValue(RestoreData{kVendor, kRestoreVersion, QDBusVariant(window_key())})}};
    return bus.send(message.createReply(QVariantList{0u, results}));
  }

  // Starts the window's producer and reads the node it announces.
  std::optional<uint> start_window(Cast& cast) {
    cast.window = std::make_unique<QProcess>();
    cast.window->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    cast.window->start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/pipewire_window_source"),
        {QStringLiteral("--width"), QString::number(kWindowWidth), QStringLiteral("--height"),
         QString::number(kWindowHeight), QStringLiteral("--rate"), QString::number(kWindowRate)});
    QDeadlineTimer deadline(10'000);
    while (!cast.window->canReadLine() && !deadline.hasExpired())
      if (!cast.window->waitForReadyRead(int(deadline.remainingTime()))) break;
    const QString line = QString::fromLatin1(cast.window->readLine()).trimmed();
    bool ok = false;
    const uint node = line.startsWith(QStringLiteral("node ")) ? line.mid(5).toUInt(&ok) : 0;
    if (!ok) {
      std::fprintf(stderr, "fake_portal: the window source announced no node\n");
      cast.window.reset();
      return std::nullopt;
    }
    return node;
  }

  // What names the window in restore data: a window closed and opened
  // again is another window.
  QString window_key() const { return QStringLiteral("window:sober-%1").arg(window_); }

  void record_dialog() {
    std::ofstream(record_, std::ios::app)
        << nlohmann::json{{"interface", kScreenCast.toStdString()},
                          {"method", "Dialog"},
                          {"args", nlohmann::json::array()}}
               .dump()
        << "\n";
  }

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
  std::map<QString, Cast> casts_;  // by session handle
  int window_ = 1;                 // counts the windows opened
};

}  // namespace

int main(int argc, char** argv) {
  // A backend of the session that started it: it ends with that session.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<CastStream>();
  qDBusRegisterMetaType<QList<CastStream>>();
  qDBusRegisterMetaType<CastSize>();
  qDBusRegisterMetaType<RestoreData>();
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
      std::fprintf(
          stderr,
          "usage: fake_portal --name BUSNAME --record FILE [--screencast window|cancel|fail] "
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
