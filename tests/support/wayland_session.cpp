#include "support/wayland_session.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/dbus_fixtures.h"

namespace zentrel::testing {

namespace {

// The compositor runs as another user when we are root, so the session's
// folder sits where that user can reach it, not in a private temporary one.
std::filesystem::path make_folder() {
  std::string pattern = "/tmp/zentrel-wayland-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace

WaylandSession::WaylandSession(WaylandSessionOptions options) : folder_(make_folder()) {
  std::vector<std::string> argv = {
      "bash", std::string(ZENTREL_SOURCE_DIR) + "/scripts/wayland-session.sh", "--shim",
      std::string(ZENTREL_BUILD_DIR) + "/tools/libxdpw_shm_shim.so"};
  for (const auto& backend : options.backends) {
    argv.push_back("--backend");
    argv.push_back(backend.portal_file.string());
    argv.push_back(backend.command);
  }
  if (!options.wlr_backend) argv.push_back("--no-wlr");
  if (options.sound) argv.push_back("--sound");
  // A test's private bus (a program fixture's) serves the session too, so
  // the program, the portal and the fixture's desktop pieces meet there.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) {
    argv.push_back("--bus");
    argv.push_back(bus);
  }
  argv.push_back(folder_.string());
  auto started = Subprocess::spawn(SpawnOptions{.argv = argv,
                                                .stdin_mode = Stdio::kPipe,
                                                .stdout_mode = Stdio::kPipe,
                                                .stderr_mode = Stdio::kPipe});
  if (!started) {
    why_ = started.error().report();
    return;
  }
  script_.emplace(std::move(*started));
  std::string line = read_line(script_->stdout_fd(), 30'000);
  if (line != "ready") {
    (void)script_->kill(SIGTERM);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(script_->stderr_fd(), buf, sizeof buf)) > 0) err.append(buf, size_t(n));
    why_ = "wayland session did not start: " + err;
    return;
  }
  std::ifstream env_file(folder_ / "env");
  for (std::string kv; std::getline(env_file, kv);) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars_.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    scoped_.push_back(std::make_unique<ScopedEnv>(vars_.back().first, vars_.back().second));
  }
  ready_ = true;
}

WaylandSession::~WaylandSession() {
  scoped_.clear();
  if (script_) {
    script_->close_stdin();
    (void)script_->wait();
  }
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::optional<std::string> WaylandSession::env(const std::string& name) const {
  for (const auto& [k, v] : vars_)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace zentrel::testing
