// A desktop notification server for tests: owns org.freedesktop.Notifications
// (and with --file-manager also org.freedesktop.FileManager1) on the session
// bus and records every Notify and ShowItems call as one JSON line.
//
//   notify_server --record FILE [--file-manager]
//
// Prints "ready" on standard output once the names are owned. Reads commands
// from standard input, one per line: "click ID [ACTION]" emits
// ActionInvoked(ID, ACTION), "default" when no action is given. Ends at the
// end of its input.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>
#include <nlohmann/json.hpp>

namespace {

class Recorder {
 public:
  explicit Recorder(const std::string& path) : out_(path, std::ios::app) {}
  bool ok() const { return out_.good(); }
  void write(const nlohmann::json& record) {
    out_ << record.dump() << "\n";
    out_.flush();
  }

 private:
  std::ofstream out_;
};

nlohmann::json to_json(const QStringList& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

}  // namespace

class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit NotificationServer(Recorder& recorder) : recorder_(recorder) {}
  void click(uint id, const QString& action) { Q_EMIT ActionInvoked(id, action); }

 public Q_SLOTS:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expire_timeout) {
    Q_UNUSED(expire_timeout);
    const uint id = replaces_id != 0 ? replaces_id : ++last_id_;
    recorder_.write(
        {{"call", "Notify"},
         {"app_name", app_name.toStdString()},
         {"app_icon", app_icon.toStdString()},
         {"desktop_entry", hints.value(QStringLiteral("desktop-entry")).toString().toStdString()},
         {"image_path", hints.value(QStringLiteral("image-path")).toString().toStdString()},
         {"replaces_id", replaces_id},
         {"summary", summary.toStdString()},
         {"body", body.toStdString()},
         {"actions", to_json(actions)},
         {"id", id}});
    return id;
  }
  QStringList GetCapabilities() {
    return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};
  }
  QString GetServerInformation(QString& vendor, QString& version, QString& spec_version) {
    vendor = QStringLiteral("zentrel tests");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("notify_server");
  }
  void CloseNotification(uint id) { Q_EMIT NotificationClosed(id, 3); }

 Q_SIGNALS:
  void ActionInvoked(uint id, const QString& action_key);
  void NotificationClosed(uint id, uint reason);

 private:
  Recorder& recorder_;
  uint last_id_ = 0;
};

class FileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  explicit FileManager(Recorder& recorder) : recorder_(recorder) {}

 public Q_SLOTS:
  void ShowItems(const QStringList& uris, const QString& startup_id) {
    recorder_.write(
        {{"call", "ShowItems"}, {"uris", to_json(uris)}, {"startup_id", startup_id.toStdString()}});
  }
  void ShowFolders(const QStringList& uris, const QString& startup_id) {
    recorder_.write({{"call", "ShowFolders"},
                     {"uris", to_json(uris)},
                     {"startup_id", startup_id.toStdString()}});
  }

 private:
  Recorder& recorder_;
};

namespace {

bool own(QDBusConnection& bus, const QString& path, QObject* object, const QString& service) {
  if (!bus.registerObject(path, object,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
      !bus.registerService(service)) {
    std::fprintf(stderr, "notify_server: cannot own %s: %s\n", qPrintable(service),
                 qPrintable(bus.lastError().message()));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string record_path;
  bool file_manager = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--record" && i + 1 < argc)
      record_path = argv[++i];
    else if (arg == "--file-manager")
      file_manager = true;
  }
  if (record_path.empty()) {
    std::fprintf(stderr, "usage: notify_server --record FILE [--file-manager]\n");
    return 2;
  }
  Recorder recorder(record_path);
  if (!recorder.ok()) {
    std::fprintf(stderr, "notify_server: cannot open %s\n", record_path.c_str());
    return 1;
  }

  QDBusConnection bus = QDBusConnection::sessionBus();
  NotificationServer server(recorder);
  FileManager manager(recorder);
  if (!own(bus, QStringLiteral("/org/freedesktop/Notifications"), &server,
           QStringLiteral("org.freedesktop.Notifications")))
    return 1;
  if (file_manager && !own(bus, QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                           QStringLiteral("org.freedesktop.FileManager1")))
    return 1;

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
      if (line.rfind("click ", 0) == 0) {
        char* end = nullptr;
        const auto id = static_cast<uint>(std::strtoul(line.c_str() + 6, &end, 10));
        const std::string action = (end && *end == ' ') ? std::string(end + 1) : "default";
        server.click(id, QString::fromStdString(action));
      }
    }
  });

  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}

#include "notify_server.moc"
