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

// The exported object: made when the name is claimed (Show answers from
// then on) or when clip requests are first served; the clip handlers come
// with the latter.
class ClipBusObject : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "app.zentrel.Zentrel")

 public:
  void set_clip_handlers(ClipRequestHandler handler, SaveClipHandler save) {
    handler_ = std::move(handler);
    save_ = std::move(save);
  }
  void set_show_handler(ShowHandler show) { show_ = std::move(show); }

 public slots:
  void Clip(uint seconds, const QDBusMessage& message) {  // NOLINT: the D-Bus method's name
    Result<void> answer = handler_ ? handler_(seconds) : fail(kStarting);
    if (answer) return;  // Qt sends the empty reply
    message.setDelayedReply(true);
    QDBusConnection::sessionBus().send(
        message.createErrorReply(QStringLiteral("app.zentrel.Zentrel.Error.Refused"),
                                 QString::fromStdString(answer.error().message())));
  }

  QString SaveClip(const QString& length, const QDBusMessage& message) {  // NOLINT: D-Bus name
    message.setDelayedReply(true);
    auto answer = [message](Result<std::string> saved) {
      QDBusConnection::sessionBus().send(
          saved ? message.createReply(QString::fromStdString(*saved))
                : message.createErrorReply(QStringLiteral("app.zentrel.Zentrel.Error.NotSaved"),
                                           QString::fromStdString(saved.error().message())));
    };
    if (save_)
      save_(length.toStdString(), std::move(answer));
    else
      answer(fail(kStarting));
    return {};
  }

  void Show() {  // NOLINT: the D-Bus method's name
    if (show_) show_();
  }

 private:
  static constexpr const char* kStarting = "Zentrel is still starting; try again in a moment";
  ClipRequestHandler handler_;
  SaveClipHandler save_;
  ShowHandler show_;
};

namespace {

// The one exported object, made and registered on first need (main thread);
// null when the bus refused it.
ClipBusObject* exported_object(QDBusConnection& bus) {
  static ClipBusObject* object = nullptr;  // lives for the process
  if (object) return object;
  auto* made = new ClipBusObject;
  if (!bus.registerObject(QString::fromLatin1(kClipObjectPath), made,
                          QDBusConnection::ExportAllSlots)) {
    delete made;
    return nullptr;
  }
  object = made;
  return object;
}

Result<void> take_name(QDBusConnection& bus) {
  auto reply = bus.interface()->registerService(QString::fromLatin1(kClipBusName),
                                                QDBusConnectionInterface::DontQueueService,
                                                QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid())
    return fail("asking for " + std::string(kClipBusName) + ": " +
                reply.error().message().toStdString());
  if (reply.value() != QDBusConnectionInterface::ServiceRegistered)
    return fail(std::string(kClipBusName) + " is taken on the session bus");
  return {};
}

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

NameClaim claim_bus_name(ShowHandler show) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return {.state = NameClaim::kNoBus, .detail = bus.lastError().message().toStdString()};
  // The object first: a second launch that finds the name owned can always
  // ask it to show itself.
  ClipBusObject* object = exported_object(bus);
  if (object) object->set_show_handler(std::move(show));
  auto reply = bus.interface()->registerService(QString::fromLatin1(kClipBusName),
                                                QDBusConnectionInterface::DontQueueService,
                                                QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid())
    return {.state = NameClaim::kNoBus, .detail = reply.error().message().toStdString()};
  if (reply.value() == QDBusConnectionInterface::ServiceRegistered)
    return {.state = NameClaim::kOwned};
  NameClaim taken{.state = NameClaim::kTaken};
  auto pid = bus.interface()->servicePid(QString::fromLatin1(kClipBusName));
  if (pid.isValid()) taken.owner_pid = static_cast<int64_t>(pid.value());
  return taken;
}

Result<void> serve_clip_requests(ClipRequestHandler handler, SaveClipHandler save) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("no session bus: " + bus.lastError().message().toStdString());
  ClipBusObject* object = exported_object(bus);
  if (!object) return fail("could not export " + std::string(kClipObjectPath));
  object->set_clip_handlers(std::move(handler), std::move(save));
  // Held already since the start, as a rule; asking again is harmless.
  return take_name(bus);
}

namespace {

// Calls `method` of the running copy with `argument` and waits up to
// `timeout_ms` for its reply; the reply, or why there is none.
Result<QDBusMessage> call_running_copy(const QString& method,
                                       const std::optional<QVariant>& argument, int timeout_ms) {
  ensure_core_application();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return fail("no session bus (is DBUS_SESSION_BUS_ADDRESS set?): " +
                bus.lastError().message().toStdString());
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kClipBusName),
                                                     QString::fromLatin1(kClipObjectPath),
                                                     QString::fromLatin1(kClipInterface), method);
  if (argument) call << *argument;
  QDBusMessage reply = bus.call(call, QDBus::Block, timeout_ms);
  if (reply.type() == QDBusMessage::ReplyMessage) return reply;
  if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
      reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
    return fail("Zentrel is not running");
  if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply"))
    return fail(Error("no answer from Zentrel within " + std::to_string(timeout_ms / 1000) + " s",
                      ErrorKind::kTimedOut));
  if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod") ||
      reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"))
    return fail("the running Zentrel does not answer " + method.toStdString());
  return fail(reply.errorMessage().toStdString());
}

}  // namespace

Result<void> send_clip_request(uint32_t seconds) {
  auto reply =
      call_running_copy(QStringLiteral("Clip"), QVariant::fromValue(uint{seconds}), kCallTimeoutMs);
  if (!reply) return fail(reply.error());
  return {};
}

ShowAnswer ask_running_copy_to_show(int timeout_ms) {
  auto reply = call_running_copy(QStringLiteral("Show"), std::nullopt, timeout_ms);
  if (reply) return ShowAnswer::kShown;
  if (reply.error().is(ErrorKind::kTimedOut)) return ShowAnswer::kNoAnswer;
  return ShowAnswer::kNotShown;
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
