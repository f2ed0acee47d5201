// The binary interface between the program and an update framework library
// loaded at run time. Plain C types only: the library is built separately.
//
// The library exports `zentrel_framework_classes`, which lists its classes by
// name; each class descriptor is a table of functions. The program looks a
// class up by name and calls through its table on the main thread only.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// A found update, as the framework describes it.
struct ZentrelUpdateItem {
  const char* display_version_string;  // may be null
};

// How the check that found it was started.
struct ZentrelUpdateState {
  bool user_initiated;
};

// The user-driver delegate, supplied by the program. The framework calls
// its functions with `self`, from any thread.
struct ZentrelUserDriverDelegate {
  void* self;
  bool (*supports_gentle_scheduled_update_reminders)(void* self);
  // About to present `update` (either may be null).
  void (*standard_user_driver_will_handle_showing_update)(void* self, bool handle_showing_update,
                                                          const struct ZentrelUpdateItem* update,
                                                          const struct ZentrelUpdateState* state);
};

// The class "SPUStandardUpdaterController".
struct ZentrelUpdaterControllerClass {
  // Creates a controller; null on failure. The delegate must outlive it.
  void* (*init_with_starting_updater)(bool starting_updater, void* updater_delegate,
                                      const struct ZentrelUserDriverDelegate* user_driver_delegate);
  // Starts a user-initiated check; the framework shows its own windows.
  void (*check_for_updates)(void* controller, void* sender);
};

struct ZentrelFrameworkClass {
  const char* name;
  const void* descriptor;  // e.g. a ZentrelUpdaterControllerClass
};

// Exported by the library: its classes, ending with an entry whose name is
// null.
typedef const struct ZentrelFrameworkClass* (*ZentrelFrameworkClassesFn)(void);
#define ZENTREL_FRAMEWORK_CLASSES_SYMBOL "zentrel_framework_classes"

#ifdef __cplusplus
}
#endif
