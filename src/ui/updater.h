// The bridge to the update framework carried in the application bundle
// ("Contents/Frameworks/Sparkle.framework"), loaded at run time when present.
//
// Its standard updater controller runs scheduled background checks itself;
// an update found by one becomes our "Update available" banner. Checks asked
// for by the user run through the App's MainThreadRequests, taken by the tray's
// timer. Everything here runs on the main thread, except the delegate, which
// runs where the framework calls it and only sends a notification.
#pragma once

#include <filesystem>
#include <memory>

#include "handoff/requests.h"

namespace zentrel {

class Notifier;

namespace updater {

// Loads the framework from the running program's bundle and creates the
// controller. Each failed step logs its line and leaves updates disabled.
// Does nothing once a controller exists. Main thread.
void init(std::shared_ptr<Notifier> notifier);
// The same with the bundle given (tests).
void init_from_bundle(std::shared_ptr<Notifier> notifier, const std::filesystem::path& bundle);

// Whether init created a controller (the update item is enabled only then).
// Main thread.
bool controller_available();

// Starts a user-initiated check through the controller, or logs that the
// framework is not loaded. Main thread.
void check_for_updates_now();

}  // namespace updater
}  // namespace zentrel
