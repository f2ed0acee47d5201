// The real program with the default capture method: a private display with
// the stand-in game full-screen and a green window over its corner, a private
// sound server playing a tone, a logo picked by the user, a hotkey press, and
// the saved clip checked with ffprobe and a decoded frame.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "capture/png_writer.h"
#include "capture/private_pulse.h"
#include "support/linux_words.h"
#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::string run_text(const std::vector<std::string>& argv, bool want_stderr = false) {
  auto run = run_and_capture(argv);
  if (!run) return "";
  return want_stderr ? run->stderr_text : run->stdout_text;
}

std::string probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_text(argv);
}

class WindowRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything else as a new user has it: window capture, sound, title bar
    // exclusion (nothing to cut on a full-screen window).
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
                          "long_clip_seconds = 60\nalso_vertical = false\n"
                          "start_at_login = false\nseen_onboarding = true\n");
    // The user's logo: a magenta block of 200 × 80.
    testing::write_png(program_.home() / ".config" / "Zentrel" / "custom_watermark.png", 200, 80, 6,
                       8, [] {
                         std::vector<uint8_t> pixels;
                         for (int i = 0; i < 200 * 80; ++i)
                           pixels.insert(pixels.end(), {255, 0, 255, 255});
                         return pixels;
                       }());
    ASSERT_TRUE(pulse_.ready());
    auto tone = pulse_.play_tone(90);
    ASSERT_TRUE(tone) << tone.error().chain();
    tone_.emplace(std::move(*tone));

    ASSERT_TRUE(program_.start_game("1280x720+0+0"));
    ASSERT_TRUE(testing::wait_until([] {
      return !run_text({"xdotool", "search", "--onlyvisible", "--class", "org.vinegarhq.Sober"})
                  .empty();
    }));
    ASSERT_TRUE(program_.start_helper(
        {testing::tool_path("solid_window").string(), "400x300+0+0", "00FF00"}));
    ASSERT_TRUE(testing::wait_until([] {
      return !run_text({"xdotool", "search", "--onlyvisible", "--class", "SolidWindow"}).empty();
    }));
    ASSERT_TRUE(program_.start_program());
  }

  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }
  std::string log() const { return program_.log(); }
  bool log_shows(const std::string& needle, int seconds) {
    return program_.wait_for_log(needle, std::chrono::seconds(seconds));
  }

  // The sound server and its tone outlive the program: declared first.
  testing::TempDir sound_dir_;
  testing::PrivatePulse pulse_{sound_dir_.path()};
  std::optional<Subprocess> tone_;
  testing::ProgramFixture program_{{.notification_server = true}};
};

TEST_F(WindowRecording, ClipHoldsTheGameWindowWithSoundAndLogo) {
  ASSERT_TRUE(log_shows("recorder started", 40)) << log();
  EXPECT_NE(log().find("INFO window capture started (audio=true)"), std::string::npos) << log();
  ASSERT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 10; },
                                  std::chrono::seconds(60)))
      << log();
  EXPECT_NE(log().find("INFO system audio: recording zentrel_null.monitor"), std::string::npos);

  ASSERT_TRUE(run_and_capture({"xdotool", "key", "F10"}));
  ASSERT_TRUE(log_shows("INFO saved 30s", 40)) << log();
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(saved 30s \([0-9.]+s actual, [0-9]+ segments\) → (.*))")));
  const std::string clip = m[1].str();

  // The window's size, 60 frames a second, and sound as long as the picture.
  EXPECT_NE(log().find("INFO watermark: custom loaded (200×80 from "), std::string::npos);
  EXPECT_EQ(probe({"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                   "csv=p=0", clip}),
            "1280,720\n");
  const std::string rate = probe(
      {"-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate", "-of", "csv=p=0", clip});
  const size_t slash = rate.find('/');
  ASSERT_NE(slash, std::string::npos) << rate;
  EXPECT_NEAR(std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1)), 60.0, 0.5);
  const double video_s = std::stod(probe(
      {"-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0", clip}));
  const std::string audio_duration =
      probe({"-select_streams", "a:0", "-show_entries", "stream=duration", "-of", "csv=p=0", clip});
  ASSERT_FALSE(audio_duration.empty()) << "no audio track";
  const double audio_s = std::stod(audio_duration);
  EXPECT_GT(video_s, 5.0);
  EXPECT_NEAR(audio_s, video_s, 0.5);
  const std::string packets = probe({"-select_streams", "v:0", "-count_packets", "-show_entries",
                                     "stream=nb_read_packets", "-of", "csv=p=0", clip});
  EXPECT_NEAR(std::stod(packets), video_s * 60, video_s * 3);

  // The tone is there.
  const std::string volume = run_text({"ffmpeg", "-hide_banner", "-nostats", "-i", clip, "-map",
                                       "0:a", "-af", "volumedetect", "-f", "null", "-"},
                                      /*want_stderr=*/true);
  std::smatch v;
  ASSERT_TRUE(std::regex_search(volume, v, std::regex(R"(mean_volume: (-?[0-9.]+) dB)"))) << volume;
  EXPECT_GT(std::stod(v[1].str()), -40.0) << volume;

  // A frame from the middle: none of the green window, the logo at the lower centre.
  auto frame = run_and_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss",
                                std::to_string(video_s / 2), "-i", clip, "-frames:v", "1", "-f",
                                "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_TRUE(frame);
  const std::string& rgb = frame->stdout_text;
  ASSERT_EQ(rgb.size(), size_t{kWidth} * kHeight * 3);
  auto pixel = [&](int x, int y) {
    const auto* p =
        reinterpret_cast<const uint8_t*>(rgb.data()) + static_cast<size_t>((y * kWidth + x) * 3);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  int green = 0, game_background = 0;
  for (int y = 0; y < 300; y += 5)
    for (int x = 0; x < 400; x += 5) {
      auto [r, g, b] = pixel(x, y);
      if (g > 200 && r < 80 && b < 80) ++green;
      if (g > 40 && g < 90) ++game_background;
    }
  EXPECT_EQ(green, 0);
  EXPECT_GT(game_background, 1000);
  // The logo covers x 540..739, y 540..619; look inside its edges.
  int magenta = 0, inside = 0;
  for (int y = 545; y < 615; y += 5)
    for (int x = 545; x < 735; x += 5, ++inside) {
      auto [r, g, b] = pixel(x, y);
      if (r > 200 && b > 200 && g < 60) ++magenta;
    }
  EXPECT_EQ(magenta, inside);
  auto [r, g, b] = pixel(640, 500);  // just above it: the game
  EXPECT_FALSE(r > 200 && b > 200 && g < 60);

  // The log of a start, a recording and a clip speaks of Linux
  // facilities only, and the home gained no folder of another system.
  const std::string whole_log = log();
  EXPECT_EQ(testing::foreign_log_word(whole_log), "") << whole_log;
  EXPECT_FALSE(fs::exists(program_.home() / "Library"));
}

}  // namespace
}  // namespace zentrel
