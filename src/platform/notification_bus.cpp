#include "platform/notification_bus.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "base/mutex.h"
#include "base/recent_map.h"
#include "base/threads.h"
#include "platform/app_id.h"
#include "platform/main_thread.h"
#include "platform/opener.h"

namespace zentrel::platform {
namespace notifications_detail {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kObjectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A server that has not answered by then is treated as gone.
constexpr int kCallTimeoutMs = 5000;
// Without a server, asked again this often (besides when one takes the name).
constexpr int kAskAgainMs = 30'000;
// Banners waiting for a server that does not answer.
constexpr size_t kOutboxCapacity = 32;
// Banners whose clicks we still tell apart from other programs'.
constexpr size_t kRememberedBanners = 100;

struct Outgoing {
  BannerContent banner;
  Notifications::PostHandler done;
};

// What posting (any thread), the poster thread and click delivery (main
// thread) share.
struct Shared {
  Mutex mu;
  CondVar outbox_ready;
  // Banners handed over and not yet sent, oldest first.
  std::deque<Outgoing> outbox GUARDED_BY(mu);
  bool poster_running GUARDED_BY(mu) = false;
  // Servers with this capability read the body as markup, so our texts
  // (folder names can hold "&" or "<") must be escaped for them.
  bool body_markup GUARDED_BY(mu) = false;
  // Server-assigned ids of our newest banners and back, inserted in step
  // so that both hold the same banners.
  RecentMap<uint32_t, std::string> identifier_by_id GUARDED_BY(mu){kRememberedBanners};
  RecentMap<std::string, uint32_t> id_by_identifier GUARDED_BY(mu){kRememberedBanners};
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
    std::string identifier;
    Notifications::ClickHandler handler;
    {
      MutexLock lock(shared_->mu);
      const std::string* known = shared_->identifier_by_id.find(id);
      // The signal is broadcast: other programs' banners are not ours.
      if (!known) return;
      identifier = *known;
      handler = shared_->on_click;
    }
    if (handler) handler(identifier, action_key.toStdString());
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
  QString body = QString::fromStdString(banner.body);
  return markup ? escape_markup(body) : body;
}

QStringList action_list(const BannerContent& banner) {
  QStringList list;
  for (const BannerAction& action : banner.actions)
    list << QString::fromStdString(action.key) << QString::fromStdString(action.label);
  return list;
}

QVariantMap hints_for(const BannerContent& banner, const QString& app_id) {
  QVariantMap hints{{QStringLiteral("desktop-entry"), app_id}};
  // A URI rather than a bare path: the one form every server reads.
  if (banner.image)
    hints.insert(QStringLiteral("image-path"), QString::fromStdString(file_uri(*banner.image)));
  return hints;
}

// One blocking call to the notification server.
QDBusMessage call_server(QDBusConnection& bus, const QString& method,
                         const QVariantList& arguments = {}) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kObjectPath, kInterface, method);
  call.setArguments(arguments);
  return bus.call(call, QDBus::Block, kCallTimeoutMs);
}

// Whether a server answers; remembers how it reads bodies.
Result<void> ask_server(const std::shared_ptr<Shared>& shared, QDBusConnection& bus) {
  QDBusMessage reply = call_server(bus, QStringLiteral("GetCapabilities"));
  if (reply.type() != QDBusMessage::ReplyMessage) return fail(error_text(reply).toStdString());
  const QStringList capabilities = reply.arguments().value(0).toStringList();
  MutexLock lock(shared->mu);
  shared->body_markup = capabilities.contains(QStringLiteral("body-markup"));
  return {};
}

// Main thread. Asks again when a server takes the name, and every
// kAskAgainMs besides (a stopped server keeps its name), until one answers;
// then tells `done` and stops.
void ask_again_later(const std::shared_ptr<Shared>& shared,
                     const Notifications::AuthorizationHandler& done) {
  auto* context = new QObject();  // deleted once a server answered
  auto* watcher = new QDBusServiceWatcher(kService, QDBusConnection::sessionBus(),
                                          QDBusServiceWatcher::WatchForRegistration, context);
  auto* timer = new QTimer(context);
  timer->start(kAskAgainMs);
  // Set while a question is out, and for good once one was answered.
  auto asking = std::make_shared<std::atomic<bool>>(false);
  auto ask = [shared, done, context, asking] {
    if (asking->exchange(true)) return;
    spawn_detached([shared, done, context, asking] {
      QDBusConnection bus = QDBusConnection::sessionBus();
      if (!ask_server(shared, bus)) {
        asking->store(false);
        return;
      }
      post_to_main([context] { delete context; });
      done(true, std::nullopt, false);
    });
  };
  QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, context, ask);
  QObject::connect(timer, &QTimer::timeout, context, ask);
}

// Sends one banner and waits for the server's answer (poster thread).
Result<void> post_now(const std::shared_ptr<Shared>& shared, const BannerContent& banner) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("no session bus: " + bus.lastError().message().toStdString());
  uint32_t replaces_id = 0;
  bool markup = false;
  {
    MutexLock lock(shared->mu);
    if (const uint32_t* id = shared->id_by_identifier.find(banner.identifier)) replaces_id = *id;
    markup = shared->body_markup;
  }
  // The icon by its theme name, and the desktop entry, through which servers
  // find the program's name and their per-program settings.
  const QString app_id = QString::fromUtf8(kAppId.data(), static_cast<qsizetype>(kAppId.size()));
  const QVariantList arguments = {
      QStringLiteral("Zentrel"),
      QVariant::fromValue<uint>(replaces_id),
      app_id,
      QString::fromStdString(banner.summary),
      body_text(banner, markup),
      action_list(banner),
      hints_for(banner, app_id),
      QVariant::fromValue<int>(-1),  // the server's own time-out
  };
  QDBusMessage reply = call_server(bus, QStringLiteral("Notify"), arguments);
  if (reply.type() != QDBusMessage::ReplyMessage) return fail(error_text(reply).toStdString());
  const uint32_t id = reply.arguments().value(0).toUInt();
  MutexLock lock(shared->mu);
  if (replaces_id != 0) shared->identifier_by_id.erase(replaces_id);
  shared->identifier_by_id.insert_or_assign(id, banner.identifier);
  shared->id_by_identifier.insert_or_assign(banner.identifier, id);
  return {};
}

// The poster thread: one banner at a time, in the order handed over, so a
// banner that replaces another goes out after it.
void run_poster(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    Outgoing next;
    {
      MutexLock lock(shared->mu);
      shared->outbox_ready.wait(shared->mu, [&] {
        shared->mu.assert_held();
        return !shared->outbox.empty();
      });
      next = std::move(shared->outbox.front());
      shared->outbox.pop_front();
    }
    auto posted = post_now(shared, next.banner);
    if (next.done) next.done(std::move(posted));
  }
}

class DbusNotifications final : public Notifications {
 public:
  void request_authorization(AuthorizationHandler done) override {
    ensure_application();
    spawn_detached([shared = shared_, done = std::move(done)] {
      QDBusConnection bus = QDBusConnection::sessionBus();
      if (!bus.isConnected()) {
        done(false, "no session bus: " + bus.lastError().message().toStdString(), false);
        return;
      }
      auto answered = ask_server(shared, bus);
      if (answered) {
        done(true, std::nullopt, false);
        return;
      }
      // Started at login, we may be up before the server.
      done(false, answered.error().message(), true);
      post_to_main([shared, done] { ask_again_later(shared, done); });
    });
  }

  void set_click_handler(ClickHandler on_click) override {
    {
      MutexLock lock(shared_->mu);
      shared_->on_click = std::move(on_click);
    }
    if (is_main_thread()) {
      ensure_application();
      listen_for_clicks(shared_);
    } else {
      post_to_main([shared = shared_] { listen_for_clicks(shared); });
    }
  }

  void post(const BannerContent& banner, PostHandler done) override {
    std::optional<Outgoing> dropped;
    {
      MutexLock lock(shared_->mu);
      if (shared_->outbox.size() >= kOutboxCapacity) {
        dropped = std::move(shared_->outbox.front());
        shared_->outbox.pop_front();
      }
      shared_->outbox.push_back(Outgoing{banner, std::move(done)});
      if (!shared_->poster_running) {
        shared_->poster_running = true;
        spawn_detached([shared = shared_] { run_poster(shared); });
      }
    }
    shared_->outbox_ready.notify_one();
    if (dropped && dropped->done)
      dropped->done(fail("the notification server is not answering; banner dropped"));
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

  // One state per process: the click listener and the poster are one per
  // process too.
  static std::shared_ptr<Shared> process_state() {
    static const auto state = std::make_shared<Shared>();
    return state;
  }

  const std::shared_ptr<Shared> shared_ = process_state();
};

}  // namespace

std::shared_ptr<Notifications> make_dbus_notifications() {
  return std::make_shared<DbusNotifications>();
}

}  // namespace zentrel::platform

#include "notification_bus.moc"
