#include "platform/notification_bus.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "base/thread_annotations.h"
#include "platform/main_thread.h"

namespace zentrel::platform {
namespace notifications_detail {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kObjectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");
// A server that has not answered by then is treated as gone.
constexpr int kCallTimeoutMs = 5000;

// What posting (any thread) and click delivery (main thread) share.
struct Shared {
  std::mutex mu;
  // Servers with this capability read the body as markup, so our texts
  // (folder names can hold "&" or "<") must be escaped for them.
  bool body_markup GUARDED_BY(mu) = false;
  // Server-assigned ids of our banners and back. Entries stay for the life
  // of the process, one per banner.
  std::unordered_map<uint32_t, std::string> identifier_by_id GUARDED_BY(mu);
  std::unordered_map<std::string, uint32_t> id_by_identifier GUARDED_BY(mu);
  Notifications::ClickHandler on_click GUARDED_BY(mu);
};

// Receives ActionInvoked on the main thread. Connected with the service's
// well-known name, so only the current server's signals arrive here.
class ActionListener : public QObject {
  Q_OBJECT

 public:
  explicit ActionListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 public Q_SLOTS:
  void on_action_invoked(uint id, const QString& action_key) {
    if (action_key != kDefaultAction) return;
    std::string identifier;
    Notifications::ClickHandler handler;
    {
      std::lock_guard lock(shared_->mu);
      auto it = shared_->identifier_by_id.find(id);
      // The signal is broadcast: other programs' banners are not ours.
      if (it == shared_->identifier_by_id.end()) return;
      identifier = it->second;
      handler = shared_->on_click;
    }
    if (handler) handler(identifier);
  }

 private:
  const std::shared_ptr<Shared> shared_;
};

}  // namespace notifications_detail

namespace {

using namespace notifications_detail;

QString error_text(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ErrorMessage) return reply.errorMessage();
  return QStringLiteral("unexpected reply from the notification server");
}

QString escape_markup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'&')
      out += QStringLiteral("&amp;");
    else if (c == u'<')
      out += QStringLiteral("&lt;");
    else if (c == u'>')
      out += QStringLiteral("&gt;");
    else
      out += c;
  }
  return out;
}

QString body_text(const BannerContent& banner, bool markup) {
  std::string text = banner.body;
  if (banner.subtitle && !banner.subtitle->empty())
    text = banner.body.empty() ? *banner.subtitle : *banner.subtitle + "\n" + banner.body;
  QString body = QString::fromStdString(text);
  return markup ? escape_markup(body) : body;
}

// One blocking call to the notification server.
QDBusMessage call_server(QDBusConnection& bus, const QString& method,
                         const QVariantList& arguments = {}) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kObjectPath, kInterface, method);
  call.setArguments(arguments);
  return bus.call(call, QDBus::Block, kCallTimeoutMs);
}

void ask_server(const std::shared_ptr<Shared>& shared,
                const Notifications::AuthorizationHandler& done) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    done(false, "no session bus: " + bus.lastError().message().toStdString());
    return;
  }
  QDBusMessage reply = call_server(bus, QStringLiteral("GetCapabilities"));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    done(false, error_text(reply).toStdString());
    return;
  }
  const QStringList capabilities = reply.arguments().value(0).toStringList();
  {
    std::lock_guard lock(shared->mu);
    shared->body_markup = capabilities.contains(QStringLiteral("body-markup"));
  }
  done(true, std::nullopt);
}

class DbusNotifications final : public Notifications {
 public:
  void request_authorization(AuthorizationHandler done) override {
    ensure_application();
    try {
      std::thread([shared = shared_, done] { ask_server(shared, done); }).detach();
    } catch (const std::system_error&) {
      ask_server(shared_, done);  // no thread to spare: answer on this one
    }
  }

  void set_click_handler(ClickHandler on_click) override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->on_click = std::move(on_click);
    }
    if (is_main_thread()) {
      ensure_application();
      listen_for_clicks(shared_);
    } else {
      post_to_main([shared = shared_] { listen_for_clicks(shared); });
    }
  }

  Result<void> post(const BannerContent& banner) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
      return fail("no session bus: " + bus.lastError().message().toStdString());
    uint32_t replaces_id = 0;
    bool markup = false;
    {
      std::lock_guard lock(shared_->mu);
      if (auto it = shared_->id_by_identifier.find(banner.identifier);
          it != shared_->id_by_identifier.end())
        replaces_id = it->second;
      markup = shared_->body_markup;
    }
    const QVariantList arguments = {
        QStringLiteral("Zentrel"),
        QVariant::fromValue<uint>(replaces_id),
        QString(),  // no icon
        QString::fromStdString(banner.title),
        body_text(banner, markup),
        QStringList{kDefaultAction, QStringLiteral("Open")},
        QVariantMap(),
        QVariant::fromValue<int>(-1),  // the server's own time-out
    };
    QDBusMessage reply = call_server(bus, QStringLiteral("Notify"), arguments);
    if (reply.type() != QDBusMessage::ReplyMessage) return fail(error_text(reply).toStdString());
    const uint32_t id = reply.arguments().value(0).toUInt();
    std::lock_guard lock(shared_->mu);
    if (replaces_id != 0) shared_->identifier_by_id.erase(replaces_id);
    shared_->identifier_by_id[id] = banner.identifier;
    shared_->id_by_identifier[banner.identifier] = id;
    return {};
  }

 private:
  // Main thread: the listener must live where the event loop delivers.
  static void listen_for_clicks(const std::shared_ptr<Shared>& shared) {
    static ActionListener* listener = nullptr;  // one per process, never destroyed
    if (listener) return;
    listener = new ActionListener(shared);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.connect(kService, kObjectPath, kInterface, QStringLiteral("ActionInvoked"), listener,
                     SLOT(on_action_invoked(uint, QString))))
      spdlog::debug("notifications: not watching banner clicks: {}",
                    bus.lastError().message().toStdString());
  }

  // One state per process: the click listener is one per process too.
  static std::shared_ptr<Shared> process_state() {
    static const auto state = std::make_shared<Shared>();
    return state;
  }

  const std::shared_ptr<Shared> shared_ = process_state();
};

}  // namespace

Seam<Notifications>& notifications_seam() {
  static Seam<Notifications> seam([] { return std::make_shared<DbusNotifications>(); });
  return seam;
}

}  // namespace zentrel::platform

#include "notification_bus.moc"
