// The window-capture method in a real Wayland session (sway headless,
// PipeWire, WirePlumber, xdg-desktop-portal with the wlroots backend): a
// Sober-like game drawing a native Wayland window, which no X11 capture can
// see, is recorded through the portal; "zentrel --clip short" saves a clip
// of it; a second launch brings the same source back with the kept token.
// Fake backends stand in for what wlroots lacks: a window source type, a
// cancelled dialog, a refused token, global shortcuts.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/subprocess.h"
#include "capture/private_pulse.h"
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
      run_and_capture({testing::program_path().string(), "--clip", length});
  if (!run) return {};
  return {run->status.code.value_or(-1), run->stderr_text};
}

// The window the fake screen-cast backend shares (tools/wayland/
// pipewire_window_source.cpp): its size and colours, as RGB.
constexpr uint32_t kSharedLeft = 0xd02820;
constexpr uint32_t kSharedRight = 0x2040d0;
constexpr uint32_t kSharedBar = 0xf0e020;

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

// Whether the pixel at (x, y) of a 64×36 frame lies near `rgb`.
bool pixel_near(const std::string& frame, int x, int y, uint32_t rgb) {
  const size_t at = size_t(y * 64 + x) * 3;
  return at + 3 <= frame.size() && pixels_near(frame.substr(at, 3), rgb) == 1;
}

// The mean volume of `video`'s sound track in dB, or nothing without one.
std::optional<double> mean_volume_db(const fs::path& video) {
  auto run = run_and_capture({"ffmpeg", "-hide_banner", "-nostats", "-i", video.string(), "-map",
                              "0:a", "-af", "volumedetect", "-f", "null", "-"});
  std::smatch m;
  if (!run || !std::regex_search(run->stderr_text, m, std::regex(R"(mean_volume: (-?[0-9.]+) dB)")))
    return std::nullopt;
  return std::stod(m[1].str());
}

// A .portal file for tools/fake_portal serving `interfaces`.
fs::path fake_portal_file(const fs::path& dir, const std::string& interfaces) {
  const fs::path file = dir / "zentrelfake.portal";
  testing::write_file(file,
                      "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.zentrelfake\n"
                      "Interfaces=" +
                          interfaces + ";\nUseIn=sway\n");
  return file;
}

std::string fake_portal_command(const fs::path& record, const std::string& mode) {
  return testing::tool_path("fake_portal").string() +
         " --name org.freedesktop.impl.portal.desktop.zentrelfake --record " + record.string() +
         " " + mode;
}

// The calls the fake backend saw of `method`.
std::vector<nlohmann::json> fake_calls(const fs::path& record, const std::string& method) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(testing::read_file(record));
  for (std::string line; std::getline(lines, line);) {
    auto call = nlohmann::json::parse(line, nullptr, false);
    if (!call.is_discarded() && call.value("method", "") == method) out.push_back(call);
  }
  return out;
}

class WaylandCapture : public ::testing::Test {
 protected:
  explicit WaylandCapture(testing::WaylandSessionOptions options = {},
                          testing::ProgramOptions program = {})
      : program_(program), session_(std::move(options)) {}

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.why();
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 5\n"
                          "long_clip_seconds = 10\nalso_vertical = false\n"
                          "capture_method = \"window\"\nrecord_audio = " +
                          (record_audio_ ? "true" : "false") +
                          "\nstart_at_login = false\nseen_onboarding = true\n" + extra_config_);
    // The game as the player runs it: a process named sober.
    const fs::path sober = program_.root() / "sober";
    fs::copy_file(testing::tool_path("wayland_game_window"), sober);
    ASSERT_TRUE(
        program_.start_helper({sober.string(), "--log-dir", program_.game_log_dir().string()}));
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
    const std::string text = program_.log();
    const std::string marker = " segments) → ";
    const size_t at = text.rfind(marker);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    return text.substr(at + marker.size(), end - at - marker.size());
  }

  fs::path token_file() const {
    return program_.home() / ".local/state/zentrel/screencast-restore-token";
  }

  // More lines of config.toml.
  std::string extra_config_;
  bool record_audio_ = false;  // set by a subclass's constructor
  testing::ProgramFixture program_;
  // After the program's fixture: its environment (bus, displays, runtime
  // folder) is the one the program sees.
  testing::WaylandSession session_;
  testing::ScopedEnv state_env_{"XDG_STATE_HOME", (program_.home() / ".local" / "state").string()};
};

TEST_F(WaylandCapture, RecordsTheNativeWindowThroughThePortalAndClipsOnTheCommand) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("window capture started", 40)) << program_.log();
  // The wlroots backend shares whole outputs and says so (source type 1).
  EXPECT_NE(program_.log().find("recording the portal's monitor (1280x720)"), std::string::npos)
      << program_.log();

  const ClipRun run = clip_when_recorded();
  ASSERT_EQ(run.code, 0) << run.err << program_.log();
  const fs::path clip = saved_clip(1);
  ASSERT_FALSE(clip.empty()) << program_.log();

  // The recorded output shows the game's field and its moving bar. The bar
  // leaves the window at its right edge, a sliver too thin to outlast the
  // scaling: a few instants apart, it shows in most.
  size_t frames_with_bar = 0;
  for (double at_s : {0.3, 0.5, 0.7, 0.9}) {
    const std::string frame = frame_rgb(clip, at_s);
    ASSERT_EQ(frame.size(), 64u * 36u * 3u);
    EXPECT_GT(pixels_near(frame, kField), 64u * 36u / 2) << at_s;
    frames_with_bar += pixels_near(frame, kBar) > 0;
  }
  EXPECT_GE(frames_with_bar, 2u);

  // The token the portal gave is kept in the state folder, not the config.
  const fs::path token = program_.home() / ".local/state/zentrel/screencast-restore-token";
  EXPECT_TRUE(fs::exists(token));
  EXPECT_EQ(testing::read_file(program_.config_file()).find("restore"), std::string::npos);

  // A second launch brings the same source back with that token.
  program_.stop_program();
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("window capture started", 40, 2)) << program_.log();
  EXPECT_NE(program_.log().find("kept choice"), std::string::npos) << program_.log();
}

// A desktop whose portal shares single windows (GNOME, KDE): the fake
// backend serves the picked window as a real PipeWire node; the session's
// sound is PipeWire's PulseAudio server, as on those desktops.
class WaylandWindowSource : public WaylandCapture {
 protected:
  // One record per test: the folder outlives each.
  static fs::path record() {
    return record_dir_.path() /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            ".jsonl");
  }
  WaylandWindowSource()
      : WaylandCapture({.backends = {{fake_portal_file(record_dir_.path(),
                                                       "org.freedesktop.impl.portal.ScreenCast"),
                                      fake_portal_command(record(), "--screencast window")}},
                        .wlr_backend = false,
                        .sound = true},
                       {.panel = true, .notification_server = true}) {
    record_audio_ = true;
  }
  bool banner_sent(const std::string& text) {
    for (auto& call : program_.notifications().calls())
      if (call.dump().find(text) != std::string::npos) return true;
    return false;
  }
  static inline testing::TempDir record_dir_;
};

TEST_F(WaylandWindowSource, RecordsThePickedWindowWithSoundAndBringsItBackWithoutTheDialog) {
  // Sound playing on the desktop the whole time.
  auto tone = testing::play_tone(record_dir_.path(), 120);
  ASSERT_TRUE(tone) << tone.error().chain();

  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("window capture started (audio=true)", 40))
      << program_.log() << testing::read_file(record());
  EXPECT_NE(program_.log().find("recording the portal's window (640x360)"), std::string::npos)
      << program_.log();
  EXPECT_TRUE(log_reaches("INFO system audio: recording zentrel_null.monitor", 10))
      << program_.log();
  const ClipRun run = clip_when_recorded();
  ASSERT_EQ(run.code, 0) << run.err << program_.log();
  const fs::path clip = saved_clip(1);
  ASSERT_FALSE(clip.empty()) << program_.log();

  // The window's picture, the right way round: red left, blue right, the
  // moving bar along the top.
  const std::string frame = frame_rgb(clip, 0.5);
  ASSERT_EQ(frame.size(), 64u * 36u * 3u);
  EXPECT_TRUE(pixel_near(frame, 12, 30, kSharedLeft));
  EXPECT_TRUE(pixel_near(frame, 52, 30, kSharedRight));
  EXPECT_GT(pixels_near(frame, kSharedLeft), 64u * 36u / 4);
  EXPECT_GT(pixels_near(frame, kSharedRight), 64u * 36u / 4);
  EXPECT_GT(pixels_near(frame, kSharedBar), 0u);
  // The desktop's sound is in the clip.
  const auto volume = mean_volume_db(clip);
  ASSERT_TRUE(volume) << "no sound track";
  EXPECT_GT(*volume, -40.0);

  // The user picked a window in the one dialog: nothing to say about monitors.
  EXPECT_EQ(fake_calls(record(), "Dialog").size(), 1u);
  EXPECT_FALSE(banner_sent("Recording the whole monitor"));
  ASSERT_TRUE(fs::exists(token_file()));
  const std::string token = testing::read_file(token_file());

  // The next launch names the kept choice; the portal hands the backend its
  // restore data and the same window comes back without the dialog.
  program_.stop_program();
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("window capture started", 40, 2)) << program_.log();
  EXPECT_NE(program_.log().find("recording the portal's window (640x360, kept choice)"),
            std::string::npos)
      << program_.log();
  const auto selects = fake_calls(record(), "SelectSources");
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_FALSE(selects[0]["args"][3].contains("restore_data")) << selects[0].dump();
  EXPECT_EQ(selects[1]["args"][3]["restore_data"].dump(), R"(["zentrelfake",1,"window:sober-1"])");
  EXPECT_EQ(fake_calls(record(), "Start").size(), 2u);
  EXPECT_EQ(fake_calls(record(), "Dialog").size(), 1u);
  EXPECT_EQ(testing::read_file(token_file()), token);
}

// The shared window closes (the player quit the game): its node goes away
// and the recording ends as the game's does, with no crash report; the portal
// is not asked again for the same game, only once another game runs.
TEST_F(WaylandWindowSource, AWindowThatClosesEndsTheRecordingWhichStartsAgainForTheNextGame) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("window capture started", 40))
      << program_.log() << testing::read_file(record());
  auto closed =
      run_and_capture({"dbus-send", "--session", "--print-reply",
                       "--dest=org.freedesktop.impl.portal.desktop.zentrelfake",
                       "/org/freedesktop/portal/desktop", "app.zentrel.FakePortal.CloseWindow"});
  ASSERT_TRUE(closed && closed->status.success());
  ASSERT_TRUE(log_reaches("screen cast: the source closed", 20)) << program_.log();
  ASSERT_TRUE(log_reaches("the game window closed — recording ends", 20)) << program_.log();
  ASSERT_TRUE(log_reaches("the desktop portal is asked when the game starts again", 30))
      << program_.log();
  EXPECT_EQ(program_.log().find("recorder crashed"), std::string::npos) << program_.log();
  EXPECT_EQ(fake_calls(record(), "Dialog").size(), 1u) << testing::read_file(record());

  // Another game process: the portal is asked for it (the kept choice named
  // the closed window, so the dialog shows).
  const fs::path sober = program_.root() / "sober";
  ASSERT_TRUE(
      program_.start_helper({sober.string(), "--log-dir", program_.game_log_dir().string()}));
  ASSERT_TRUE(log_reaches("window capture started", 60, 2)) << program_.log();
  EXPECT_EQ(fake_calls(record(), "Dialog").size(), 2u) << testing::read_file(record());

  const ClipRun run = clip_when_recorded();
  ASSERT_EQ(run.code, 0) << run.err << program_.log();
  const fs::path clip = saved_clip(1);
  ASSERT_FALSE(clip.empty()) << program_.log();
  EXPECT_TRUE(pixel_near(frame_rgb(clip, 0.5), 12, 30, kSharedLeft));
}

// "Choose what to record…" while recording: the recording goes on while the
// portal asks, and gives way to the new choice once it is made, with no crash
// report.
TEST_F(WaylandWindowSource, ChoosingAgainKeepsRecordingUntilTheNewChoiceStarts) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("window capture started", 40))
      << program_.log() << testing::read_file(record());
  ASSERT_TRUE(program_.panel().wait_for_item(15000));
  ASSERT_TRUE(program_.panel().click("Choose what to record…")) << program_.panel().layout().dump();
  ASSERT_TRUE(log_reaches("window capture started", 60, 2)) << program_.log();
  // The dialog asked without the kept choice; the old recording stopped only
  // after the new stream was there.
  EXPECT_EQ(fake_calls(record(), "Dialog").size(), 2u) << testing::read_file(record());
  const std::string log = program_.log();
  const size_t second_node = log.find("screen cast: node", log.find("screen cast: node") + 1);
  ASSERT_NE(second_node, std::string::npos) << log;
  EXPECT_LT(second_node, log.find("window capture stop: tearing down session")) << log;
  EXPECT_EQ(log.find("recorder crashed"), std::string::npos) << log;
  EXPECT_FALSE(banner_sent("Capture pipeline died"));
}

// The desktop's own key binding, through the portal's global shortcuts.
class WaylandShortcuts : public WaylandCapture {
 protected:
  static fs::path record() { return record_dir_.path() / "calls.jsonl"; }
  WaylandShortcuts()
      : WaylandCapture(
            {.backends = {{fake_portal_file(record_dir_.path(),
                                            "org.freedesktop.impl.portal.GlobalShortcuts"),
                           fake_portal_command(record(), "--shortcuts")}}}) {}
  static inline testing::TempDir record_dir_;
};

TEST_F(WaylandShortcuts, APortalShortcutSavesAClip) {
  ASSERT_TRUE(program_.start_program());
  // The shortcuts come with the session, under one fixed token; this backend
  // binds nothing from there, so they are bound once, and what it bound is told.
  ASSERT_TRUE(log_reaches("portal shortcuts: bound: clip-long = no key (Save a long clip), "
                          "clip-short = no key (Save a short clip)",
                          40))
      << program_.log();
  const auto creates = fake_calls(record(), "CreateSession");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_NE(creates[0]["args"][1].get<std::string>().find("/zentrel"), std::string::npos)
      << creates[0].dump();
  EXPECT_NE(creates[0].dump().find("clip-short"), std::string::npos) << creates[0].dump();
  const auto binds = fake_calls(record(), "BindShortcuts");
  ASSERT_EQ(binds.size(), 1u);
  // The configured keys are offered as the preferred triggers.
  const std::string shortcuts = binds[0]["args"][2].dump();
  EXPECT_NE(shortcuts.find(
                R"(["clip-short",{"description":"Save a short clip","preferred_trigger":"F10"}])"),
            std::string::npos)
      << shortcuts;
  EXPECT_NE(shortcuts.find(R"("clip-long")"), std::string::npos) << shortcuts;

  ASSERT_TRUE(log_reaches("window capture started", 40)) << program_.log();
  // A key press on the desktop: the backend's Activated reaches us through the frontend.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto run = run_and_capture({"dbus-send", "--session", "--print-reply",
                                    "--dest=org.freedesktop.impl.portal.desktop.zentrelfake",
                                    "/org/freedesktop/portal/desktop",
                                    "app.zentrel.FakePortal.Activate", "string:clip-short"});
        return run && run->status.success() &&
               program_.log().find("INFO saved 5s") != std::string::npos;
      },
      std::chrono::seconds(40)))
      << program_.log() << testing::read_file(record());
  EXPECT_NE(program_.log().find("portal shortcut activated: clip-short"), std::string::npos);
}

// Combinations are offered in the shortcuts' own spelling.
class WaylandShortcutCombinations : public WaylandShortcuts {
 protected:
  WaylandShortcutCombinations() {
    extra_config_ = "short_clip_hotkey = \"Ctrl+Alt+F10\"\nlong_clip_hotkey = \"Super+Shift+k\"\n";
  }
};

TEST_F(WaylandShortcutCombinations, AreOfferedAsTheDesktopWritesThem) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("portal shortcuts: bound:", 40)) << program_.log();
  const auto binds = fake_calls(record(), "BindShortcuts");
  ASSERT_EQ(binds.size(), 1u);
  const std::string shortcuts = binds[0]["args"][2].dump();
  EXPECT_NE(shortcuts.find(R"("preferred_trigger":"CTRL+ALT+F10")"), std::string::npos)
      << shortcuts;
  EXPECT_NE(shortcuts.find(R"("preferred_trigger":"SHIFT+LOGO+k")"), std::string::npos)
      << shortcuts;
}

// What the user sees when the portal gives nothing.
class WaylandRefusal : public WaylandCapture {
 protected:
  static fs::path record() { return record_dir_.path() / "calls.jsonl"; }
  explicit WaylandRefusal(const std::string& mode)
      : WaylandCapture({.backends = {{fake_portal_file(record_dir_.path(),
                                                       "org.freedesktop.impl.portal.ScreenCast"),
                                      fake_portal_command(record(), "--screencast " + mode)}},
                        .wlr_backend = false},
                       {.panel = true, .notification_server = true}) {}
  std::vector<nlohmann::json> banners(const std::string& text) {
    std::vector<nlohmann::json> out;
    for (auto& call : program_.notifications().calls())
      if (call.dump().find(text) != std::string::npos) out.push_back(call);
    return out;
  }
  static inline testing::TempDir record_dir_;
};

class WaylandCancelled : public WaylandRefusal {
 protected:
  WaylandCancelled() : WaylandRefusal("cancel") {}
};

TEST_F(WaylandCancelled, OneBannerNoRetriesUntilTheUserChoosesAgain) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(testing::wait_until([&] { return !banners("dialog was cancelled").empty(); },
                                  std::chrono::seconds(40)))
      << program_.log();
  // The Controller's next attempt fails at once with the same reason; the
  // portal is not asked again.
  ASSERT_TRUE(log_reaches("recorder failed to start: the screen-cast dialog was cancelled", 40))
      << program_.log();
  EXPECT_EQ(fake_calls(record(), "Start").size(), 1u);
  EXPECT_EQ(banners("dialog was cancelled").size(), 1u);

  // The tray's entry asks again: the tray drawn through Qt's Wayland
  // platform still registers with the panel and takes clicks.
  ASSERT_TRUE(program_.panel().wait_for_item(15000));
  EXPECT_NE(program_.log().find("INFO ui: Qt platform wayland"), std::string::npos)
      << program_.log();
  ASSERT_TRUE(program_.panel().click("Choose what to record…")) << program_.panel().layout().dump();
  EXPECT_TRUE(testing::wait_until([&] { return fake_calls(record(), "Start").size() == 2; },
                                  std::chrono::seconds(30)))
      << program_.log();
}

class WaylandTokenRefused : public WaylandRefusal {
 protected:
  WaylandTokenRefused() : WaylandRefusal("fail") {}
  // A kept token the portal refuses: forgotten, told once, not offered again.
  void expect_refused(const std::string& kept, size_t backend_calls) {
    const fs::path token = program_.home() / ".local/state/zentrel/screencast-restore-token";
    testing::write_file(token, kept + "\n");
    ASSERT_TRUE(program_.start_program());
    ASSERT_TRUE(testing::wait_until([&] { return !banners("refused the kept choice").empty(); },
                                    std::chrono::seconds(40)))
        << program_.log();
    EXPECT_FALSE(fs::exists(token));
    ASSERT_TRUE(log_reaches("recorder failed to start: the portal refused the kept choice", 40))
        << program_.log();
    // Each of the backend's steps ran at most once: no retries.
    EXPECT_EQ(fake_calls(record(), "SelectSources").size(), backend_calls);
    EXPECT_EQ(fake_calls(record(), "Start").size(), backend_calls);
    EXPECT_EQ(banners("refused the kept choice").size(), 1u);
  }
};

// The frontend answers SelectSources with an error for a token it cannot read.
TEST_F(WaylandTokenRefused, AMalformedTokenIsRefusedByThePortal) {
  expect_refused("a-token-from-an-earlier-run", 0);
}

// A well-formed token the frontend does not know reaches the backend, which refuses the start.
TEST_F(WaylandTokenRefused, AnUnknownTokenIsRefusedByTheBackend) {
  expect_refused("3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b", 1);
}

TEST_F(WaylandCapture, TheCommandSaysWhyWhenNothingCanBeClipped) {
  // No program on the bus.
  ClipRun run = clip_command("short");
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Zentrel is not running"), std::string::npos) << run.err;
  run = clip_command("medium");
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("--clip takes short or long"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zentrel
