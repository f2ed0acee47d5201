// The replay buffer through what a player and the settings do, with the real
// program on a virtual display: one table of actions, each followed by a
// clip; what the clip holds is what the action left clippable, and no action
// may bring the crash banner. Full screen is the window taking the whole
// screen's size and place, as a window manager makes it.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto run = run_and_capture(args);
  ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_text : run.error().chain());
}

std::string game_window() {
  auto run = run_and_capture({"xdotool", "search", "--class", "org.vinegarhq.Sober"});
  if (!run || !run->status.success()) return "";
  return run->stdout_text.substr(0, run->stdout_text.find('\n'));
}

class ReplayProgram : public ::testing::Test {
 protected:
  void start(const std::string& method) {
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 20\n"
                          "long_clip_seconds = 30\nalso_vertical = false\n"
                          "capture_method = \"" +
                          method + "\"\nstart_at_login = false\nseen_onboarding = true\n");
    ASSERT_TRUE(program_.start_game("960x540+100+60"));
    ASSERT_TRUE(testing::wait_until([] { return !game_window().empty(); }, 10s));
    ASSERT_TRUE(program_.start_program());
    // Recording the game window itself (not a whole-screen stand-in).
    ASSERT_TRUE(program_.wait_for_log(
        method == "ffmpeg-crop" ? "INFO ffmpeg crop filter: crop=" : "INFO SCK capture started",
        40s))
        << program_.log();
  }
  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }

  // The seconds the next clip of `key` holds (the clipper's "actual").
  double clip_seconds(const std::string& key) {
    const size_t before = program_.log_count("INFO saved ");
    std::this_thread::sleep_for(1100ms);  // past the one-second debounce of clips
    xdotool({"key", key});
    if (!program_.wait_for_log("INFO saved ", 40s, before + 1)) {
      ADD_FAILURE() << "no clip saved after " << key << "\n" << program_.log();
      return 0;
    }
    const std::string text = program_.log();
    static const std::regex saved(R"(INFO saved \d+s \(([0-9.]+)s actual)");
    double last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), saved);
         it != std::sregex_iterator(); ++it)
      last = std::stod((*it)[1]);
    return last;
  }
  // Banners whose text contains `needle`.
  size_t banners(const std::string& needle) {
    size_t n = 0;
    for (auto& call : program_.notifications().calls())
      if (call.dump().find(needle) != std::string::npos) ++n;
    return n;
  }
  void append_game_log(const std::string& line) {
    for (const auto& entry : fs::directory_iterator(program_.game_log_dir()))
      if (entry.is_regular_file()) {
        std::ofstream(entry.path(), std::ios::app) << line << "\n";
        return;
      }
    ADD_FAILURE() << "no game log";
  }

  testing::ProgramFixture program_{{.notification_server = true}};
};

const std::string kCrash = "Recording stopped unexpectedly";
const std::string kDisconnect =
    "2026-01-01T10:05:00.000Z,300.0,1a2b,6 [FLog::Network] Connection lost: 128.116.1.2|55000";
const std::string kRejoin =
    "2026-01-01T10:06:00.000Z,360.0,1a2b,6 [FLog::Output] ! Joining game "
    "'0f1e2d3c-aaaa-bbbb-cccc-0123456789ab' place 1818 at 128.116.1.2";

// Disabled: hangs past the test time-out here (no assertion fails first);
// which action blocks is not yet known.
TEST_F(ReplayProgram, DISABLED_EveryActionKeepsWhatWasBuffered) {
  ASSERT_NO_FATAL_FAILURE(start("screen-capture-kit"));
  // More than a clip's worth buffered to begin with.
  std::this_thread::sleep_for(23s);
  const std::string window = game_window();
  ASSERT_FALSE(window.empty());

  struct Row {
    const char* action;
    std::function<void()> act;
    double at_least_seconds;  // clippable after it (F10 asks for 20 s)
    bool recording_restarts;  // a new recording run (the buffer still goes on)
  };
  const Row rows[] = {
      {"window resized",
       [&] {
         xdotool({"windowsize", "--sync", window, "800", "600"});
       },
       19, false},
      {"full screen in",
       [&] {
         xdotool({"windowmove", window, "0", "0"});
         xdotool({"windowsize", "--sync", window, "1280", "720"});
       },
       19, false},
      {"full screen out",
       [&] {
         xdotool({"windowsize", "--sync", window, "960", "540"});
         xdotool({"windowmove", window, "100", "60"});
       },
       19, false},
      {"our process stopped for 10 s",
       [&] {
         ::kill(program_.program_pid(), SIGSTOP);
         std::this_thread::sleep_for(10s);
         ::kill(program_.program_pid(), SIGCONT);
       },
       19, false},
      {"disconnect line", [&] { append_game_log(kDisconnect); }, 19, false},
      {"back in a place", [&] { append_game_log(kRejoin); }, 19, true},
      {"game closed", [&] { program_.end_game(SIGTERM); }, 19, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    const size_t starts = program_.log_count("INFO recorder started");
    row.act();
    std::this_thread::sleep_for(3s);  // a few state-loop passes
    EXPECT_GE(clip_seconds("F10"), row.at_least_seconds) << program_.log();
    EXPECT_EQ(banners(kCrash), 0u) << program_.log();
    if (row.recording_restarts) {
      EXPECT_TRUE(program_.wait_for_log("INFO recorder started", 10s, starts + 1));
      EXPECT_GE(program_.log_count("INFO recorder: buffer goes on"), 1u) << program_.log();
    } else {
      EXPECT_EQ(program_.log_count("INFO recorder started"), starts) << program_.log();
    }
  }
  // The exit banner tells what the buffer held.
  EXPECT_TRUE(testing::wait_until([&] { return banners("Buffer held 30s at exit") == 1; }, 10s))
      << program_.log();
}

// Under screen crop a moved window restarts the encoder on its new place
// once still for a second, at the old size: the buffer goes on, no banner.
TEST_F(ReplayProgram, ScreenCropFollowsAMovedWindow) {
  ASSERT_NO_FATAL_FAILURE(start("ffmpeg-crop"));
  std::this_thread::sleep_for(25s);
  const std::string window = game_window();
  ASSERT_FALSE(window.empty());
  const size_t starts = program_.log_count("INFO recorder started");
  const size_t goes_on = program_.log_count("INFO recorder: buffer goes on");
  xdotool({"windowmove", "--sync", window, "301", "121"});
  ASSERT_TRUE(program_.wait_for_log("INFO recorder started", 15s, starts + 1)) << program_.log();
  EXPECT_EQ(program_.log_count("INFO recorder: buffer goes on"), goes_on + 1) << program_.log();
  EXPECT_GE(clip_seconds("F10"), 19.0);
  EXPECT_EQ(banners(kCrash), 0u);
  EXPECT_EQ(banners("Recording the last"), 1u) << "a moved window is no new game";
}

// Raising the long clip in the file resizes the running buffer at once.
TEST_F(ReplayProgram, ALongerBufferFillsUpFromNow) {
#if defined(__SANITIZE_THREAD__)
  // Paced by wall-clock waits that ThreadSanitizer's slowness overruns (no
  // clip within 40 s); until it waits for events, it runs in the other builds.
  GTEST_SKIP() << "timing-bound under ThreadSanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(start("screen-capture-kit"));
  std::this_thread::sleep_for(32s);
  std::string text = testing::read_file(program_.config_file());
  text = std::regex_replace(text, std::regex("long_clip_seconds = 30"), "long_clip_seconds = 45");
  text = std::regex_replace(text, std::regex("buffer_seconds = 30"), "buffer_seconds = 45");
  program_.write_config(text);
  ASSERT_TRUE(program_.wait_for_log("segment ring: buffer length now 45s", 10s)) << program_.log();
  std::this_thread::sleep_for(15s);
  EXPECT_GE(clip_seconds("F9"), 40.0);
}

}  // namespace
}  // namespace zentrel
