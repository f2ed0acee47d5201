#include "context/app.h"

namespace zentrel {

App::App(AppOptions options) : clock(std::move(options.clock)), game(options.capture_forced) {}

}  // namespace zentrel
