#include "platform/opener.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>

#include "base/threads.h"
#include "platform/main_thread.h"

namespace zentrel::platform {
namespace fs = std::filesystem;

namespace {

// A file manager that has not answered by then is treated as absent.
constexpr int kCallTimeoutMs = 5000;

Result<Subprocess> start_launcher(std::string_view target) {
  std::string argument(target);
  // A relative name starting with "-" must not be taken for an option.
  if (argument.starts_with('-')) argument = "./" + argument;
  // The launcher ends with us, even while it waits for the file manager it
  // runs in the foreground; what it started (its own children) stays the
  // user's.
  return Subprocess::spawn({.argv = {"xdg-open", argument},
                            .stdin_mode = Stdio::kNull,
                            .stdout_mode = Stdio::kNull,
                            .stderr_mode = Stdio::kInherit});
}

Result<void> show_in_file_manager(const fs::path& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("no session bus: " + bus.lastError().message().toStdString());
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QString::fromStdString(file_uri(path))} << QString();
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) return fail(reply.errorMessage().toStdString());
  return {};
}

// Runs on a thread of its own: the file manager may take its time to
// answer, and the launcher of the fallback may not end at all.
Result<void> reveal_now(const fs::path& path) {
  auto shown = show_in_file_manager(path);
  if (shown) return {};
  spdlog::debug("opener: no file manager to show {} ({}); opening its folder", path.string(),
                shown.error().chain());
  std::error_code ec;
  const fs::path folder = fs::absolute(path, ec).parent_path();
  auto launcher = start_launcher(folder.string());
  if (!launcher) return fail(std::move(launcher.error()));
  auto status = launcher->wait();
  if (!status) return fail(std::move(status.error()));
  if (!status->success()) return fail(fmt::format("xdg-open ended with {}", status->describe()));
  return {};
}

class DesktopOpener final : public Opener {
 public:
  Result<void> open(std::string_view target, ExitHandler on_exit) override {
    auto launcher = start_launcher(target);
    if (!launcher) return fail(std::move(launcher.error()));
    spawn_detached([launcher = std::move(*launcher), on_exit = std::move(on_exit)]() mutable {
      auto status = launcher.wait();
      if (on_exit) on_exit(std::move(status));
    });
    return {};
  }

  void reveal(const fs::path& path, RevealHandler done) override {
    ensure_application();
    spawn_detached([path, done = std::move(done)] {
      auto revealed = reveal_now(path);
      if (done) done(std::move(revealed));
    });
  }
};

}  // namespace

std::string file_uri(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const std::string& bytes = ec ? path.native() : absolute.native();
  std::string uri = "file://";
  for (unsigned char c : bytes) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

}  // namespace zentrel::platform
