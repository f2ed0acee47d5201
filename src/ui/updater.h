// The bridge to an update framework, loaded at run time when one is
// installed in the program's frameworks folder (platform::frameworks_dir(),
// "Sparkle.framework" there). The Debian package carries none: there the
// package manager updates, and the tray shows no update item.
//
// Its standard updater controller runs scheduled background checks itself;
// an update found by one becomes our "Update available" banner. Checks asked
// for by the user run through the App's MainThreadRequests, taken by the tray's
// timer. Everything here runs on the main thread, except the delegate, which
// runs where the framework calls it and only sends a notification.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/set_once.h"
#include "handoff/requests.h"
#include "platform/framework_abi.h"

namespace zentrel {

class Notifier;

namespace updater {

// The program's bridge: main makes one and never destroys it, since the
// framework may call its delegate until the process ends.
class Updater {
 public:
  Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Loads the framework from the running program's frameworks folder and
  // creates the controller, whose scheduled finds are told through
  // `notifier`. Each failed step logs its line and leaves updates disabled.
  // Does nothing once a controller exists. Main thread.
  void init(std::shared_ptr<Notifier> notifier);
  // The same with the frameworks folder given (tests).
  void init_from(std::shared_ptr<Notifier> notifier, const std::filesystem::path& frameworks);

  // Whether init created a controller (the tray shows the update item only
  // then). Main thread.
  bool controller_available() const { return controller_.has_value(); }

  // Starts a user-initiated check through the controller, or logs that the
  // framework is not loaded. Main thread.
  void check_for_updates_now();

  // The framework's calls, with this as their `self`.
  void will_handle_showing_update(const ZentrelUpdateItem* update, const ZentrelUpdateState* state);

 private:
  struct Controller {
    const ZentrelUpdaterControllerClass* cls;
    void* instance;
  };

  // Main thread only; the framework's controller is never released.
  std::optional<Controller> controller_;
  // Set before the controller starts; read on the framework's threads.
  SetOnce<std::shared_ptr<Notifier>> notifier_;
  // Constant after construction; handed to the framework.
  const ZentrelUserDriverDelegate delegate_;
};

}  // namespace updater
}  // namespace zentrel
