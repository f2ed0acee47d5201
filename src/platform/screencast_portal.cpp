#include "platform/screencast_portal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include "base/atomic_file.h"
#include "base/regular_file.h"
#include "platform/folders.h"

namespace zentrel::platform {

// Waits in a local event loop for one Request's Response signal.
class PortalResponse : public QObject {
  Q_OBJECT

 public:
  std::optional<uint32_t> code;
  QVariantMap results;
  QEventLoop loop;

 public slots:
  void Response(uint response, const QVariantMap& answer) {
    code = response;
    results = answer;
    loop.quit();
  }
};

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
constexpr int kCallTimeoutMs = 10'000;
// How long the portal may take for a step without a dialog.
constexpr std::chrono::milliseconds kStepTimeout{15'000};
// Cursor modes: embedded in the frames where offered, else as metadata
// beside them (drawn in by the stream).
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kCursorMetadata = 4;
// A Start answered within this, with a kept choice offered, showed no dialog.
constexpr std::chrono::milliseconds kRestoredAnswer{1'000};
// Persist until the user revokes it.
constexpr uint32_t kPersistUntilRevoked = 2;

std::atomic<uint32_t> token_counter{0};

using Failure = std::unexpected<ScreenCastFailure>;

Failure refuse(ScreenCastRefusal refusal, std::string message) {
  return std::unexpected(ScreenCastFailure{refusal, Error(std::move(message))});
}

// The object path the portal gives a Request with this token, known before
// the call so the Response cannot be missed.
QString request_path(QDBusConnection& bus, const QString& token) {
  QString sender = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

QString next_token() {
  return QStringLiteral("zentrel%1_%2").arg(::getpid()).arg(token_counter.fetch_add(1));
}

struct Step {
  uint32_t code = 2;
  QVariantMap results;
};

// Calls `method` with `args` (options last, handle_token added) and waits for
// its Response.
std::expected<Step, ScreenCastFailure> request(QDBusConnection& bus, const QString& method,
                                               QList<QVariant> args, QVariantMap options,
                                               std::chrono::milliseconds timeout) {
  const QString token = next_token();
  options[QStringLiteral("handle_token")] = token;
  PortalResponse response;
  const QString path = request_path(bus, token);
  if (!bus.connect(kPortal, path, QStringLiteral("org.freedesktop.portal.Request"),
                   QStringLiteral("Response"), &response, SLOT(Response(uint, QVariantMap))))
    return refuse(ScreenCastRefusal::kFailed, "could not subscribe to the portal's answers");
  QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kScreenCast, method);
  args.append(options);
  call.setArguments(args);
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    bus.disconnect(kPortal, path, QStringLiteral("org.freedesktop.portal.Request"),
                   QStringLiteral("Response"), &response, SLOT(Response(uint, QVariantMap)));
    return refuse(ScreenCastRefusal::kFailed,
                  method.toStdString() + " failed: " + reply.errorMessage().toStdString());
  }
  if (!response.code) {
    QTimer::singleShot(int(timeout.count()), &response.loop, &QEventLoop::quit);
    response.loop.exec();
  }
  bus.disconnect(kPortal, path, QStringLiteral("org.freedesktop.portal.Request"),
                 QStringLiteral("Response"), &response, SLOT(Response(uint, QVariantMap)));
  if (!response.code)
    return refuse(ScreenCastRefusal::kFailed, method.toStdString() + ": the portal did not answer");
  return Step{*response.code, response.results};
}

std::optional<uint32_t> portal_property(QDBusConnection& bus, const QString& name) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      kPortal, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  call << kScreenCast << name;
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  return reply.arguments().first().value<QDBusVariant>().variant().toUInt();
}

std::string read_token() {
  auto file = screencast_token_file();
  if (!file) return {};
  auto text = read_regular_file(*file);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

void keep_token(const std::string& token) {
  auto file = screencast_token_file();
  if (!file) return;
  std::error_code ignored;
  std::filesystem::create_directories(file->parent_path(), ignored);
  auto written = write_file_atomically(*file, token + "\n", {});
  if (!written) spdlog::warn("screen cast: keeping the restore token: {}", written.error().chain());
}

void forget_token() {
  auto file = screencast_token_file();
  std::error_code ignored;
  if (file) std::filesystem::remove(*file, ignored);
}

// The first stream of Start's answer: node id, size and source type.
bool read_stream(const QVariantMap& results, ScreenCast& cast) {
  const QVariant streams = results.value(QStringLiteral("streams"));
  if (!streams.canConvert<QDBusArgument>()) return false;
  const QDBusArgument arg = streams.value<QDBusArgument>();
  arg.beginArray();
  bool found = false;
  while (!arg.atEnd()) {
    uint node = 0;
    QVariantMap props;
    arg.beginStructure();
    arg >> node >> props;
    arg.endStructure();
    if (found) continue;
    found = true;
    cast.node_id = node;
    cast.source_type = props.value(QStringLiteral("source_type")).toUInt();
    const QVariant size = props.value(QStringLiteral("size"));
    if (size.canConvert<QDBusArgument>()) {
      const QDBusArgument s = size.value<QDBusArgument>();
      int w = 0, h = 0;
      s.beginStructure();
      s >> w >> h;
      s.endStructure();
      if (w > 0 && h > 0) cast.width = uint32_t(w), cast.height = uint32_t(h);
    }
  }
  arg.endArray();
  return found;
}

std::expected<void, ScreenCastFailure> answered(const Step& step, const char* what) {
  if (step.code == 0) return {};
  if (step.code == 1)
    return refuse(ScreenCastRefusal::kCancelled, "the screen-cast dialog was cancelled");
  return refuse(ScreenCastRefusal::kFailed, std::string(what) + " was refused by the portal");
}

}  // namespace

// A backend may name a type it does not offer: xdg-desktop-portal-wlr 0.7
// calls its outputs windows (2) while offering monitors only (1).
uint32_t offered_source_type(uint32_t reported, uint32_t available) {
  const uint32_t offered = available & (kSourceMonitor | kSourceWindow | kSourceVirtual);
  if ((reported & offered) == 0 && std::popcount(offered) == 1) return offered;
  return reported;
}

std::string_view source_type_name(uint32_t source_type) {
  switch (source_type) {
    case kSourceMonitor:
      return "monitor";
    case kSourceWindow:
      return "window";
    case kSourceVirtual:
      return "virtual monitor";
    default:
      return "source";
  }
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

std::optional<std::filesystem::path> screencast_token_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (state && *state == '/') {
    base = state;
  } else {
    auto home = home_dir();
    if (!home) return std::nullopt;
    base = *home / ".local" / "state";
  }
  return base / "zentrel" / "screencast-restore-token";
}

namespace {

// What the portal offers: source types and cursor modes.
struct PortalOffer {
  uint32_t source_types = 0;
  uint32_t cursor_modes = 0;
};

std::expected<PortalOffer, ScreenCastFailure> portal_offer(QDBusConnection& bus) {
  if (!bus.isConnected()) return refuse(ScreenCastRefusal::kNoPortal, "no session bus");
  if (!bus.interface()->isServiceRegistered(kPortal).value() &&
      !bus.interface()->activatableServiceNames().value().contains(kPortal))
    return refuse(ScreenCastRefusal::kNoPortal, "no desktop portal on the session bus");
  const auto available = portal_property(bus, QStringLiteral("AvailableSourceTypes"));
  if (!available)
    return refuse(ScreenCastRefusal::kNoPortal, "the desktop portal offers no screen cast");
  return PortalOffer{*available,
                     portal_property(bus, QStringLiteral("AvailableCursorModes")).value_or(0)};
}

// The new session's handle.
std::expected<std::string, ScreenCastFailure> create_session(QDBusConnection& bus) {
  auto created = request(bus, QStringLiteral("CreateSession"), {},
                         {{QStringLiteral("session_handle_token"), next_token()}}, kStepTimeout);
  if (!created) return Failure(created.error());
  if (auto ok = answered(*created, "CreateSession"); !ok) return Failure(ok.error());
  return created->results.value(QStringLiteral("session_handle")).toString().toStdString();
}

// Asks for one window or monitor, kept until revoked, offering the kept
// choice `token` when there is one.
std::expected<void, ScreenCastFailure> select_sources(QDBusConnection& bus,
                                                      const QDBusObjectPath& session,
                                                      const PortalOffer& offer,
                                                      const std::string& token) {
  QVariantMap select{
      {QStringLiteral("types"), uint(offer.source_types & (kSourceMonitor | kSourceWindow))},
      {QStringLiteral("multiple"), false},
      {QStringLiteral("persist_mode"), uint(kPersistUntilRevoked)}};
  if (offer.cursor_modes & kCursorEmbedded)
    select[QStringLiteral("cursor_mode")] = uint(kCursorEmbedded);
  else if (offer.cursor_modes & kCursorMetadata)
    select[QStringLiteral("cursor_mode")] = uint(kCursorMetadata);
  if (!token.empty()) select[QStringLiteral("restore_token")] = QString::fromStdString(token);
  auto selected = request(bus, QStringLiteral("SelectSources"), {QVariant::fromValue(session)},
                          select, kStepTimeout);
  if (!selected && !token.empty()) {
    // The portal rejects a token it cannot read (not one of its own): it
    // must not be offered again.
    forget_token();
    return Failure({ScreenCastRefusal::kTokenRefused,
                    Error(selected.error().error.message())
                        .context("the portal refused the kept choice of what to record")});
  }
  if (!selected) return Failure(selected.error());
  return answered(*selected, "SelectSources");
}

// Starts the cast (the dialog, unless `token` brings the choice back) and
// reads its stream into `cast`.
std::expected<void, ScreenCastFailure> start_cast(QDBusConnection& bus,
                                                  const QDBusObjectPath& session,
                                                  const std::string& token,
                                                  std::chrono::milliseconds dialog_timeout,
                                                  ScreenCast& cast) {
  const auto asked_at = std::chrono::steady_clock::now();
  auto started = request(bus, QStringLiteral("Start"), {QVariant::fromValue(session), QString()},
                         {}, dialog_timeout);
  const auto answer_time = std::chrono::steady_clock::now() - asked_at;
  if (!started) return Failure(started.error());
  if (auto ok = answered(*started, "Start"); !ok) {
    // A token the portal no longer honours must not be offered again.
    if (!token.empty() && ok.error().refusal == ScreenCastRefusal::kFailed) {
      forget_token();
      return Failure({ScreenCastRefusal::kTokenRefused,
                      Error("the portal refused the kept choice of what to record")});
    }
    return Failure(ok.error());
  }
  if (!read_stream(started->results, cast))
    return Failure({ScreenCastRefusal::kFailed, Error("the portal started no stream")});
  cast.source_type = offered_source_type(cast.source_type, cast.available_types);
  const QString new_token = started->results.value(QStringLiteral("restore_token")).toString();
  // The portal does not say whether it showed its dialog: a kept choice
  // answered sooner than anyone picks in a dialog is taken as restored.
  cast.restored = !token.empty() && answer_time < kRestoredAnswer;
  if (!token.empty() && !cast.restored)
    spdlog::info("screen cast: the dialog was shown although a kept choice was offered (answered "
                 "after {} ms): this desktop did not restore it{}",
                 std::chrono::duration_cast<std::chrono::milliseconds>(answer_time).count(),
                 cast.source_type == kSourceWindow
                     ? " (some desktops restore a window only while it lives; a monitor is kept)"
                     : "");
  if (!new_token.isEmpty()) keep_token(new_token.toStdString());
  return {};
}

// The descriptor of the PipeWire remote that carries the session's stream.
std::expected<OwnedFd, ScreenCastFailure> open_pipewire_remote(QDBusConnection& bus,
                                                               const QDBusObjectPath& session) {
  QDBusMessage open = QDBusMessage::createMethodCall(kPortal, kPortalPath, kScreenCast,
                                                     QStringLiteral("OpenPipeWireRemote"));
  open << QVariant::fromValue(session) << QVariantMap{};
  QDBusMessage remote = bus.call(open, QDBus::Block, kCallTimeoutMs);
  if (remote.type() != QDBusMessage::ReplyMessage || remote.arguments().isEmpty())
    return Failure({ScreenCastRefusal::kFailed,
                    Error("OpenPipeWireRemote failed: " + remote.errorMessage().toStdString())});
  const auto fd = remote.arguments().first().value<QDBusUnixFileDescriptor>();
  if (!fd.isValid())
    return Failure({ScreenCastRefusal::kFailed, Error("OpenPipeWireRemote gave no descriptor")});
  return OwnedFd(::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace

std::expected<ScreenCast, ScreenCastFailure> open_screencast(const ScreenCastOptions& options) {
  if (!QCoreApplication::instance())
    return refuse(ScreenCastRefusal::kFailed, "no application object for the portal's answers");
  QDBusConnection bus = QDBusConnection::sessionBus();
  const auto offer = portal_offer(bus);
  if (!offer) return Failure(offer.error());
  ScreenCast cast;
  cast.available_types = offer->source_types;
  cast.cursor_metadata =
      !(offer->cursor_modes & kCursorEmbedded) && (offer->cursor_modes & kCursorMetadata);
  auto handle = create_session(bus);
  if (!handle) return Failure(handle.error());
  cast.session_handle = std::move(*handle);
  const QDBusObjectPath session(QString::fromStdString(cast.session_handle));
  auto fail_closing = [&](ScreenCastFailure failure) {
    close_screencast(cast.session_handle);
    return Failure(std::move(failure));
  };

  // Asking again leaves the kept choice aside, not forgotten: a cancelled
  // dialog keeps it.
  const std::string token = options.ask_again ? std::string() : read_token();
  if (auto selected = select_sources(bus, session, *offer, token); !selected)
    return fail_closing(selected.error());
  if (auto started = start_cast(bus, session, token, options.dialog_timeout, cast); !started)
    return fail_closing(started.error());
  auto remote = open_pipewire_remote(bus, session);
  if (!remote) return fail_closing(remote.error());
  cast.pipewire_fd = std::move(*remote);
  spdlog::info("screen cast: node {} {}x{} ({}, {})", cast.node_id, cast.width, cast.height,
               source_type_name(cast.source_type), cast.restored ? "restored" : "chosen");
  return cast;
}

void close_screencast(const std::string& session_handle) {
  if (session_handle.empty()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      kPortal, QString::fromStdString(session_handle),
      QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close"));
  QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
}

}  // namespace zentrel::platform

#include "screencast_portal.moc"
