// The process entry: sets up logging, loads the configuration, creates the
// shared objects and workers in a fixed order, then runs the event loop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/error.h"
#include "logging.h"

namespace zentrel {
namespace {

Result<void> run() {
  // 1. Logging. Nothing logs before this.
  logging::init();
  // 2. Command-line arguments are not interpreted.

  spdlog::info("running — press F10 or use the menu to clip");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace zentrel

int main() {
  auto result = zentrel::run();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}
