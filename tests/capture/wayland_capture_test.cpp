// The window-capture method in a real Wayland session (sway headless,
// PipeWire, WirePlumber, xdg-desktop-portal with the wlroots backend): a
// Sober-like game drawing a native Wayland window, which no X11 capture can
// see, is recorded through the portal; "zentrel --clip short" saves a clip
// of it; a second launch brings the same source back with the kept token.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/program_fixture.h"
#include "support/test_support.h"
#include "support/wayland_session.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;

// The game's colours (see tools/wayland/wayland_game_window.cpp), as RGB.
constexpr uint32_t kField = 0x203060;
constexpr uint32_t kBar = 0xe0c020;

struct ClipRun {
  int code = -1;
  std::string err;
};

ClipRun clip_command(const std::string& length) {
  auto run =
      run_and_capture({(testing::bundle_dir() / "MacOS" / "zentrel").string(), "--clip", length});
  if (!run) return {};
  return {run->status.code.value_or(-1), run->stderr_text};
}

// One frame of `video` at `seconds` as raw RGB bytes, 64×36.
std::string frame_rgb(const fs::path& video, double seconds) {
  auto run = run_and_capture({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i",
                              video.string(), "-frames:v", "1", "-vf", "scale=64:36", "-f",
                              "rawvideo", "-pix_fmt", "rgb24", "-"});
  return run ? run->stdout_text : "";
}

// How many pixels lie within a small distance of `rgb`.
size_t pixels_near(const std::string& frame, uint32_t rgb) {
  size_t n = 0;
  for (size_t i = 0; i + 2 < frame.size(); i += 3) {
    const int dr = static_cast<uint8_t>(frame[i]) - int((rgb >> 16) & 0xff);
    const int dg = static_cast<uint8_t>(frame[i + 1]) - int((rgb >> 8) & 0xff);
    const int db = static_cast<uint8_t>(frame[i + 2]) - int(rgb & 0xff);
    if (std::abs(dr) < 24 && std::abs(dg) < 24 && std::abs(db) < 24) ++n;
  }
  return n;
}

class WaylandCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.why();
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 5\n"
                          "long_clip_seconds = 10\nalso_vertical = false\n"
                          "capture_method = \"screen-capture-kit\"\nrecord_audio = false\n"
                          "start_at_login = false\nseen_onboarding = true\n");
    // The game as the player runs it: a process named Sober.
    const fs::path sober = program_.root() / "Sober";
    fs::copy_file(testing::tool_path("wayland_game_window"), sober);
    ASSERT_TRUE(program_.start_helper({sober.string()}));
  }

  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }
  bool log_reaches(const std::string& needle, int seconds, size_t times = 1) {
    return program_.wait_for_log(needle, std::chrono::seconds(seconds), times);
  }
  // Asks until a segment exists: before that the program refuses, saying why.
  ClipRun clip_when_recorded() {
    ClipRun last;
    testing::wait_until(
        [&] {
          last = clip_command("short");
          return last.code == 0;
        },
        std::chrono::seconds(30));
    return last;
  }
  fs::path saved_clip(size_t times) {
    if (!log_reaches("INFO saved 5s", 40, times)) return {};
    std::smatch m;
    const std::string text = program_.log();
    std::string last;
    for (std::sregex_iterator it(text.begin(), text.end(), std::regex(R"(saved 5s .* → (.*))")),
         end;
         it != end; ++it)
      last = (*it)[1];
    return last;
  }

  testing::ProgramFixture program_;
  // After the program's fixture: its environment (bus, displays, runtime
  // folder) is the one the program sees.
  testing::WaylandSession session_;
  testing::ScopedEnv state_env_{"XDG_STATE_HOME", (program_.home() / ".local" / "state").string()};
};

TEST_F(WaylandCapture, RecordsTheNativeWindowThroughThePortalAndClipsOnTheCommand) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("SCK capture started", 40)) << program_.log();
  EXPECT_NE(program_.log().find("recording the portal's monitor"), std::string::npos);

  const ClipRun run = clip_when_recorded();
  ASSERT_EQ(run.code, 0) << run.err << program_.log();
  const fs::path clip = saved_clip(1);
  ASSERT_FALSE(clip.empty()) << program_.log();

  // The recorded output shows the game's field and its moving bar.
  const std::string frame = frame_rgb(clip, 0.5);
  ASSERT_EQ(frame.size(), 64u * 36u * 3u);
  EXPECT_GT(pixels_near(frame, kField), 64u * 36u / 2);
  EXPECT_GT(pixels_near(frame, kBar), 0u);

  // The token the portal gave is kept in the state folder, not the config.
  const fs::path token = program_.home() / ".local/state/zentrel/screencast-restore-token";
  EXPECT_TRUE(fs::exists(token));
  EXPECT_EQ(testing::read_file(program_.config_file()).find("restore"), std::string::npos);

  // A second launch brings the same source back with that token.
  program_.stop_program();
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("SCK capture started", 40, 2)) << program_.log();
  EXPECT_NE(program_.log().find("kept choice"), std::string::npos) << program_.log();
}

TEST_F(WaylandCapture, TheCommandSaysWhyWhenNothingCanBeClipped) {
  // No program on the bus.
  ClipRun run = clip_command("short");
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Zentrel is not running"), std::string::npos) << run.err;
  run = clip_command("medium");
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("usage: zentrel"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zentrel
