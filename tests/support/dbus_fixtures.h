// A private session bus and our notification server, for tests that talk
// to the desktop over D-Bus.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/subprocess.h"
#include "support/test_support.h"

namespace zentrel::testing {

// One line of a child's standard output, or empty after `timeout_ms`.
std::string read_line(int fd, int timeout_ms = 5000);

// A session bus of our own (no service activation), made the session bus of
// this process while alive.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir);

 private:
  std::optional<Subprocess> daemon_;
  std::optional<ScopedEnv> env_;
};

// Our notification server (tools/notify_server) on the current session bus.
class NotifyServer {
 public:
  explicit NotifyServer(const std::filesystem::path& dir, bool file_manager = false);
  // Every recorded Notify / ShowItems call, oldest first.
  std::vector<nlohmann::json> calls() const;
  // Emits ActionInvoked(id, action): "default" is a click on the banner.
  void click(uint32_t id, const std::string& action = "default");
  void stop();
  // Stops and continues the server (SIGSTOP, SIGCONT): it keeps its name on
  // the bus but answers nothing meanwhile.
  void pause();
  void resume();

 private:
  std::filesystem::path record_;
  std::optional<Subprocess> child_;
};

}  // namespace zentrel::testing
