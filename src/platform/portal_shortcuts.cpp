#include "platform/portal_shortcuts.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QVariantMap>

namespace zentrel::platform {

// One entry of a(sa{sv}): an id and its properties.
struct ShortcutEntry {
  QString id;
  QVariantMap properties;
};

}  // namespace zentrel::platform

Q_DECLARE_METATYPE(zentrel::platform::ShortcutEntry)

namespace zentrel::platform {

QDBusArgument& operator<<(QDBusArgument& arg, const ShortcutEntry& entry) {
  arg.beginStructure();
  arg << entry.id << entry.properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, ShortcutEntry& entry) {
  arg.beginStructure();
  arg >> entry.id >> entry.properties;
  arg.endStructure();
  return arg;
}

// The shortcuts a Response carries (its "shortcuts", a(sa{sv})).
QList<ShortcutEntry> answered_shortcuts(const QVariantMap& results) {
  QList<ShortcutEntry> out;
  const QVariant value = results.value(QStringLiteral("shortcuts"));
  if (!value.canConvert<QDBusArgument>()) return out;
  value.value<QDBusArgument>() >> out;
  return out;
}

// "clip-short = F10 (Save a short clip)" for each, by id (desktops list them
// in any order), or nothing.
std::string describe(QList<ShortcutEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ShortcutEntry& a, const ShortcutEntry& b) { return a.id < b.id; });
  std::string text;
  for (const auto& entry : entries) {
    if (!text.empty()) text += ", ";
    const QString trigger = entry.properties.value(QStringLiteral("trigger_description")).toString();
    text += entry.id.toStdString() + " = " +
            (trigger.isEmpty() ? std::string("no key") : trigger.toStdString()) + " (" +
            entry.properties.value(QStringLiteral("description")).toString().toStdString() + ")";
  }
  return text;
}

// Walks CreateSession (the shortcuts offered there: some desktops register
// them only from it) → ListShortcuts (what the desktop really bound) →
// BindShortcuts only when nothing is bound (a desktop may show its shortcut
// settings for it), then forwards Activated signals. The session's token is
// fixed, so the desktop keeps one set of Zentrel's shortcuts, and the keys
// the user gave them, across runs. Lives on the main thread for the run.
class ShortcutsSession : public QObject {
  Q_OBJECT

 public:
  ShortcutsSession(std::vector<PortalShortcut> shortcuts,
                   std::function<void(const std::string&)> on_activated)
      : shortcuts_(std::move(shortcuts)), on_activated_(std::move(on_activated)) {}

  void begin() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.connect(kPortal, kPortalPath, kInterface, QStringLiteral("Activated"), this,
                     SLOT(Activated(QDBusMessage))))
      spdlog::warn("portal shortcuts: cannot listen for activations: {}",
                   bus.lastError().message().toStdString());
    request(QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), kSessionToken},
             {QStringLiteral("shortcuts"), QVariant::fromValue(entries())}});
  }

 public slots:
  void Response(uint response, const QVariantMap& results) {
    unsubscribe();
    if (response != 0) {
      spdlog::warn("portal shortcuts: {} answered {} — no shortcut is bound; use the tray menu "
                   "or bind \"zentrel --clip short\" in the desktop's shortcut settings",
                   step_name(), response);
      return;
    }
    switch (step_) {
      case Step::kCreate:
        session_ = results.value(QStringLiteral("session_handle")).toString();
        step_ = Step::kList;
        request(QStringLiteral("ListShortcuts"), {QVariant::fromValue(QDBusObjectPath(session_))},
                {});
        return;
      case Step::kList:
        if (report_bound(answered_shortcuts(results))) return;
        bind("the desktop bound none of the shortcuts offered with the session");
        return;
      case Step::kBind:
        if (!report_bound(answered_shortcuts(results)))
          spdlog::warn("portal shortcuts: none are bound — bind \"zentrel --clip short\" in the "
                       "desktop's shortcut settings, or set the keys there for Zentrel");
        return;
    }
  }

  // Activated(o session_handle, s shortcut_id, t timestamp, a{sv} options).
  void Activated(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2 || args[0].value<QDBusObjectPath>().path() != session_) return;
    const std::string id = args[1].toString().toStdString();
    spdlog::info("portal shortcut activated: {}", id);
    on_activated_(id);
  }

 private:
  enum class Step { kCreate, kList, kBind };
  inline static const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
  inline static const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
  inline static const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
  // The desktop names its set of the program's shortcuts after it.
  inline static const QString kSessionToken = QStringLiteral("zentrel");

  const char* step_name() const {
    switch (step_) {
      case Step::kCreate:
        return "CreateSession";
      case Step::kList:
        return "ListShortcuts";
      case Step::kBind:
        return "BindShortcuts";
    }
    return "";
  }

  QList<ShortcutEntry> entries() const {
    QList<ShortcutEntry> out;
    for (const auto& s : shortcuts_)
      out.append(ShortcutEntry{
          QString::fromStdString(s.id),
          {{QStringLiteral("description"), QString::fromStdString(s.description)},
           {QStringLiteral("preferred_trigger"), QString::fromStdString(s.preferred_trigger)}}});
    return out;
  }

  // Logs what is bound; false when nothing is.
  bool report_bound(const QList<ShortcutEntry>& bound) {
    if (bound.isEmpty()) return false;
    spdlog::info("portal shortcuts: bound: {}", describe(bound));
    return true;
  }

  // Once per run, and only when nothing is bound: some desktops open their
  // shortcut settings for it.
  void bind(const std::string& why) {
    if (step_ == Step::kBind) return;
    step_ = Step::kBind;
    spdlog::info("portal shortcuts: {}; asking it to bind them once (it may show its shortcut "
                 "settings)",
                 why);
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(entries()),
             QString()},
            {});
  }

  QString token() { return QStringLiteral("zentrelkeys%1_%2").arg(::getpid()).arg(counter_++); }

  // Subscribes to the Request's answer first (its path is known from the
  // token), then calls without waiting.
  void request(const QString& method, QList<QVariant> args, QVariantMap options) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString handle = token();
    options[QStringLiteral("handle_token")] = handle;
    QString sender = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    request_path_ =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, handle);
    bus.connect(kPortal, request_path_, QStringLiteral("org.freedesktop.portal.Request"),
                QStringLiteral("Response"), this, SLOT(Response(uint, QVariantMap)));
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kInterface, method);
    args.append(options);
    call.setArguments(args);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method](QDBusPendingCallWatcher* w) {
              w->deleteLater();
              if (!w->isError()) return;
              unsubscribe();
              spdlog::warn("portal shortcuts: {} failed: {}", method.toStdString(),
                           w->error().message().toStdString());
              // A portal without ListShortcuts: binding is the only way to know.
              if (step_ == Step::kList) bind("the portal cannot list the shortcuts");
            });
  }

  void unsubscribe() {
    QDBusConnection::sessionBus().disconnect(
        kPortal, request_path_, QStringLiteral("org.freedesktop.portal.Request"),
        QStringLiteral("Response"), this, SLOT(Response(uint, QVariantMap)));
  }

  const std::vector<PortalShortcut> shortcuts_;
  const std::function<void(const std::string&)> on_activated_;
  Step step_ = Step::kCreate;
  QString session_;
  QString request_path_;
  unsigned counter_ = 0;
};

std::string portal_trigger(KeyCombo key) {
  std::string text;
  if (key.has(KeyCombo::kCtrl)) text += "CTRL+";
  if (key.has(KeyCombo::kAlt)) text += "ALT+";
  if (key.has(KeyCombo::kShift)) text += "SHIFT+";
  if (key.has(KeyCombo::kSuper)) text += "LOGO+";
  // Letters by their unshifted symbol names ("k", not "K", which is Shift's).
  const std::string name = key_name(key);
  return text + (key.is_function_key() ? name : ascii::to_lower(name));
}

Result<void> bind_portal_shortcuts(std::vector<PortalShortcut> shortcuts,
                                   std::function<void(const std::string& id)> on_activated) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("no session bus");
  QDBusMessage get = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"),
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.portal.GlobalShortcuts") << QStringLiteral("version");
  QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage)
    return fail("the desktop portal offers no global shortcuts: " +
                reply.errorMessage().toStdString());
  qDBusRegisterMetaType<ShortcutEntry>();
  qDBusRegisterMetaType<QList<ShortcutEntry>>();
  auto* session =
      new ShortcutsSession(std::move(shortcuts), std::move(on_activated));  // for the run
  session->begin();
  return {};
}

}  // namespace zentrel::platform

#include "portal_shortcuts.moc"
