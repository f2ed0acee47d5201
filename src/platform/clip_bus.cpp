#include "platform/clip_bus.h"

#include <memory>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>

namespace zentrel::platform {

// The exported object; its one slot is the Clip method.
class ClipBusObject : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "app.zentrel.Zentrel")

 public:
  ClipBusObject(ClipRequestHandler handler, SaveClipHandler save)
      : handler_(std::move(handler)), save_(std::move(save)) {}

 public slots:
  void Clip(uint seconds, const QDBusMessage& message) {  // NOLINT: the D-Bus method's name
    Result<void> answer = handler_(seconds);
    if (answer) return;  // Qt sends the empty reply
    message.setDelayedReply(true);
    QDBusConnection::sessionBus().send(
        message.createErrorReply(QStringLiteral("app.zentrel.Zentrel.Error.Refused"),
                                 QString::fromStdString(answer.error().message())));
  }

  QString SaveClip(const QString& length, const QDBusMessage& message) {  // NOLINT: D-Bus name
    message.setDelayedReply(true);
    save_(length.toStdString(), [message](Result<std::string> saved) {
      QDBusConnection::sessionBus().send(
          saved ? message.createReply(QString::fromStdString(*saved))
                : message.createErrorReply(QStringLiteral("app.zentrel.Zentrel.Error.NotSaved"),
                                           QString::fromStdString(saved.error().message())));
    });
    return {};
  }

 private:
  const ClipRequestHandler handler_;
  const SaveClipHandler save_;
};

namespace {

// The command line has no application object of its own; a blocking call
// needs one for the bus connection's thread.
void ensure_core_application() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "zentrel";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);  // lives for the process
}

constexpr int kCallTimeoutMs = 5000;

}  // namespace

Result<void> serve_clip_requests(ClipRequestHandler handler, SaveClipHandler save) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("no session bus: " + bus.lastError().message().toStdString());
  auto* object = new ClipBusObject(std::move(handler), std::move(save));  // lives for the process
  if (!bus.registerObject(QString::fromLatin1(kClipObjectPath), object,
                          QDBusConnection::ExportAllSlots))
    return fail("could not export " + std::string(kClipObjectPath));
  auto reply = bus.interface()->registerService(QString::fromLatin1(kClipBusName),
                                                QDBusConnectionInterface::DontQueueService,
                                                QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered)
    return fail(std::string(kClipBusName) + " is taken on the session bus");
  return {};
}

namespace {

// Calls `method` of the running copy with `argument` and waits up to
// `timeout_ms` for its reply; the reply, or why there is none.
Result<QDBusMessage> call_running_copy(const QString& method, const QVariant& argument,
                                       int timeout_ms) {
  ensure_core_application();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return fail("no session bus (is DBUS_SESSION_BUS_ADDRESS set?): " +
                bus.lastError().message().toStdString());
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kClipBusName),
                                                     QString::fromLatin1(kClipObjectPath),
                                                     QString::fromLatin1(kClipInterface), method);
  call << argument;
  QDBusMessage reply = bus.call(call, QDBus::Block, timeout_ms);
  if (reply.type() == QDBusMessage::ReplyMessage) return reply;
  if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
      reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
    return fail("Zentrel is not running");
  if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply"))
    return fail("no answer from Zentrel within " + std::to_string(timeout_ms / 1000) + " s");
  return fail(reply.errorMessage().toStdString());
}

}  // namespace

Result<void> send_clip_request(uint32_t seconds) {
  auto reply = call_running_copy(QStringLiteral("Clip"), QVariant::fromValue(uint{seconds}),
                                 kCallTimeoutMs);
  if (!reply) return fail(reply.error());
  return {};
}

Result<std::string> send_save_clip(const std::string& length, int timeout_ms) {
  auto reply = call_running_copy(QStringLiteral("SaveClip"),
                                 QVariant(QString::fromStdString(length)), timeout_ms);
  if (!reply) return fail(reply.error());
  if (reply->arguments().isEmpty()) return fail("Zentrel answered without the clip's path");
  return reply->arguments().front().toString().toStdString();
}

}  // namespace zentrel::platform

#include "clip_bus.moc"
