#include "platform/main_thread.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>

#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/app_icon.h"
#include "platform/app_id.h"
#include "platform/screen_access.h"

namespace zentrel::platform {
namespace {

// Static initialisation runs on the thread that starts the process.
const std::thread::id kMainThread = std::this_thread::get_id();

Mutex pending_mu;
std::vector<std::function<void()>> pending GUARDED_BY(pending_mu);
bool app_ready GUARDED_BY(pending_mu) = false;

QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A Wayland compositor's socket is there: Qt can show the tray and windows
// through it even where no X server runs.
bool wayland_display_exists() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path = name;
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + path;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

void dispatch(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace

bool is_main_thread() { return std::this_thread::get_id() == kMainThread; }

void ensure_application() {
  if (!is_main_thread() || QCoreApplication::instance()) return;
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if ((!qpa || !*qpa) && !wayland_display_exists() && !x_display_opens())
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "zentrel";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);  // lives for the process
  app->setQuitOnLastWindowClosed(false);
  // The windows' class and the tray item's title, the desktop entry they
  // belong to (the Wayland app id), and the icon every window carries.
  QCoreApplication::setApplicationName(qt_text(kAppName));
  QGuiApplication::setDesktopFileName(qt_text(kAppId));
  QApplication::setWindowIcon(app_icon());
  spdlog::info("ui: Qt platform {}", QGuiApplication::platformName().toStdString());
  std::vector<std::function<void()>> queued;
  {
    MutexLock lock(pending_mu);
    app_ready = true;
    queued.swap(pending);
  }
  for (auto& fn : queued) dispatch(std::move(fn));
}

void post_to_main(std::function<void()> fn) {
  {
    MutexLock lock(pending_mu);
    if (!app_ready) {
      pending.push_back(std::move(fn));
      return;
    }
  }
  dispatch(std::move(fn));
}

void run_after(int delay_ms, std::function<void()> fn) {
  QTimer::singleShot(delay_ms, QCoreApplication::instance(), std::move(fn));
}

int run_event_loop() {
  ensure_application();
  return QCoreApplication::exec();
}

void quit_event_loop(int code) {
  post_to_main([code] { QCoreApplication::exit(code); });
}

void process_events(int timeout_ms) {
  ensure_application();
  QEventLoop loop;
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace zentrel::platform
