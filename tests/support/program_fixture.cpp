#include "support/program_fixture.h"

#include <signal.h>

namespace zentrel::testing {
namespace fs = std::filesystem;

namespace {

::testing::AssertionResult spawned(Result<Subprocess> child, std::optional<Subprocess>& into) {
  if (!child) return ::testing::AssertionFailure() << child.error().chain();
  into.emplace(std::move(*child));
  return ::testing::AssertionSuccess();
}

}  // namespace

ProgramFixture::ProgramFixture(ProgramOptions options) {
  fs::create_directories(game_log_dir());
  fs::create_directories(root() / "tmp");
  fs::create_directories(root() / "run");
  fs::permissions(root() / "run", fs::perms::owner_all, fs::perm_options::replace);
  if (options.notification_server) notifications_.emplace(root(), options.file_manager);
  if (options.panel) panel_.emplace();
}

ProgramFixture::~ProgramFixture() {
  stop_program();
  // Newest first: a helper window may lie over the game.
  while (!helpers_.empty()) {
    (void)helpers_.back().kill(SIGKILL);
    (void)helpers_.back().wait();
    helpers_.pop_back();
  }
  if (game_) {
    (void)game_->kill(SIGKILL);
    (void)game_->wait();
  }
  // The desktop pieces, the bus and the display go with the members.
}

fs::path ProgramFixture::config_file() const {
  return home() / ".config" / "Zentrel" / "config.toml";
}

fs::path ProgramFixture::game_log_dir() const { return home() / "Library" / "Logs" / "Roblox"; }

void ProgramFixture::write_config(const std::string& toml) const {
  write_file(config_file(), toml);
}

::testing::AssertionResult ProgramFixture::start_game(const std::string& geometry) {
  return spawned(
      Subprocess::spawn({.argv = {tool_path("RobloxPlayer").string(), "--geometry", geometry,
                                  "--log-dir", game_log_dir().string(), "--place", "1818"},
                         .stdout_mode = Stdio::kNull}),
      game_);
}

::testing::AssertionResult ProgramFixture::start_helper(std::vector<std::string> argv) {
  std::optional<Subprocess> helper;
  auto started =
      spawned(Subprocess::spawn({.argv = std::move(argv), .stdout_mode = Stdio::kNull}), helper);
  if (helper) helpers_.push_back(std::move(*helper));
  return started;
}

::testing::AssertionResult ProgramFixture::start_program() {
  return spawned(Subprocess::spawn({.argv = {(bundle_dir() / "MacOS" / "zentrel").string()},
                                    .stdout_mode = Stdio::kNull}),
                 program_);
}

void ProgramFixture::stop_program() {
  if (!program_) return;
  // Encoders it started (a later clip's export) must not outlive the test;
  // a program that already ended and was reaped has none left to find.
  if (auto ended = program_->try_wait(); ended && !ended->has_value())
    (void)run_and_capture({"pkill", "-KILL", "-P", std::to_string(program_->pid())});
  (void)program_->kill(SIGKILL);
  (void)program_->wait();
  program_.reset();
}

std::string ProgramFixture::log() const {
  return read_file(home() / "Library" / "Logs" / "zentrel.log");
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
