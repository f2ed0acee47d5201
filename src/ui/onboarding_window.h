// The welcome window shown on the first launch: where the tray icon is,
// which key makes a clip and where clips go. Once closed it does not come
// back on later launches.
//
// Main thread only.
#pragma once

#include <memory>

#include "context/app.h"
#include "platform/desktop_offers.h"

namespace zentrel::onboarding_window {

class OnboardingWindow;

// The welcome window of the program, once it was needed. The tray holds the
// program's. Main thread only; destroying it destroys the window.
class Keeper {
 public:
  Keeper();
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The window, or null when it was never needed.
  OnboardingWindow* current() const { return window_.get(); }

  // Shows the welcome window unless `app`'s configuration says it was seen,
  // worded for `offers` (by default a tray and keys that reach us). Called
  // once, when the tray knows whether a panel shows it. `app` outlives the
  // window.
  void show_if_needed(App& app, const platform::DesktopOffers* offers = nullptr);

 private:
  std::unique_ptr<OnboardingWindow> window_;
};

}  // namespace zentrel::onboarding_window
