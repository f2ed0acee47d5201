#include "hotkeys/hotkey.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/subprocess.h"
#include "support/other_x_client.h"
#include "support/test_support.h"


namespace zentrel {
namespace {

using hotkey::Key;
using namespace std::chrono_literals;

constexpr char kInfoTail[] =
    "). Laptop F-keys often send media keys — press Fn+key or turn on Fn Lock. The tray menu's "
    "Clip actions work regardless.";

// Settings the test changes while the listener reads them.
class SettingsStore {
 public:
  SettingsStore(Key short_key, Key long_key, uint32_t short_s = 30, uint32_t long_s = 60)
      : value_{short_key, long_key, short_s, long_s} {}
  void update(const std::function<void(hotkey::Settings&)>& change) {
    MutexLock lock(mu_);
    change(value_);
  }
  hotkey::Settings get() {
    MutexLock lock(mu_);
    return value_;
  }

 private:
  Mutex mu_;
  hotkey::Settings value_;
};

hotkey::SettingsSource source_of(const std::shared_ptr<SettingsStore>& store) {
  return [store] { return store->get(); };
}

// A game that always runs (recording forced), for the tests of what keys
// do once held; kept for the process, as the threads may outlive a test.
GamePresence& running_game() {
  static GamePresence* const game = new GamePresence(true);
  return *game;
}
ClipKeys& shared_clip_keys() {
  static ClipKeys* const keys = new ClipKeys;
  return *keys;
}

// The hotkeys of `settings`, held while the game runs.
std::shared_ptr<hotkey::Hotkeys> start(Sender<Action> tx, hotkey::SettingsSource settings,
                                       const GamePresence& game = running_game(),
                                       ClipKeys& keys = shared_clip_keys(),
                                       hotkey::Options options = {}) {
  return hotkey::register_hotkeys(*platform::make_x11_global_keys(), std::move(tx),
                                  std::move(settings), game, keys, options);
}

// xdotool sends XTest key events, which passive grabs receive like real ones.
void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto run = run_and_capture(args);
  ASSERT_TRUE(run) << run.error().chain();
  ASSERT_TRUE(run->status.success()) << run->stderr_text;
}

// The seconds of the next action, or 0 when none arrives in time.
uint32_t next_clip(Receiver<Action>& rx, std::chrono::milliseconds wait = 5s) {
  auto action = rx.recv_timeout(wait);
  if (!action) return 0;
  auto* clip = std::get_if<Action::Clip>(&action->kind);
  return clip ? clip->seconds : 0;
}

using OtherClient = testing::OtherXClient;

TEST(Hotkeys, PressSendsClipOfItsKeyAndLockKeysDoNotMatter) {
  testing::LogCapture log;
  testing::Xvfb x;
  auto [tx, rx] = make_channel<Action>();
  auto held = start(tx,
                           source_of(std::make_shared<SettingsStore>(Key::function_key(10), Key::function_key(9))));
  EXPECT_TRUE(log.contains(std::string("INFO registered hotkeys (short=F10=true, long=F9=true") +
                           kInfoTail));

  xdotool({"key", "F10"});
  EXPECT_EQ(next_clip(rx), 30u);
  EXPECT_TRUE(log.contains("INFO hotkey pressed: clip 30s"));
  xdotool({"key", "F9"});
  EXPECT_EQ(next_clip(rx), 60u);

  // Lock keys change the modifier state the key arrives with.
  for (const char* lock : {"Num_Lock", "Caps_Lock", "Num_Lock"}) {
    xdotool({"key", lock});
    xdotool({"key", "F10"});
    EXPECT_EQ(next_clip(rx), 30u) << "after toggling " << lock;
  }
}

TEST(Hotkeys, KeyHeldByAnotherClientFailsAndTheOtherKeyStillWorks) {
  testing::LogCapture log;
  testing::Xvfb x;
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_F9));
  auto [tx, rx] = make_channel<Action>();
  auto held = start(tx,
                           source_of(std::make_shared<SettingsStore>(Key::function_key(10), Key::function_key(9))));

  EXPECT_EQ(log.matching("could not register"),
            std::vector<std::string>{"WARN could not register F9 hotkey: F9 is already grabbed by "
                                     "another X client (BadAccess) — use the tray menu"});
  EXPECT_TRUE(log.contains("registered hotkeys (short=F10=true, long=F9=false)"));
  xdotool({"key", "F10"});
  EXPECT_EQ(next_clip(rx), 30u);
}

TEST(Hotkeys, SameKeyForBothSendsOneShortClipAndReleaseSendsNothing) {
  testing::LogCapture log;
  testing::Xvfb x;
  auto [tx, rx] = make_channel<Action>();
  auto held = start(tx,
                           source_of(std::make_shared<SettingsStore>(Key::function_key(10), Key::function_key(10))));
  EXPECT_TRUE(log.contains("WARN could not register F10 hotkey: F10 is already registered"));
  EXPECT_TRUE(log.contains("registered hotkeys (short=F10=true, long=F10=false)"));

  xdotool({"keydown", "F10"});
  EXPECT_EQ(next_clip(rx), 30u);
  xdotool({"keyup", "F10"});
  EXPECT_EQ(rx.recv_timeout(300ms).error(), RecvError::kTimeout);
}

TEST(Hotkeys, HeldKeySendsOneClip) {
  testing::Xvfb x;
  auto [tx, rx] = make_channel<Action>();
  auto held = start(tx,
                           source_of(std::make_shared<SettingsStore>(Key::function_key(10), Key::function_key(9))));
  // The server repeats a held key many times a second.
  xdotool({"keydown", "F10", "sleep", "1.5", "keyup", "F10"});
  EXPECT_EQ(next_clip(rx), 30u);
  xdotool({"key", "F9"});
  EXPECT_EQ(next_clip(rx), 60u) << "a repeat of the held key came first";
  EXPECT_EQ(rx.recv_timeout(300ms).error(), RecvError::kTimeout);
}

TEST(Hotkeys, LengthIsReadPerPressAndApplyConfigMovesTheGrab) {
  testing::LogCapture log;
  testing::Xvfb x;
  auto store = std::make_shared<SettingsStore>(Key::function_key(10), Key::function_key(9));
  auto [tx, rx] = make_channel<Action>();
  auto hotkeys = start(tx, source_of(store));
  ASSERT_NE(hotkeys, nullptr);

  store->update([](hotkey::Settings& s) { s.short_clip_seconds = 45; });
  xdotool({"key", "F10"});
  EXPECT_EQ(next_clip(rx), 45u);

  store->update([](hotkey::Settings& s) { s.short_clip_hotkey = Key::function_key(8); });
  hotkeys->apply_config();
  EXPECT_TRUE(log.contains("registered hotkeys (short=F8=true, long=F9=true)"));
  // F10 is free again: another application can take it.
  OtherClient other;
  EXPECT_TRUE(other.grab(XK_F10));
  xdotool({"key", "F8"});
  EXPECT_EQ(next_clip(rx), 45u);
  xdotool({"key", "F9"});
  EXPECT_EQ(next_clip(rx), 60u);
}

TEST(Hotkeys, ReadsKeysAndLengthsFromConfigFile) {
  testing::LogCapture log;
  testing::Xvfb x;
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv xdg_env("XDG_CONFIG_HOME", std::nullopt);
  const auto write_config = [&](const char* short_key, uint32_t short_seconds) {
    testing::write_file(home.path() / ".config/Zentrel/config.toml",
                        fmt::format("output_dir = \"{}\"\nbuffer_seconds = 90\n"
                                    "short_clip_seconds = {}\nlong_clip_seconds = 80\n"
                                    "also_vertical = false\nshort_clip_hotkey = \"{}\"\n"
                                    "long_clip_hotkey = \"F6\"\n",
                                    (home.path() / "clips").string(), short_seconds, short_key));
  };
  write_config(" f7", 20);
  App app;  // over the config.toml written above
  app.game.set_client_running(true);
  auto [tx, rx] = make_channel<Action>();
  auto hotkeys = hotkey::register_hotkeys(app, tx);
  ASSERT_NE(hotkeys, nullptr);
  EXPECT_TRUE(log.contains("registered hotkeys (short=F7=true, long=F6=true)"));
  xdotool({"key", "F7"});
  EXPECT_EQ(next_clip(rx), 20u);
  xdotool({"key", "F6"});
  EXPECT_EQ(next_clip(rx), 80u);

  // What the settings window does after saving a new key.
  write_config("F5", 25);
  hotkeys->apply_config();
  EXPECT_TRUE(log.contains("registered hotkeys (short=F5=true, long=F6=true)"));
  xdotool({"key", "F5"});
  EXPECT_EQ(next_clip(rx), 25u);
}

// Two registrations on one display: the keys stay with the first, which
// keeps serving them.
TEST(Hotkeys, SecondRegistrationCannotTakeTheFirstsKeys) {
  testing::LogCapture log;
  testing::Xvfb x;
  auto [tx, rx] = make_channel<Action>();
  auto first = start(tx,
                               source_of(std::make_shared<SettingsStore>(Key::function_key(10), Key::function_key(9))));
  auto [tx2, rx2] = make_channel<Action>();
  auto second = start(std::move(tx2),
      source_of(std::make_shared<SettingsStore>(Key::function_key(10), Key::function_key(9), 5, 6)));

  EXPECT_TRUE(
      log.contains("WARN could not register F10 hotkey: F10 is already grabbed by "
                   "another X client (BadAccess) — use the tray menu"));
  EXPECT_TRUE(log.contains("registered hotkeys (short=F10=false, long=F9=false)"));
  xdotool({"key", "F10"});
  EXPECT_EQ(next_clip(rx), 30u);
  EXPECT_EQ(rx2.try_recv().error(), RecvError::kTimeout) << "open, and nothing sent";
}

TEST(Hotkeys, NoDisplayMeansNoHotkeys) {
  testing::LogCapture log;
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto [tx, rx] = make_channel<Action>();
  EXPECT_EQ(
      start(std::move(tx),
                               source_of(std::make_shared<SettingsStore>(Key::function_key(10), Key::function_key(9)))),
      nullptr);

  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN global hotkey manager unavailable: no X display (DISPLAY is "
                             "not set) — use the tray menu's Clip actions"});
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::kClosed);
}

TEST(Hotkeys, ClosedControllerChannelEndsTheListener) {
  testing::LogCapture log;
  testing::Xvfb x;
  std::shared_ptr<hotkey::Hotkeys> held;
  {
    auto [tx, rx] = make_channel<Action>();
    held = start(std::move(tx), source_of(std::make_shared<SettingsStore>(Key::function_key(10),
                                                                          Key::function_key(9))));
  }
  xdotool({"key", "F10"});
  EXPECT_TRUE(testing::wait_until(
      [&] { return log.contains("WARN controller channel closed; exiting hotkey thread"); }));
}

// The keys are ours only while the game runs: before and after it another
// program may take them, during it not.
TEST(Hotkeys, KeysAreHeldOnlyWhileTheGameRuns) {
  testing::LogCapture log;
  testing::Xvfb x;
  GamePresence game;
  ClipKeys keys;
  OtherClient other;
  auto [tx, rx] = make_channel<Action>();
  auto hotkeys = start(tx, source_of(std::make_shared<SettingsStore>(Key::function_key(10),
                                                                     Key::function_key(9))),
                       game, keys);
  ASSERT_NE(hotkeys, nullptr);
  EXPECT_TRUE(other.can_grab(XK_F10)) << "no game: F10 is free";
  EXPECT_FALSE(log.contains("registered hotkeys"));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t registered = log.matching("registered hotkeys (short=F10=true").size();
    game.set_client_running(true);
    ASSERT_TRUE(testing::wait_until([&] {
      return log.matching("registered hotkeys (short=F10=true").size() == registered + 1;
    })) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_FALSE(other.can_grab(XK_F10)) << "the game runs: F10 is ours";
    EXPECT_FALSE(other.can_grab(XK_F9));
    xdotool({"key", "F10"});
    EXPECT_EQ(next_clip(rx), 30u);

    const size_t released = log.matching("released hotkeys").size();
    game.set_client_running(false);
    ASSERT_TRUE(testing::wait_until(
        [&] { return log.matching("released hotkeys").size() == released + 1; }));
    EXPECT_TRUE(log.contains(
        "INFO released hotkeys: no game is running, so F10 and F9 reach other programs"));
    EXPECT_TRUE(other.can_grab(XK_F10)) << "the game ended: F10 is free again";
    EXPECT_TRUE(other.can_grab(XK_F9));
  }
}

// A key another program holds is tried again while the game runs, and works
// once that program lets it go; the texts know meanwhile.
TEST(Hotkeys, AHeldKeyIsTriedAgainUntilItIsFree) {
  testing::LogCapture log;
  testing::Xvfb x;
  GamePresence game;
  ClipKeys keys;
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_F10));
  auto [tx, rx] = make_channel<Action>();
  const Key f10 = Key::function_key(10);
  auto hotkeys =
      start(tx, source_of(std::make_shared<SettingsStore>(f10, Key::function_key(9))), game, keys,
            hotkey::Options{.retry_period = 100ms});
  EXPECT_TRUE(keys.taken(ClipKeys::Clip::kShort, f10)) << "known before the game comes";
  EXPECT_FALSE(keys.taken(ClipKeys::Clip::kLong, Key::function_key(9)));

  game.set_client_running(true);
  ASSERT_TRUE(testing::wait_until(
      [&] { return log.contains("registered hotkeys (short=F10=false, long=F9=true)"); }));
  EXPECT_EQ(log.matching("could not register"),
            std::vector<std::string>{"WARN could not register F10 hotkey: F10 is already grabbed "
                                     "by another X client (BadAccess) — use the tray menu"});
  EXPECT_TRUE(keys.taken(ClipKeys::Clip::kShort, f10));

  other.release(XK_F10);
  ASSERT_TRUE(testing::wait_until(
      [&] { return log.contains("INFO hotkey F10 is free again and registered"); }));
  EXPECT_FALSE(keys.taken(ClipKeys::Clip::kShort, f10));
  EXPECT_EQ(log.matching("could not register").size(), 1u) << "the retries go quietly";
  xdotool({"key", "F10"});
  EXPECT_EQ(next_clip(rx), 30u);
  EXPECT_FALSE(other.can_grab(XK_F10));
}

// A combination fires with its modifiers only, whatever the lock keys; two
// combinations of one key are told apart, and letting one go keeps the other.
TEST(Hotkeys, CombinationsFireWithTheirModifiersOnly) {
  testing::LogCapture log;
  testing::Xvfb x;
  const Key ctrl_f10 = Key::function_key(10, Key::kCtrl);
  const Key alt_shift_k = Key::character('K', Key::kAlt | Key::kShift);
  auto store = std::make_shared<SettingsStore>(ctrl_f10, alt_shift_k);
  auto [tx, rx] = make_channel<Action>();
  auto hotkeys = start(tx, source_of(store));
  ASSERT_TRUE(log.contains("registered hotkeys (short=Ctrl+F10=true, long=Alt+Shift+K=true)"));

  OtherClient other;
  EXPECT_TRUE(other.can_grab(XK_F10)) << "bare F10 stays another program's";
  EXPECT_FALSE(other.can_grab(XK_F10, ControlMask));
  xdotool({"key", "F10"});
  EXPECT_EQ(rx.recv_timeout(300ms).error(), RecvError::kTimeout) << "bare F10 is not ours";
  for (const char* lock : {"", "Num_Lock", "Caps_Lock", "Num_Lock"}) {
    if (*lock) xdotool({"key", lock});
    xdotool({"key", "ctrl+F10"});
    EXPECT_EQ(next_clip(rx), 30u) << "after toggling " << lock;
    xdotool({"key", "alt+shift+k"});
    EXPECT_EQ(next_clip(rx), 60u) << "after toggling " << lock;
  }
  xdotool({"key", "ctrl+shift+F10"});
  EXPECT_EQ(rx.recv_timeout(300ms).error(), RecvError::kTimeout) << "one modifier too many";

  // Alt+F10 beside Ctrl+F10: the same key code, grabbed twice.
  store->update([](hotkey::Settings& s) { s.long_clip_hotkey = Key::function_key(10, Key::kAlt); });
  hotkeys->apply_config();
  xdotool({"key", "alt+F10"});
  EXPECT_EQ(next_clip(rx), 60u);
  xdotool({"key", "ctrl+F10"});
  EXPECT_EQ(next_clip(rx), 30u);
  store->update([](hotkey::Settings& s) { s.long_clip_hotkey = Key::function_key(9); });
  hotkeys->apply_config();
  EXPECT_TRUE(other.can_grab(XK_F10, Mod1Mask)) << "Alt+F10 let go";
  xdotool({"key", "ctrl+F10"});
  EXPECT_EQ(next_clip(rx), 30u) << "Ctrl+F10 kept";
  EXPECT_TRUE(hotkeys->check_free(ctrl_f10)) << "ours counts as free";
  ASSERT_TRUE(other.grab(XK_F12, ShiftMask));
  auto held = hotkeys->check_free(Key::function_key(12, Key::kShift));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "Shift+F12 is already grabbed by another X client (BadAccess)");
  EXPECT_TRUE(hotkeys->check_free(Key::function_key(12))) << "and the check takes nothing";
  EXPECT_TRUE(other.can_grab(XK_F12));
}

}  // namespace
}  // namespace zentrel
