// The tray: the application's event loop on the main thread, with its
// one-second tick.
#pragma once

#include <memory>

#include "app/action.h"
#include "base/channel.h"
#include "base/error.h"
#include "config/config.h"

namespace zentrel {

class Notifier;
class Recorder;
class SessionLog;

namespace tray {

// Runs the event loop until the process ends. Every second the tick
// refreshes whether the game client runs. Main thread only: elsewhere it
// fails at once.
Result<void> run(Config config, std::shared_ptr<Notifier> notifier,
                 std::shared_ptr<Recorder> recorder, std::shared_ptr<SessionLog> session,
                 Sender<Action> actions);

}  // namespace tray
}  // namespace zentrel
