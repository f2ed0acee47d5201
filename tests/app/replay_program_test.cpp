// The replay buffer through what a player and the settings do, with the real
// program on a virtual display: one table of actions, each followed by a
// clip; what the clip holds is what the action left clippable, and no action
// may bring the crash banner. Full screen is the window taking the whole
// screen, as the window manager makes it.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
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

// Asks the window manager to put `window` into or out of full screen
// ("add" or "remove") and waits until it has.
void full_screen(const std::string& window, const std::string& change) {
  auto run = run_and_capture({"wmctrl", "-i", "-r", window, "-b", change + ",fullscreen"});
  ASSERT_TRUE(run && run->status.success());
  const bool wanted = change == "add";
  EXPECT_TRUE(testing::wait_until([&] {
    auto state = run_and_capture({"xprop", "-id", window, "_NET_WM_STATE"});
    return state && (state->stdout_text.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos) ==
                        wanted;
  }));
}

std::string game_window() {
  auto run =
      run_and_capture({"xdotool", "search", "--onlyvisible", "--class", "org.vinegarhq.Sober"});
  if (!run || !run->status.success()) return "";
  return run->stdout_text.substr(0, run->stdout_text.find('\n'));
}

class ReplayProgram : public ::testing::Test {
 protected:
  void start(const std::string& method, const std::string& geometry = "960x540+100+60") {
    config_ = "output_dir = \"" + clips().string() +
              "\"\nbuffer_seconds = 30\nshort_clip_seconds = 20\n"
              "long_clip_seconds = 30\nalso_vertical = false\n"
              "capture_method = \"" +
              method + "\"\nstart_at_login = false\nseen_onboarding = true\n";
    program_.write_config(config_);
    ASSERT_TRUE(program_.start_game(geometry));
    ASSERT_TRUE(testing::wait_until([] { return !game_window().empty(); }, 10s));
    // A window manager frames, places and full-screens the game as on a
    // desktop. Started after the game's window is up: openbox takes every
    // window there at its start, while one mapped during its start-up may
    // stay unmapped and unmanaged.
    ASSERT_TRUE(program_.start_helper({"openbox", "--sm-disable"}));
    ASSERT_TRUE(testing::wait_until([] {
      auto run = run_and_capture({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
      const std::string window = game_window();
      return run && !window.empty() &&
             run->stdout_text.find(fmt::format("{:#x}", std::stoul(window))) != std::string::npos;
    }));
    ASSERT_TRUE(program_.start_program());
    // Recording the game window itself (not a whole-screen stand-in).
    ASSERT_TRUE(program_.wait_for_log(
        method == "screen-area" ? "INFO x11grab area: 960x540+" : "INFO window capture started", 40s))
        << program_.log();
  }
  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }

  // Waits until `count` more segments are on disk than now: the encoder
  // has gone on through whatever just happened.
  bool more_segments(size_t count, std::chrono::seconds timeout) {
    const std::set<fs::path> before = program_.segment_files();
    return testing::wait_until(
        [&] {
          size_t fresh = 0;
          for (const fs::path& file : program_.segment_files()) fresh += !before.contains(file);
          return fresh >= count;
        },
        timeout);
  }
  // Waits until at least `count` segments are on disk.
  bool segments_buffered(size_t count, std::chrono::seconds timeout) {
    return testing::wait_until([&] { return program_.segments_on_disk() >= count; }, timeout);
  }

  // Asks for the short clip with `zentrel --clip short` instead of a key.
  static constexpr char kClipCommand[] = "zentrel --clip short";

  // The seconds the next clip of `key` holds (the clipper's "actual"); the
  // clip's path in `path` when given. A press with nothing recorded since
  // the last clip is answered by that clip.
  double clip_seconds(const std::string& key, fs::path* path = nullptr) {
    // Clips closer than a second apart are one press to the program.
    std::this_thread::sleep_until(last_press_ + 1100ms);
    const auto answers = [&] {
      return program_.log_count("INFO saved ") + program_.log_count(kNothingNew);
    };
    const size_t before = answers();
    if (key == kClipCommand)
      EXPECT_TRUE(run_and_capture({testing::program_path().string(), "--clip", "short"}));
    else
      xdotool({"key", key});
    last_press_ = std::chrono::steady_clock::now();
    if (!testing::wait_until([&] { return answers() > before; }, 40s)) {
      ADD_FAILURE() << "no clip saved after " << key << "\n" << program_.log();
      return 0;
    }
    const std::string text = program_.log();
    static const std::regex answer(
        R"(INFO (?:saved \d+s \(([0-9.]+)s actual, \d+ segments\) → |clip: nothing new since the last clip; it stays )(.*))");
    std::map<std::string, double> saved;
    std::string last;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), answer);
         it != std::sregex_iterator(); ++it) {
      last = (*it)[2].str();
      if ((*it)[1].matched) saved[last] = std::stod((*it)[1]);
    }
    if (path) *path = last;
    return saved[last];
  }
  static constexpr const char* kNothingNew = "INFO clip: nothing new since the last clip";
  // Banners whose text contains `needle`.
  size_t banners(const std::string& needle) {
    size_t n = 0;
    for (auto& call : program_.notifications().calls())
      if (call.dump().find(needle) != std::string::npos) ++n;
    return n;
  }
  void rewrite_config(const std::string& from, const std::string& to) {
    config_ = std::regex_replace(config_, std::regex(from), to);
    program_.write_config(config_);
  }

  testing::ProgramFixture program_{{.notification_server = true}};
  std::string config_;
  std::chrono::steady_clock::time_point last_press_{};
};

const std::string kCrash = "Recording stopped unexpectedly";

std::string video_size(const fs::path& clip) {
  auto run = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0", clip.string()});
  return run ? run->stdout_text : "";
}

// Window capture through what a player and the settings do. After each
// action the program is left to live through it (new segments, or the
// stop or start it brings), then a clip shows what stayed clippable.
TEST_F(ReplayProgram, EveryActionKeepsWhatWasBuffered) {
  // At an odd place: the clip is still the window's exact size.
  ASSERT_NO_FATAL_FAILURE(start("window", "960x540+101+61"));
  ASSERT_TRUE(segments_buffered(21, 60s)) << program_.log();
  fs::path first_clip;
  EXPECT_GE(clip_seconds("F10", &first_clip), 19.0);
  EXPECT_EQ(video_size(first_clip), "960,540\n");
  const std::string window = game_window();
  ASSERT_FALSE(window.empty());

  enum class After { kGoesOn, kStops, kStarts };
  struct Row {
    const char* action;
    std::function<void()> act;
    After after;
    const char* key = "F10";      // 20 s asked
    double at_least_seconds = 19;  // clippable after the action
  };
  const Row rows[] = {
      {"window resized to an odd size",
       [&] { xdotool({"windowsize", "--sync", window, "801", "601"}); }, After::kGoesOn},
      {"full screen in", [&] { full_screen(window, "add"); }, After::kGoesOn},
      {"full screen out", [&] { full_screen(window, "remove"); }, After::kGoesOn},
      {"window moved", [&] { xdotool({"windowmove", "--sync", window, "301", "121"}); },
       After::kGoesOn},
      {"settings saved with the same method",
       [&] {
         rewrite_config("buffer_seconds = 30", "buffer_seconds = 31");
         EXPECT_TRUE(program_.wait_for_log("segment ring: buffer length now 31s", 10s))
             << program_.log();
       },
       After::kGoesOn},
      // Past the 5 s stall time, and far enough short of the 10 s a clip
      // reaches across that a loaded machine's delays stay within it.
      {"our process held past the stall time",
       [&] { program_.hold_program(6s); }, After::kGoesOn},
      {"left the place", [&] { program_.tell_game("leave"); }, After::kStops},
      {"joined again", [&] { program_.tell_game("join 1818"); }, After::kStarts},
      {"disconnected", [&] { program_.tell_game("disconnect"); }, After::kStops},
      {"back in a place", [&] { program_.tell_game("join 1818"); }, After::kStarts},
      {"long clip raised: the buffer fills up from now",
       [&] {
         rewrite_config("long_clip_seconds = 30", "long_clip_seconds = 45");
         rewrite_config("buffer_seconds = 31", "buffer_seconds = 45");
         EXPECT_TRUE(program_.wait_for_log("segment ring: buffer length now 45s", 10s))
             << program_.log();
         EXPECT_TRUE(segments_buffered(45, 60s)) << program_.log();
       },
       After::kGoesOn, "F9", 40},
      // The keys are other programs' once the game is gone; the buffer is
      // still clipped through the clip command.
      {"game closed", [&] { program_.end_game(SIGTERM); }, After::kStops, kClipCommand},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    const size_t starts = program_.log_count("INFO recorder started");
    const size_t stops = program_.log_count("INFO recorder stopped");
    row.act();
    switch (row.after) {
      case After::kGoesOn:
        EXPECT_TRUE(more_segments(2, 20s)) << program_.log();
        EXPECT_EQ(program_.log_count("INFO recorder started"), starts) << program_.log();
        break;
      case After::kStops:
        EXPECT_TRUE(program_.wait_for_log("INFO recorder stopped", 20s, stops + 1))
            << program_.log();
        break;
      case After::kStarts:
        EXPECT_TRUE(program_.wait_for_log("INFO recorder started", 20s, starts + 1))
            << program_.log();
        EXPECT_GE(program_.log_count("INFO recorder: buffer goes on"), 1u) << program_.log();
        EXPECT_TRUE(more_segments(2, 20s)) << program_.log();
        break;
    }
    EXPECT_GE(clip_seconds(row.key), row.at_least_seconds) << program_.log();
    EXPECT_EQ(banners(kCrash), 0u) << program_.log();
  }
  // The exit banner tells what the buffer held.
  EXPECT_TRUE(testing::wait_until(
      [&] { return banners("recording stopped with 45 seconds buffered") == 1; }, 10s))
      << program_.log();
}

// Under screen crop a moved window restarts the encoder on its new place
// once still for a second, at the old size: the buffer goes on, no banner.
TEST_F(ReplayProgram, ScreenCropFollowsAMovedWindow) {
  ASSERT_NO_FATAL_FAILURE(start("screen-area"));
  ASSERT_TRUE(segments_buffered(21, 60s)) << program_.log();
  const std::string window = game_window();
  ASSERT_FALSE(window.empty());
  const size_t starts = program_.log_count("INFO recorder started");
  const size_t goes_on = program_.log_count("INFO recorder: buffer goes on");
  xdotool({"windowmove", "--sync", window, "301", "121"});
  ASSERT_TRUE(program_.wait_for_log("INFO recorder started", 15s, starts + 1)) << program_.log();
  EXPECT_EQ(program_.log_count("INFO recorder: buffer goes on"), goes_on + 1) << program_.log();
  // The window's new place to the pixel (inside the frame the window
  // manager put at 301,121).
  auto info = run_and_capture({"xwininfo", "-id", window});
  ASSERT_TRUE(info && info->status.success());
  std::smatch x, y;
  ASSERT_TRUE(std::regex_search(info->stdout_text, x, std::regex(R"(Absolute upper-left X:\s+(\d+))")));
  ASSERT_TRUE(std::regex_search(info->stdout_text, y, std::regex(R"(Absolute upper-left Y:\s+(\d+))")));
  EXPECT_GE(program_.log_count("INFO x11grab area: 960x540+" + x[1].str() + "+" + y[1].str()), 1u)
      << program_.log();
  EXPECT_GE(clip_seconds("F10"), 19.0);
  EXPECT_EQ(banners(kCrash), 0u);
  EXPECT_EQ(banners("Zentrel keeps the last"), 1u) << "a moved window is no new game";
}

}  // namespace
}  // namespace zentrel
