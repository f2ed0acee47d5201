// Start-up shared by every fuzz target.
#include <cstdlib>

#include <spdlog/spdlog.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Rejected input is logged; writing those lines would dominate the run.
  spdlog::set_level(spdlog::level::off);
  // A place seen in a log starts a name lookup: send it to a closed loopback
  // port so it fails at once instead of reaching the network.
  setenv("ZENTREL_WEB_BASE_URL", "http://127.0.0.1:9", 1);
  return 0;
}
