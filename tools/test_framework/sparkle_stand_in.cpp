// A stand-in update framework for the update bridge's tests, built as the
// library file of "Sparkle.framework". It lists the standard updater
// controller class (unless SPARKLE_STAND_IN_CLASSES=none when the list is
// read), counts checks, and lets a test announce a found update through the
// delegate the program supplied.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/framework_abi.h"

namespace {

std::atomic<int> checks{0};
const ZentrelUserDriverDelegate* delegate = nullptr;
int controller_instance = 0;

void* init_with_starting_updater(bool, void*, const ZentrelUserDriverDelegate* user_driver) {
  delegate = user_driver;
  return &controller_instance;
}

void check_for_updates(void*, void*) { ++checks; }

const ZentrelUpdaterControllerClass kController{
    .init_with_starting_updater = &init_with_starting_updater,
    .check_for_updates = &check_for_updates,
};

const ZentrelFrameworkClass kClasses[] = {
    {.name = "SPUStandardUpdaterController", .descriptor = &kController},
    {.name = nullptr, .descriptor = nullptr},
};
const ZentrelFrameworkClass kNoClasses[] = {{.name = nullptr, .descriptor = nullptr}};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const ZentrelFrameworkClass* zentrel_framework_classes() {
  const char* which = std::getenv("SPARKLE_STAND_IN_CLASSES");
  if (which && std::strcmp(which, "none") == 0) return kNoClasses;
  return kClasses;
}

// Test hooks.
__attribute__((visibility("default"))) int sparkle_stand_in_checks() { return checks.load(); }

__attribute__((visibility("default"))) bool sparkle_stand_in_find(const char* version,
                                                                  bool user_initiated) {
  if (!delegate) return false;
  const ZentrelUpdateItem item{.display_version_string = version};
  const ZentrelUpdateState state{.user_initiated = user_initiated};
  delegate->standard_user_driver_will_handle_showing_update(delegate->self, true, &item, &state);
  return true;
}

__attribute__((visibility("default"))) bool sparkle_stand_in_gentle_reminders() {
  return delegate && delegate->supports_gentle_scheduled_update_reminders(delegate->self);
}
}
