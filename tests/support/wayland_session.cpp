#include "support/wayland_session.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/subprocess.h"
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


// The script's arguments for `options`, but for the bus and the folder.
std::vector<std::string> script_args(const WaylandSessionOptions& options) {
  if (!options.desktop.empty()) {
    std::vector<std::string> argv = {"bash",
                                     std::string(ZENTREL_SOURCE_DIR) + "/scripts/desktop-session.sh"};
    if (options.late_host) argv.push_back("--no-host");
    if (options.appindicator) argv.push_back("--appindicator");
    argv.push_back(options.desktop);
    return argv;
  }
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
  return argv;
}

// A desktop's shell takes longer to come up than sway.
constexpr int kSwayStartMs = 30'000;
constexpr int kDesktopStartMs = 120'000;

}  // namespace

WaylandSession::WaylandSession(WaylandSessionOptions options) : folder_(make_folder()) {
  std::vector<std::string> argv = script_args(options);
  const bool desktop = !options.desktop.empty();
  // A test's private bus (a program fixture's) serves the session too, so
  // the program, the portal and the fixture's desktop pieces meet there.
  // A desktop brings its own bus, where its services start on demand (the
  // program then uses that bus: the desktop's environment is exported).
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus && !desktop) {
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
  std::string line = read_line(script_->stdout_fd(), desktop ? kDesktopStartMs : kSwayStartMs);
  if (line != "ready") {
    (void)script_->kill(SIGTERM);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(script_->stderr_fd(), buf, sizeof buf)) > 0) err.append(buf, size_t(n));
    auto ended = script_->wait();
    unavailable_ = ended && ended->code == 3;
    why_ = (desktop ? options.desktop + " session did not start: " : "wayland session did not start: ") + err;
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

bool WaylandSession::start_host() const {
  auto run = run_and_capture({(folder_ / "start-host").string()});
  return run && run->status.success();
}

std::optional<std::string> WaylandSession::env(const std::string& name) const {
  for (const auto& [k, v] : vars_)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace zentrel::testing
