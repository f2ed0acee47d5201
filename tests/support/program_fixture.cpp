#include "support/program_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zentrel::testing {
namespace fs = std::filesystem;

namespace {

// The first child of `parent`, once it has one; empty when `parent` ends
// first or after five seconds.
std::string first_child(Subprocess& parent) {
  const std::string pid = std::to_string(parent.pid());
  const fs::path children = fs::path("/proc") / pid / "task" / pid / "children";
  std::string child;
  wait_until([&] {
    std::istringstream(read_file(children)) >> child;
    auto ended = parent.try_wait();
    return !child.empty() || !ended || ended->has_value();
  });
  return child;
}

std::string namespace_of(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / pid / "ns" / "pid", ec).string();
}

}  // namespace

ProgramFixture::ProgramFixture(ProgramOptions options) {
  fs::create_directories(game_log_dir());
  fs::create_directories(root() / "tmp");
  fs::create_directories(root() / "run");
  fs::permissions(root() / "run", fs::perms::owner_all);
  if (options.notification_server) notifications_.emplace(root(), options.file_manager);
  if (options.panel) panel_.emplace();
  open_namespace();
}

ProgramFixture::~ProgramFixture() {
  stop_program();
  // Newest first: a helper window may lie over the game.
  for (auto helper = helpers_.rbegin(); helper != helpers_.rend(); ++helper) end(*helper, SIGKILL);
  end(game_, SIGKILL);
  // The namespace's init ends last, and with it whatever is left inside.
  namespace_holder_.reset();
  // The desktop pieces, the bus and the display go with the members.
}

void ProgramFixture::open_namespace() {
  auto holder = Subprocess::spawn(
      {.argv = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "sleep", "infinity"},
       .stdout_mode = Stdio::kNull,
       .stderr_mode = Stdio::kNull});
  if (!holder) return;
  const std::string init = first_child(*holder);
  // Ready once the child has entered the new namespace and runs sleep there.
  const bool ready = !init.empty() && wait_until([&] {
    return namespace_of(init) != namespace_of("self") &&
           read_file(fs::path("/proc") / init / "comm") == "sleep\n";
  });
  if (!ready) {
    (void)holder->kill(SIGKILL);
    (void)holder->wait();
    return;  // not allowed here: plain children
  }
  namespace_holder_.emplace(std::move(*holder));
  namespace_init_ = init;
}

::testing::AssertionResult ProgramFixture::spawn(std::vector<std::string> argv, Started& into) {
  if (!namespace_init_.empty())
    argv.insert(argv.begin(), {"nsenter", "--target", namespace_init_, "--pid", "--mount", "--"});
  auto child = Subprocess::spawn({.argv = std::move(argv), .stdout_mode = Stdio::kNull});
  if (!child) return ::testing::AssertionFailure() << child.error().chain();
  into.handle.emplace(std::move(*child));
  into.pid = into.handle->pid();
  if (namespace_init_.empty()) return ::testing::AssertionSuccess();
  const std::string inner = first_child(*into.handle);
  if (inner.empty()) return ::testing::AssertionFailure() << "nothing started in the namespace";
  into.pid = std::stoi(inner);
  return ::testing::AssertionSuccess();
}

void ProgramFixture::end(Started& started, int signal) {
  if (!started.handle) return;
  // One that already ended and was reaped is not signalled: its pid may be another's.
  if (auto ended = started.handle->try_wait(); ended && !ended->has_value()) {
    ::kill(started.pid, signal);
    // A launcher stops itself when its child stops (nsenter passes job
    // control on); stopped, it would never reap the child.
    ::kill(started.handle->pid(), SIGCONT);
  }
  (void)started.handle->wait();
}

void ProgramFixture::hold_program(std::chrono::milliseconds how_long) {
  ::kill(program_.pid, SIGSTOP);
  std::this_thread::sleep_for(how_long);
  ::kill(program_.pid, SIGCONT);
  ::kill(program_.handle->pid(), SIGCONT);
}

std::set<fs::path> ProgramFixture::segment_files() const {
  std::set<fs::path> files;
  std::error_code ec;
  // The runtime folder has room for the buffer: the segments go there.
  for (auto it = fs::recursive_directory_iterator(root() / "run" / "zentrel" / "segments", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".ts") files.insert(it->path());
  return files;
}

fs::path ProgramFixture::config_file() const {
  return home() / ".config" / "Zentrel" / "config.toml";
}

fs::path ProgramFixture::game_log_dir() const {
  return home() / ".var/app/org.vinegarhq.Sober/data/sober/appData/logs";
}

void ProgramFixture::write_config(const std::string& toml) const {
  write_file(config_file(), toml);
}

::testing::AssertionResult ProgramFixture::start_game(const std::string& geometry, Client client) {
  if (client == Client::kStudioUnderWine)
    return spawn({(build_dir() / "tools" / "wine" / "wine64-preloader").string(), "--geometry",
                  geometry, "--place", "4242", "--commands", game_commands().string()},
                 game_);
  return spawn({tool_path("sober").string(), "--geometry", geometry, "--log-dir",
                game_log_dir().string(), "--place", "1818", "--commands", game_commands().string()},
               game_);
}

void ProgramFixture::end_game(int signal) { end(game_, signal); }

fs::path ProgramFixture::game_commands() const { return home() / "game-commands"; }

void ProgramFixture::tell_game(const std::string& command) const {
  std::ofstream(game_commands(), std::ios::app) << command << "\n";
}

::testing::AssertionResult ProgramFixture::start_helper(std::vector<std::string> argv) {
  return spawn(std::move(argv), helpers_.emplace_back());
}

::testing::AssertionResult ProgramFixture::start_program() {
  return spawn({program_path().string()}, program_);
}

void ProgramFixture::stop_program() {
  if (!program_.handle) return;
  // Encoders it started (a later clip's export) must not outlive the test.
  if (auto ended = program_.handle->try_wait(); ended && !ended->has_value())
    (void)run_and_capture({"pkill", "-KILL", "-P", std::to_string(program_.pid)});
  end(program_, SIGKILL);
  program_ = {};
}

std::string ProgramFixture::log() const {
  return read_file(home() / ".local" / "state" / "zentrel" / "zentrel.log");
}

size_t ProgramFixture::log_count(const std::string& needle) const {
  const std::string text = log();
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool ProgramFixture::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout,
                                  size_t times) const {
  return wait_until([&] { return log_count(needle) >= times; }, timeout);
}

}  // namespace zentrel::testing
