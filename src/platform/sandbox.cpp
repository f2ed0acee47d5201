#include "platform/sandbox.h"

#include <cstdlib>

#include "base/utf8.h"

namespace zentrel::platform {

bool in_app_sandbox() {
  const char* value = std::getenv("APP_SANDBOX_CONTAINER_ID");
  return value != nullptr && utf8::is_valid(value);
}

}  // namespace zentrel::platform
