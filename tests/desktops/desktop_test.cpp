// The program on the desktops players run, for real and headless
// (scripts/desktop-session.sh): GNOME 43 (mutter, xdg-desktop-portal-gnome)
// and KDE Plasma 5.27 (KWin, plasmashell, xdg-desktop-portal-kde). The
// portals' own dialogs are driven as a person would (mutter's remote desktop,
// KWin's fake input); the stand-in game draws a native Wayland window.
// Where a desktop is not installed its tests skip, saying so.
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/dbus_fixtures.h"
#include "support/program_fixture.h"
#include "support/test_support.h"
#include "support/wayland_session.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;

// The stand-in game's colours (tools/wayland/wayland_game_window.cpp): its
// field and the bar that moves across it.
constexpr uint32_t kField = 0x203060;
constexpr uint32_t kBar = 0xe0c020;
constexpr int kGameWidth = 960;
constexpr int kGameHeight = 540;

// A video's frame size, "WxH".
std::string video_size(const fs::path& video) {
  auto run = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0:s=x", video.string()});
  if (!run) return "";
  std::string out = run->stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The RGB colour of one pixel of `video`'s frame at `seconds`.
std::optional<uint32_t> pixel_at(const fs::path& video, double seconds, int x, int y) {
  auto run = run_and_capture({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i",
                              video.string(), "-frames:v", "1", "-vf",
                              "crop=2:2:" + std::to_string(x) + ":" + std::to_string(y), "-f",
                              "rawvideo", "-pix_fmt", "rgb24", "-"});
  // Two by two: the video's colour planes are cut in pairs of pixels.
  if (!run || run->stdout_text.size() != 12) return std::nullopt;
  const auto& b = run->stdout_text;
  return (uint32_t(uint8_t(b[0])) << 16) | (uint32_t(uint8_t(b[1])) << 8) | uint8_t(b[2]);
}

// Ends every process whose program is `exe` (the stand-in game, which runs
// in the fixture's process namespace).
void end_processes_of(const fs::path& exe) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(entry.path() / "exe", ignored) == exe) ::kill(std::stoi(name), SIGTERM);
  }
}

// Built with a sanitizer: the program runs several times slower while the
// desktops' dialogs (not instrumented) keep their own pace, and driving them
// by the pointer becomes a race. These tests exercise the desktops; the
// plain build runs them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool near(uint32_t a, uint32_t b) {
  for (int shift : {16, 8, 0})
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 24) return false;
  return true;
}

class Desktop : public ::testing::Test {
 protected:
  explicit Desktop(testing::WaylandSessionOptions options) : session_(std::move(options)) {}

  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "real desktops are driven in the plain build only";
    if (session_.unavailable()) GTEST_SKIP() << session_.why();
    ASSERT_TRUE(session_.ready()) << session_.why();
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 5\n"
                          "long_clip_seconds = 10\nalso_vertical = false\n"
                          "capture_method = \"window\"\nrecord_audio = false\n"
                          "start_at_login = false\nseen_onboarding = true\n");
  }

  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }
  bool log_reaches(const std::string& needle, int seconds, size_t times = 1) {
    return program_.wait_for_log(needle, std::chrono::seconds(seconds), times);
  }
  // The stand-in game, a window of the game's size.
  ::testing::AssertionResult start_game() {
    const fs::path sober = program_.root() / "sober";
    std::error_code ignored;
    fs::copy_file(testing::tool_path("wayland_game_window"), sober,
                  fs::copy_options::overwrite_existing, ignored);
    return program_.start_helper({sober.string(), "--size",
                                  std::to_string(kGameWidth) + "x" + std::to_string(kGameHeight),
                                  "--log-dir", program_.game_log_dir().string()});
  }
  // "zentrel --clip short" until a segment exists, then the clip it saved.
  fs::path clip_when_recorded() {
    testing::wait_until(
        [&] {
          auto run = run_and_capture({testing::program_path().string(), "--clip", "short"});
          return run && run->status.success();
        },
        std::chrono::seconds(30));
    if (!log_reaches("INFO saved 5s", 40)) return {};
    return newest_clip();
  }
  // The clip the log names last.
  fs::path newest_clip() const {
    const std::string text = program_.log();
    const std::string marker = " segments) → ";
    const size_t at = text.rfind(marker);
    if (at == std::string::npos) return {};
    return text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
  }
  // The clip holds the game's window alone: its size, and the game's field
  // in the corner a monitor-sized stream would leave black.
  void expect_the_window_alone(const fs::path& clip) {
    EXPECT_EQ(video_size(clip), std::to_string(kGameWidth) + "x" + std::to_string(kGameHeight));
    const auto corner = pixel_at(clip, 0.2, kGameWidth - 8, kGameHeight - 8);
    ASSERT_TRUE(corner);
    EXPECT_TRUE(near(*corner, kField) || near(*corner, kBar)) << std::hex << *corner;
  }
  // What a session's script wrote, for failure messages.
  std::string session_log(const std::string& name) const {
    return testing::read_file(session_.folder() / "logs" / name);
  }

  testing::ProgramFixture program_;
  // After the program's fixture: the desktop uses its bus, and its
  // environment (compositor, runtime folder) is the one the program sees.
  testing::WaylandSession session_;
  testing::ScopedEnv state_env_{"XDG_STATE_HOME", (program_.home() / ".local" / "state").string()};
};

// Input through mutter's remote desktop (tools/wayland/mutter_input.py),
// held for the test: a headless seat has a keyboard and pointer only then.
class MutterInput {
 public:
  MutterInput() {
    auto started =
        Subprocess::spawn({.argv = {"/usr/bin/python3", std::string(ZENTREL_SOURCE_DIR) +
                                                            "/tools/wayland/mutter_input.py"},
                           .stdin_mode = Stdio::kPipe,
                           .stdout_mode = Stdio::kPipe});
    if (!started) return;
    child_.emplace(std::move(*started));
    ready_ = testing::read_line(child_->stdout_fd(), 20'000) == "ready";
  }
  ~MutterInput() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->wait();
  }
  bool ready() const { return ready_; }
  // One command ("click X Y", "key NAME", "shot FILE"); true once done.
  bool operator()(const std::string& command) {
    if (!ready_) return false;
    const std::string line = command + "\n";
    if (::write(child_->stdin_fd(), line.data(), line.size()) != ssize_t(line.size())) return false;
    return testing::read_line(child_->stdout_fd(), 20'000) == "done";
  }

 private:
  std::optional<Subprocess> child_;
  bool ready_ = false;
};

// A screenshot of GNOME's monitor through `input`, or an empty path.
fs::path gnome_shot(MutterInput& input, const fs::path& png) {
  return input("shot " + png.string()) ? png : fs::path();
}

// How many pixels of two screenshots differ (ImageMagick's compare), or -1.
long pixels_changed(const fs::path& a, const fs::path& b) {
  auto run = run_and_capture(
      {"compare", "-metric", "AE", "-fuzz", "10%", a.string(), b.string(), "null:"});
  if (!run) return -1;
  try {
    return std::stol(run->stderr_text);
  } catch (const std::exception&) {
    return -1;
  }
}

class Gnome : public Desktop {
 protected:
  explicit Gnome(testing::WaylandSessionOptions options = {.desktop = "gnome"})
      : Desktop(std::move(options)) {}

  // The dialog, centred on the 1280x720 monitor: "Single Window", the
  // game's window (the only one), "Share". The dialog shows, and its window
  // list fills, a moment later: tab, pick and share until the recording
  // starts. The shell may still show its overview, which the first click
  // closes: the tab is clicked twice.
  ::testing::AssertionResult share_the_game_window(MutterInput& input, size_t times = 1) {
    // A click that lands on the game before the dialog shows gives the game
    // the focus, and the shell then stacks the dialog below it: the clicks
    // wait until the dialog's body (light, where the game is dark) is
    // on the monitor.
    const fs::path shot = program_.root() / "dialog.png";
    testing::wait_until(
        [&] {
          if (gnome_shot(input, shot).empty()) return false;
          auto pixel = run_and_capture(
              {"convert", shot.string(), "-crop", "1x1+400+300", "-depth", "8", "rgb:-"});
          const std::string rgb = pixel ? pixel->stdout_text : "";
          return rgb.size() == 3 && uint8_t(rgb[0]) > 200 && uint8_t(rgb[1]) > 200 &&
                 uint8_t(rgb[2]) > 200;
        },
        std::chrono::seconds(40));
    testing::wait_until(
        [&] {
          return input("click 568 249") && input("click 568 249") && input("click 640 402") &&
                 input("click 852 249") && log_reaches("screen cast: node", 2, times);
        },
        std::chrono::seconds(40));
    if (log_reaches("window capture started", 30, times)) return ::testing::AssertionSuccess();
    (void)input("shot /tmp/zentrel-gnome-dialog.png");
    return ::testing::AssertionFailure() << "see /tmp/zentrel-gnome-dialog.png\n" << program_.log();
  }

  // Stock GNOME shows no tray: the Zentrel window opens once the program
  // has waited for one. It is closed (Alt+F4, the shell's own key) before
  // the game starts, so that it covers no part of the portal's dialog.
  ::testing::AssertionResult start_and_close_the_zentrel_window(MutterInput& input) {
    if (!program_.start_program()) return ::testing::AssertionFailure() << "no program";
    if (!log_reaches("Zentrel window: shown", 40))
      return ::testing::AssertionFailure() << program_.log();
    if (!testing::wait_until(
            [&] { return input("key Alt+F4") && log_reaches("Zentrel window: hidden", 1); },
            std::chrono::seconds(20)))
      return ::testing::AssertionFailure() << "the window did not close\n" << program_.log();
    return ::testing::AssertionSuccess();
  }

  // Ends the program as the session's end does (SIGTERM): a clean quit.
  ::testing::AssertionResult quit_program() {
    if (::kill(program_.program_pid(), SIGTERM) != 0)
      return ::testing::AssertionFailure() << "no program to end";
    auto status = program_.program().wait();
    if (!status || status->code != 0)
      return ::testing::AssertionFailure() << "the program did not quit cleanly\n"
                                           << program_.log();
    program_.stop_program();
    return ::testing::AssertionSuccess();
  }
};

// GNOME sends a window inside a monitor-sized buffer, its place in each
// buffer's crop: the clip is the window alone, at its own size. The game
// quitting ends the recording as a normal end.
TEST_F(Gnome, TheGameWindowIsRecordedAsItIsAndItsEndIsNoCrash) {
  MutterInput input;
  ASSERT_TRUE(input.ready());
  ASSERT_TRUE(input("key Escape"));  // the shell starts in its overview
  ASSERT_TRUE(start_and_close_the_zentrel_window(input));
  ASSERT_TRUE(start_game());
  ASSERT_TRUE(log_reaches("waiting for the desktop portal", 40)) << program_.log();
  ASSERT_TRUE(share_the_game_window(input));
  EXPECT_NE(program_.log().find("recording the portal's window (960x540)"), std::string::npos)
      << program_.log();

  const fs::path clip = clip_when_recorded();
  ASSERT_FALSE(clip.empty()) << program_.log();
  expect_the_window_alone(clip);

  end_processes_of(program_.root() / "sober");
  ASSERT_TRUE(log_reaches("recorder stopped", 30)) << program_.log();
  EXPECT_NE(program_.log().find("screen cast: the source closed"), std::string::npos);
  EXPECT_EQ(program_.log().find("recorder crashed"), std::string::npos) << program_.log();
}

// Stock GNOME 43 has neither a tray nor the shortcuts portal: the Zentrel
// window opens on its own, the welcome texts say so, and its Quit (Ctrl+Q
// there) ends the program.
TEST_F(Gnome, WithoutATrayTheZentrelWindowOpensAndItsQuitQuits) {
  MutterInput input;
  ASSERT_TRUE(input.ready());
  ASSERT_TRUE(input("key Escape"));
  const fs::path before = gnome_shot(input, program_.root() / "before.png");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("Zentrel window: shown", 40)) << program_.log();
  EXPECT_NE(program_.log().find("desktop offers: tray=false global_shortcuts=false desktop=GNOME"),
            std::string::npos)
      << program_.log();
  // The window is on the monitor: a good part of the screen changed.
  const fs::path after = program_.root() / "window.png";
  EXPECT_TRUE(testing::wait_until(
      [&] { return !gnome_shot(input, after).empty() && pixels_changed(before, after) > 40'000; },
      std::chrono::seconds(20)))
      << "changed " << pixels_changed(before, after) << " pixels; see " << after;
  std::error_code ignored;
  fs::copy_file(after, "/tmp/zentrel-gnome-window.png", fs::copy_options::overwrite_existing,
                ignored);

  ASSERT_TRUE(input("key Ctrl+q"));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto done = program_.program().try_wait();
        return done && done->has_value();
      },
      std::chrono::seconds(20)))
      << program_.log();
  auto status = program_.program().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(program_.log().find("Zentrel window: Quit Zentrel"), std::string::npos)
      << program_.log();
}

// The window shared once comes back on the next launch without the dialog:
// the portal takes the kept choice (GNOME knows the game by its desktop
// file), and the log says it was restored.
TEST_F(Gnome, TheSharedWindowIsKeptForTheNextLaunch) {
  MutterInput input;
  ASSERT_TRUE(input.ready());
  ASSERT_TRUE(input("key Escape"));
  ASSERT_TRUE(start_and_close_the_zentrel_window(input));
  ASSERT_TRUE(start_game());
  ASSERT_TRUE(share_the_game_window(input));
  ASSERT_NE(program_.log().find("(window, chosen)"), std::string::npos) << program_.log();
  ASSERT_TRUE(quit_program());

  // No input now: a dialog would wait for a click that never comes.
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("window capture started", 40, 2))
      << program_.log() << session_log("portal-backend.log");
  const std::string text = program_.log();
  EXPECT_NE(text.find("(window, restored)", text.rfind("loaded config")), std::string::npos)
      << text;
  const fs::path clip = clip_when_recorded();
  ASSERT_FALSE(clip.empty()) << program_.log();
  expect_the_window_alone(clip);
}

class GnomeAppIndicator : public Gnome {
 protected:
  GnomeAppIndicator() : Gnome({.desktop = "gnome", .appindicator = true}) {}
};

// With the AppIndicator extension GNOME has a tray: the icon registers, the
// texts name the tray, and no Zentrel window opens on its own.
TEST_F(GnomeAppIndicator, TheTrayIsTheWayInAndNoWindowOpens) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("status-bar: tray icon registered with the panel's watcher", 40))
      << program_.log();
  ASSERT_TRUE(log_reaches("desktop offers: tray=true global_shortcuts=false desktop=GNOME", 20))
      << program_.log();
  EXPECT_EQ(program_.log().find("Zentrel window: shown"), std::string::npos) << program_.log();
}

class GnomeLateAppIndicator : public Gnome {};

// The AppIndicator extension turned on after the program started: the tray
// icon registers with the watcher it brings; the Zentrel window stays
// available, not forced on again.
TEST_F(GnomeLateAppIndicator, TheTrayIconComesWithTheExtension) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("Zentrel window: shown", 40)) << program_.log();
  auto enabled = run_and_capture(
      {"gdbus", "call", "--session", "--dest", "org.gnome.Shell.Extensions", "--object-path",
       "/org/gnome/Shell/Extensions", "--method", "org.gnome.Shell.Extensions.EnableExtension",
       "ubuntu-appindicators@ubuntu.com"});
  ASSERT_TRUE(enabled && enabled->status.success())
      << (enabled ? enabled->stderr_text : enabled.error().report());
  ASSERT_TRUE(log_reaches("status-bar: tray icon registered with the panel's watcher", 40))
      << program_.log() << session_log("compositor.log");
  EXPECT_EQ(program_.log_count("Zentrel window: shown"), 1u);
}

class Kde : public Desktop {
 protected:
  explicit Kde(testing::WaylandSessionOptions options = {.desktop = "kde"})
      : Desktop(std::move(options)) {}
  // A key or click through KWin's fake input.
  static bool fake_input(std::vector<std::string> args) {
    args.insert(args.begin(), testing::tool_path("kwin_fake_input").string());
    auto run = run_and_capture(args);
    return run && run->status.success();
  }
  static bool click(int x, int y) {
    return fake_input({"click", std::to_string(x), std::to_string(y)});
  }
  // A screenshot of the workspace (tools/wayland/kwin_shot.py).
  bool screenshot(const fs::path& png) const {
    auto run = run_and_capture({"/usr/bin/python3",
                                std::string(ZENTREL_SOURCE_DIR) + "/tools/wayland/kwin_shot.py",
                                png.string()});
    return run && run->status.success();
  }
  // The top edge of the portal's dialog: KWin centres it in the work area,
  // which the panel shrinks once it is up. The first light pixel down the
  // column x=500 (the wallpaper and the game are dark); nothing before the
  // dialog shows.
  std::optional<int> dialog_top() const {
    const fs::path png = program_.root() / "workspace.png";
    if (!screenshot(png)) return std::nullopt;
    auto column =
        run_and_capture({"convert", png.string(), "-crop", "1x300+500+0", "-depth", "8", "rgb:-"});
    if (!column) return std::nullopt;
    const std::string& rgb = column->stdout_text;
    for (size_t y = 0; y + 1 < rgb.size() / 3; ++y)
      if (uint8_t(rgb[3 * y]) > 200 && uint8_t(rgb[3 * y + 1]) > 200 &&
          uint8_t(rgb[3 * y + 2]) > 200)
        return int(y);
    return std::nullopt;
  }
};

// KDE registers the shortcuts offered with the session; F10 pressed on the
// desktop reaches the program through the real portal, and the desktop's
// shortcut settings never open. The window the user shares is recorded at
// its own size.
TEST_F(Kde, F10ReachesTheProgramThroughThePortalAndTheWindowIsRecordedAsItIs) {
  ASSERT_TRUE(start_game());
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(
      log_reaches("portal shortcuts: bound: clip-long = F9 (Save a long clip), "
                  "clip-short = F10 (Save a short clip)",
                  40))
      << program_.log() << session_log("portal-backend.log");
  EXPECT_EQ(program_.log().find("asking it to bind them"), std::string::npos) << program_.log();
  // Before anything is recorded: the key arrives (the clip has nothing yet).
  ASSERT_TRUE(testing::wait_until(
      [&] {
        (void)fake_input({"key", "68"});  // F10
        return log_reaches("portal shortcut activated: clip-short", 2);
      },
      std::chrono::seconds(30)))
      << program_.log() << session_log("portal-backend.log");
  EXPECT_NE(program_.log().find("clip requested: last 5s"), std::string::npos) << program_.log();

  // The dialog: the "Windows" tab, the game's window, "Share", measured from
  // its top edge, measured again at each try: the dialog opens with an
  // animation, and KWin may place it anew once the panel is up.
  ASSERT_TRUE(log_reaches("waiting for the desktop portal", 40)) << program_.log();
  std::optional<int> top;
  testing::wait_until(
      [&] {
        top = dialog_top();
        return top && click(524, *top + 108) && click(523, *top + 270) && click(757, *top + 541) &&
               log_reaches("screen cast: node", 2);
      },
      std::chrono::seconds(40));
  if (!log_reaches("window capture started", 30)) {
    (void)screenshot("/tmp/zentrel-kde-dialog.png");
    FAIL() << "dialog top " << top.value_or(-1) << ", see /tmp/zentrel-kde-dialog.png\n"
           << program_.log();
  }
  ASSERT_NE(program_.log().find("recording the portal's window"), std::string::npos)
      << program_.log();
  const fs::path clip = clip_when_recorded();
  ASSERT_FALSE(clip.empty()) << program_.log();
  expect_the_window_alone(clip);
}

class KdeLateHost : public Kde {
 protected:
  KdeLateHost() : Kde({.desktop = "kde", .late_host = true}) {}
  // A property of the watcher, as dbus-send prints it ("" without a watcher).
  static std::string watcher_property(const std::string& name) {
    auto run = run_and_capture({"dbus-send", "--session", "--print-reply",
                                "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.freedesktop.DBus.Properties.Get",
                                "string:org.kde.StatusNotifierWatcher", "string:" + name});
    return run ? run->stdout_text : "";
  }
  // The items the watcher knows.
  static std::string registered_items() {
    return watcher_property("RegisteredStatusNotifierItems");
  }
};

// The panel starts after the program, and its watcher comes back after a
// restart: the tray icon is registered each time.
TEST_F(KdeLateHost, TheTrayIconComesWithTheHostAndComesBackWithTheWatcher) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(log_reaches("status-bar: tray icon registered with the panel's watcher", 40))
      << program_.log();
  // The panel comes: it finds the item the watcher holds.
  ASSERT_TRUE(session_.start_host());
  ASSERT_TRUE(testing::wait_until(
      [] {
        return watcher_property("IsStatusNotifierHostRegistered").find("true") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << session_log("plasmashell.log");
  const std::string ours = "org.kde.StatusNotifierItem-";
  EXPECT_NE(registered_items().find(ours), std::string::npos) << registered_items();

  // The watcher ends and starts again (as after a crash of the service that
  // holds it): it knows no item until ours registers again.
  const std::string watcher_pid = testing::read_file(session_.folder() / "watcher.pid");
  ASSERT_EQ(::kill(std::stoi(watcher_pid), SIGTERM), 0);
  ASSERT_TRUE(
      testing::wait_until([&] { return registered_items().find(ours) == std::string::npos; },
                          std::chrono::seconds(20)));
  ASSERT_TRUE(run_and_capture({(session_.folder() / "start-watcher").string()}));
  ASSERT_TRUE(log_reaches("status-bar: tray icon registered with the panel's watcher", 40, 2))
      << program_.log();
  EXPECT_TRUE(testing::wait_until(
      [&] { return registered_items().find(ours) != std::string::npos; }, std::chrono::seconds(20)))
      << registered_items();
}

}  // namespace
}  // namespace zentrel
