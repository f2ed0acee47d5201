#include "ui/tray.h"

#include <QTimer>

#include "game/roblox_observer.h"
#include "platform/main_thread.h"

namespace zentrel::tray {

Result<void> run(Config, std::shared_ptr<Notifier>, std::shared_ptr<Recorder>,
                 std::shared_ptr<SessionLog>, Sender<Action>) {
  if (!platform::is_main_thread()) return fail("tray::run must be called on the main thread");
  platform::ensure_application();
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [] { roblox_observer::refresh_state("periodic"); });
  tick.start(1000);
  platform::run_event_loop();
  return {};
}

}  // namespace zentrel::tray
