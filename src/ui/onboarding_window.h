// The welcome window shown on the first launch: where the tray icon is,
// which key makes a clip and where clips go. Once closed it does not come
// back on later launches.
//
// Main thread only. The window lives until the process ends.
#pragma once

#include "context/app.h"

namespace zentrel::onboarding_window {

class OnboardingWindow;

// The window of this process, or null when it was never needed.
OnboardingWindow* current();

// Shows the welcome window unless `app`'s configuration says it was seen.
// Called once, just before the event loop starts. `app` outlives the window.
void show_if_needed(App& app);

}  // namespace zentrel::onboarding_window
