// Whether the program runs inside an application sandbox, as the container
// variable APP_SANDBOX_CONTAINER_ID says. A value that is not valid text
// does not count. Linux desktops run no such sandbox, so this is normally
// false; the variable still steers the same choices.
#pragma once

namespace zentrel::platform {

bool in_app_sandbox();

}  // namespace zentrel::platform
