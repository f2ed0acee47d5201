// The real program as a user runs it, for tests: a private home (with its
// game-client log folder), display and session bus, optional
// desktop pieces (a panel, a notification server), the stand-in game and
// helper windows, and the program itself. Stops them in its destructor: the
// program and its children first, then the helpers, the game, the desktop
// pieces, the bus and the display. One test thread uses it.
//
// The program finds the game among the user's processes, so a game of
// another test (or another checkout) would count as this one's. Where the
// machine allows it (root, or unprivileged namespaces), the game, the
// helpers and the program run in a process namespace of their own, with a
// /proc that shows only them; elsewhere they run as plain children.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/dbus_fixtures.h"
#include "support/panel_host.h"
#include "support/test_support.h"

namespace zentrel::testing {

struct ProgramOptions {
  bool panel = false;                // a status-notifier panel (tools/sni_watcher)
  bool notification_server = false;  // tools/notify_server
  bool file_manager = false;         // the notification server also answers as the file manager
};

class ProgramFixture {
 public:
  explicit ProgramFixture(ProgramOptions options = {});
  ~ProgramFixture();
  ProgramFixture(const ProgramFixture&) = delete;
  ProgramFixture& operator=(const ProgramFixture&) = delete;

  // The private folder everything lives in, and the player's home inside it.
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root() / "player"; }
  std::filesystem::path config_file() const;
  std::filesystem::path game_log_dir() const;  // where the stand-in game writes its log
  void write_config(const std::string& toml) const;

  // The stand-in game, its window at `geometry` ("WxH+X+Y"): the player as
  // Sober runs it, in place 1818, or the studio under Wine with place 4242
  // open (its log in ~/.wine).
  enum class Client { kSober, kStudioUnderWine };
  ::testing::AssertionResult start_game(const std::string& geometry,
                                        Client client = Client::kSober);
  // A helper program (a window, a sound) stopped after the program.
  ::testing::AssertionResult start_helper(std::vector<std::string> argv);
  // The program (build/zentrel); standard output discarded.
  ::testing::AssertionResult start_program();
  // Kills the program and every child it started, and reaps it.
  void stop_program();

  // What was started: the program's exit status is the handle's; signals go
  // to the pid (inside a namespace the handle is its launcher).
  Subprocess& program() { return *program_.handle; }
  pid_t program_pid() const { return program_.pid; }
  // The same of the helper started `index`-th (0 the first).
  Subprocess& helper(size_t index) { return *helpers_.at(index).handle; }
  pid_t helper_pid(size_t index) const { return helpers_.at(index).pid; }
  // Appends a command for the stand-in game ("join N", "teleport N", "leave",
  // "disconnect", "quit"), which it reads within a tenth of a second.
  void tell_game(const std::string& command) const;
  std::filesystem::path game_commands() const;
  // Sends `signal` to the game and waits until it has ended.
  void end_game(int signal);
  // Holds the program (SIGSTOP) for `how_long`, as a debugger or a
  // suspended desktop would, then lets it go on.
  void hold_program(std::chrono::milliseconds how_long);
  // Segment files on disk under the program's segment folder, every run's
  // (each run names its own, so a name is never used twice).
  std::set<std::filesystem::path> segment_files() const;
  size_t segments_on_disk() const { return segment_files().size(); }
  PanelHost& panel() { return *panel_; }
  NotifyServer& notifications() { return *notifications_; }

  // The program's log, how often `needle` stands in it, and a wait until it
  // stands there `times` times.
  std::string log() const;
  size_t log_count(const std::string& needle) const;
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout,
                    size_t times = 1) const;

 private:
  TempDir root_;
  Xvfb display_;
  ScopedEnv home_env_{"HOME", home().string()};
  ScopedEnv user_env_{"USER", "player"};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv state_env_{"XDG_STATE_HOME", std::nullopt};
  ScopedEnv cache_env_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv tmp_env_{"TMPDIR", (root() / "tmp").string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", (root() / "run").string()};
  ScopedEnv color_env_{"NO_COLOR", "1"};
  // The program talks to this test's display, whatever the test binary uses.
  ScopedEnv qpa_env_{"QT_QPA_PLATFORM", std::nullopt};
  // Name lookups go to a closed loopback port: the game keeps its place name.
  ScopedEnv web_env_{"ZENTREL_WEB_BASE_URL", "http://127.0.0.1:9"};
  PrivateBus bus_{root()};
  std::optional<NotifyServer> notifications_;
  std::optional<PanelHost> panel_;
  // A started process: the handle that reaps it (inside a namespace, its
  // launcher, which ends with it and passes on its exit status) and its pid.
  struct Started {
    std::optional<Subprocess> handle;
    pid_t pid = -1;
  };
  // Holds the process namespace open; its first child is the namespace's init.
  std::optional<Subprocess> namespace_holder_;
  std::string namespace_init_;
  Started game_;
  std::vector<Started> helpers_;
  Started program_;

  void open_namespace();
  // Starts `argv`, inside the namespace when there is one.
  ::testing::AssertionResult spawn(std::vector<std::string> argv, Started& into);
  static void end(Started& started, int signal);
};

}  // namespace zentrel::testing
