// The clip keys in the real program, with a second X client on its display
// that wants the same keys: they are the program's only while the stand-in
// game runs, a combination from config.toml saves a clip, and a key the
// other client held until the game came is had when it comes.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/test_support.h"
#include "support/other_x_client.h"  // Xlib last

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HotkeysProgram : public ::testing::Test {
 protected:
  // config.toml with `keys` ("short_clip_hotkey = …" lines) added.
  void write_config(const std::string& keys = "") {
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
                          "long_clip_seconds = 60\nalso_vertical = false\n"
                          "capture_method = \"screen-area\"\nstart_at_login = false\n"
                          "seen_onboarding = true\n" +
                          keys);
  }
  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }
  std::string log() const { return program_.log(); }
  bool log_reaches(const std::string& needle, size_t times = 1) {
    return program_.wait_for_log(needle, 30s, times);
  }
  // Presses `keys` (xdotool's spelling) once segments are buffered; true
  // when a clip was saved for it.
  bool clip_with(const std::string& keys) {
    EXPECT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 3; }, 30s))
        << log();
    const size_t saved = program_.log_count("INFO saved ");
    auto run = run_and_capture({"xdotool", "key", keys});
    EXPECT_TRUE(run && run->status.success());
    return program_.wait_for_log("INFO saved ", 40s, saved + 1);
  }
  bool banner_says(const std::string& text) {
    return testing::wait_until(
        [&] {
          for (auto& call : program_.notifications().calls())
            if (call.value("body", "").find(text) != std::string::npos) return true;
          return false;
        },
        15s);
  }

  testing::ProgramFixture program_{{.notification_server = true}};
};

TEST_F(HotkeysProgram, KeysAreTheProgramsOnlyWhileTheGameRuns) {
  write_config();
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("/proc watcher installed (initial ROBLOX_RUNNING=false)"))
      << log();
  testing::OtherXClient other;
  EXPECT_TRUE(other.can_grab(XK_F10)) << "no game: F10 belongs to other programs";
  EXPECT_TRUE(other.can_grab(XK_F9));

  ASSERT_TRUE(program_.start_game("1280x720+0+0"));
  ASSERT_TRUE(log_reaches("registered hotkeys (short=F10=true, long=F9=true)")) << log();
  EXPECT_FALSE(other.can_grab(XK_F10)) << "the game runs: F10 saves clips";
  EXPECT_FALSE(other.can_grab(XK_F9));
  EXPECT_TRUE(clip_with("F10")) << log();

  program_.end_game(SIGTERM);
  ASSERT_TRUE(log_reaches("released hotkeys: no game is running")) << log();
  EXPECT_TRUE(other.can_grab(XK_F10)) << "the game ended: F10 is free again";
  EXPECT_TRUE(other.can_grab(XK_F9));
}

TEST_F(HotkeysProgram, ACombinationFromTheConfigFileSavesAClip) {
  write_config("short_clip_hotkey = \"Ctrl+F10\"\nlong_clip_hotkey = \"alt+shift+k\"\n");
  ASSERT_TRUE(program_.start_game("1280x720+0+0"));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("registered hotkeys (short=Ctrl+F10=true, long=Alt+Shift+K=true)"))
      << log();
  ASSERT_TRUE(banner_says("Press Ctrl+F10 or use the tray menu to save a clip.")) << log();
  testing::OtherXClient other;
  EXPECT_TRUE(other.can_grab(XK_F10)) << "bare F10 is not ours";
  EXPECT_FALSE(other.can_grab(XK_F10, ControlMask));
  EXPECT_TRUE(clip_with("ctrl+F10")) << log();
  EXPECT_NE(log().find("INFO hotkey pressed: clip 30s"), std::string::npos);
}

// Another program holds F10 while no game runs: the texts say so; it lets
// go before the game comes, and the grab made when the game starts has it.
TEST_F(HotkeysProgram, AKeyHeldBeforeTheGameIsHadWhenTheGameStarts) {
  write_config();
  testing::OtherXClient other;
  ASSERT_TRUE(other.grab(XK_F10));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("/proc watcher installed")) << log();

  other.release(XK_F10);
  ASSERT_TRUE(program_.start_game("1280x720+0+0"));
  ASSERT_TRUE(log_reaches("registered hotkeys (short=F10=true, long=F9=true)")) << log();
  EXPECT_EQ(program_.log_count("could not register"), 0u) << log();
  EXPECT_TRUE(banner_says("Press F10 or use the tray menu to save a clip.")) << log();
  EXPECT_TRUE(clip_with("F10")) << log();
}

// Held while the game runs: the banner offers the other ways, not the key.
TEST_F(HotkeysProgram, AKeyHeldWhenTheGameStartsIsNotOffered) {
  write_config();
  testing::OtherXClient other;
  ASSERT_TRUE(other.grab(XK_F10));
  ASSERT_TRUE(program_.start_game("1280x720+0+0"));
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("registered hotkeys (short=F10=false, long=F9=true)")) << log();
  EXPECT_TRUE(banner_says("F10 is taken by another program: use the menu or `zentrel --clip "
                          "short` to save a clip."))
      << log();
}

}  // namespace
}  // namespace zentrel
