// The screen-recording permission: the one place that asks for it.
//
// Everything else only checks it with the App's ScreenAccess::available.
#pragma once

#include "platform/screen_access.h"

namespace zentrel::permissions {

// Checks the permission and, when missing, asks for it, logging the outcome.
// Returns true if capture is allowed now; a refusal is not an error. Any
// thread.
bool ensure_or_prompt(platform::ScreenAccess& access);

}  // namespace zentrel::permissions
