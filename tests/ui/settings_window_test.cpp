// The settings window offscreen: each control's change reaches config.toml,
// the Controller, the hotkeys, the logo file and the recorder as it should.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>

#include "config/config.h"
#include "config/folder_bookmark.h"
#include "platform/main_thread.h"
#include "recording/recorder.h"
#include "recording/segment.h"
#include "support/linux_words.h"
#include "support/modal_driver.h"
#include "support/no_root_power.h"
#include "support/test_support.h"
#include "ui/settings_widget.h"
#include "ui/settings_window.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using settings_window::SettingsWindow;
using testing::ScopedEnv;

struct Alert {
  std::string text;
  bool warning = false;
};

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ensure_application();
    fs::create_directories(home_.path() / "clips");
  }

  fs::path config_file() const { return home_.path() / ".config" / "Zentrel" / "config.toml"; }
  fs::path logo_place() const { return config_file().parent_path() / "custom_watermark.png"; }

  Config base() const {
    Config config = Config::defaults();
    config.output_dir = home_.path() / "clips";
    config.capture_method = CaptureMethodChoice::kScreenArea;
    config.start_at_login = false;
    return config;
  }

  // Dependencies that record what the window asked for.
  settings_window::SettingsDeps deps() {
    settings_window::SettingsDeps deps;
    deps.login_enabled = [this] { return login_state_; };
    deps.set_login_enabled = [this](bool on) -> Result<void> {
      if (login_error_) return fail(*login_error_);
      login_state_ = on;
      return {};
    };
    deps.logo_path = [this]() -> std::optional<fs::path> { return logo_place(); };
    deps.validate_logo = [this](const fs::path&) -> Result<void> {
      if (logo_error_) return fail(*logo_error_);
      return {};
    };
    deps.reload_logo = [this] { ++logo_reloads_; };
    deps.apply_hotkeys = [this] { ++hotkey_applies_; };
    deps.check_hotkey = [this](KeyCombo key) -> Result<void> {
      if (held_elsewhere_ == key) return fail("Alt+F10 is already grabbed by another X client");
      return {};
    };
    deps.choose_path = [this](settings_window::SettingsDeps::Choose kind) {
      chooser_kind_ = kind;
      paused_in_dialog_ = recorder_ && recorder_->paused();
      return next_choice_;
    };
    return deps;
  }

  // A window over `config` as saved in config.toml.
  std::unique_ptr<SettingsWindow> window(const Config& config) {
    EXPECT_TRUE(app_.config.save(config));
    return std::make_unique<SettingsWindow>(app_, tx_, deps(), config);
  }

  Config saved() const {
    auto config = parse_config(testing::read_file(config_file()));
    EXPECT_TRUE(config);
    return config ? *config : Config{};
  }

  int config_changes() {
    int count = 0;
    while (auto action = rx_.try_recv())
      if (std::holds_alternative<Action::ConfigChanged>(action->kind)) ++count;
    return count;
  }

  // Picks item `index` as a user does.
  static void choose(QComboBox* box, int index) {
    box->setCurrentIndex(index);
    emit box->activated(index);
  }

  // Records a key in `chooser` as a user does: a click, then the keys.
  static void press(settings_window::KeyChooser* chooser, Qt::Key key,
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    chooser->click();
    ASSERT_TRUE(chooser->recording());
    EXPECT_EQ(chooser->text(), "Press the keys…");
    QTest::keyClick(chooser, key, modifiers);
    EXPECT_FALSE(chooser->recording());
  }

  // Answers the next alert and records it.
  void answer_alert(QWidget* previous = nullptr) {
    testing::on_next_modal(
        [this](QWidget* modal) {
          auto* box = qobject_cast<QMessageBox*>(modal);
          ASSERT_NE(box, nullptr);
          alerts_.push_back({box->text().toStdString(), box->icon() == QMessageBox::Warning});
          box->done(QMessageBox::Ok);
        },
        previous);
  }

  // The user will choose `path` (nothing: cancel) in the next chooser, and
  // then answer the alert that may follow.
  void choose_in_dialog(std::optional<fs::path> path, bool alert_follows) {
    next_choice_ = std::move(path);
    if (alert_follows) answer_alert();
  }

  // A recorder beside the window, which the dialogs must leave running.
  void make_recorder() {
    auto recorder = Recorder::create_in(app_, home_.path() / "segments", base(),
                                        std::make_shared<SegmentRing>(60));
    EXPECT_TRUE(recorder);
    recorder_ = *recorder;
  }

  testing::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  ScopedEnv tmp_env_{"TMPDIR", home_.path().string()};
  App app_{{.config_file = config_file()}};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", home_.path().string()};
  ScopedEnv qpa_env_{"QT_QPA_PLATFORM", "offscreen"};
  testing::LogCapture log_;
  std::pair<Sender<Action>, Receiver<Action>> channel_ = make_channel<Action>();
  Sender<Action>& tx_ = channel_.first;
  Receiver<Action>& rx_ = channel_.second;

  bool login_state_ = false;
  std::optional<std::string> login_error_;
  std::optional<std::string> logo_error_;
  int logo_reloads_ = 0;
  int hotkey_applies_ = 0;
  std::optional<KeyCombo> held_elsewhere_;  // check_hotkey refuses it
  std::vector<Alert> alerts_;
  std::optional<fs::path> next_choice_;
  std::optional<settings_window::SettingsDeps::Choose> chooser_kind_;
  bool paused_in_dialog_ = false;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(SettingsWindowTest, BuildsThreePagesWithTheFirstSelected) {
  auto w = window(base());
  EXPECT_EQ(w->windowTitle(), "Zentrel Settings");
  ASSERT_EQ(w->pages()->count(), 3);
  EXPECT_EQ(w->pages()->tabText(0), "Capture");
  EXPECT_EQ(w->pages()->tabText(1), "Hotkeys");
  EXPECT_EQ(w->pages()->tabText(2), "Output");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(w->pages()->tabIcon(i).isNull()) << i;
  EXPECT_EQ(w->stack()->currentIndex(), 0);
  w->pages()->setCurrentIndex(2);
  EXPECT_EQ(w->stack()->currentIndex(), 2);
  EXPECT_EQ(w->folder()->text().toStdString(), (home_.path() / "clips").string());
  EXPECT_TRUE(w->folder()->isReadOnly());
  EXPECT_EQ(w->logo_status()->text(), "Logo: None (clean clips)");
  EXPECT_EQ(w->method()->itemText(0), "Screen area (ffmpeg)");
  EXPECT_EQ(w->method()->itemText(1), "Window capture (recommended)");
}

// Every text on every page, in either capture method, is in Linux words.
TEST_F(SettingsWindowTest, SpeaksLinux) {
  auto w = window(base());
  for (int method : {0, 1}) {
    choose(w->method(), method);
    std::vector<std::string> texts;
    for (auto* label : w->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    for (auto* button : w->findChildren<QAbstractButton*>())
      texts.push_back(button->text().toStdString());
    for (auto* box : w->findChildren<QComboBox*>())
      for (int i = 0; i < box->count(); ++i) texts.push_back(box->itemText(i).toStdString());
    for (const std::string& text : texts) EXPECT_EQ(testing::foreign_word(text), "") << text;
  }
}

TEST_F(SettingsWindowTest, MethodSwitchSavesSendsOneChangeAndRetitlesCrop) {
  auto w = window(base());
  EXPECT_TRUE(w->crop()->isEnabled());
  EXPECT_EQ(w->crop()->text(), "Crop to Roblox window");

  choose(w->method(), 1);
  EXPECT_EQ(saved().capture_method, CaptureMethodChoice::kWindow);
  EXPECT_EQ(config_changes(), 1);
  EXPECT_FALSE(w->crop()->isEnabled());
  EXPECT_EQ(w->crop()->text(), "Crop to Roblox window (screen area only)");
  EXPECT_TRUE(w->crop()->isChecked()) << "its state is kept";
  EXPECT_TRUE(log_.contains("INFO settings: capture_method → window"));

  choose(w->method(), 0);
  EXPECT_EQ(saved().capture_method, CaptureMethodChoice::kScreenArea);
  EXPECT_EQ(config_changes(), 1);
  EXPECT_TRUE(w->crop()->isEnabled());
  EXPECT_EQ(w->crop()->text(), "Crop to Roblox window");

  w->crop()->click();
  EXPECT_FALSE(saved().crop_to_roblox_window);
  EXPECT_EQ(config_changes(), 1);
  EXPECT_TRUE(log_.contains("INFO settings: crop_to_roblox_window → false"));

  // The method in use chosen again: nothing saved, recording left alone.
  const std::string before = testing::read_file(config_file());
  choose(w->method(), 0);
  EXPECT_EQ(config_changes(), 0);
  EXPECT_EQ(testing::read_file(config_file()), before);
  EXPECT_TRUE(log_.contains("INFO settings: capture_method → screen-area (unchanged)"));
}

// The file may have changed since the window read it (the welcome window,
// an editor): a change writes that field over the file as it is now.
TEST_F(SettingsWindowTest, SavesOnlyTheChangedFieldOverEditsMadeElsewhere) {
  Config config = base();
  config.seen_onboarding = false;
  auto w = window(config);
  Config elsewhere = config;
  elsewhere.seen_onboarding = true;
  elsewhere.buffer_seconds = 150;
  ASSERT_TRUE(app_.config.save(elsewhere));

  w->vertical()->click();
  const Config now = saved();
  EXPECT_EQ(now.also_vertical, !config.also_vertical);
  EXPECT_TRUE(now.seen_onboarding) << "an edit made elsewhere was reverted";
  EXPECT_EQ(now.buffer_seconds, 150u);
  EXPECT_EQ(w->config(), now);
}

TEST_F(SettingsWindowTest, TheSameKeyForBothClipsIsRefused) {
  Config config = base();
  config.short_clip_hotkey = KeyCombo::function_key(10);
  config.long_clip_hotkey = KeyCombo::function_key(9);
  auto w = window(config);
  const std::string before = testing::read_file(config_file());
  answer_alert();
  press(w->long_hotkey(), Qt::Key_F10);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].text, "F10 already saves the short clip. Pick another key.");
  EXPECT_TRUE(alerts_[0].warning);
  EXPECT_EQ(w->long_hotkey()->text(), "F9") << "the choice is undone";
  EXPECT_EQ(testing::read_file(config_file()), before);
  EXPECT_EQ(hotkey_applies_, 0);
}

// A longer clip resizes the running buffer: the Controller is told.
TEST_F(SettingsWindowTest, LongerClipTellsTheController) {
  auto w = window(base());
  choose(w->long_clip(), 2);
  EXPECT_EQ(config_changes(), 1);
}

TEST_F(SettingsWindowTest, LongClipLengthRaisesAShorterBuffer) {
  struct Case {
    uint32_t buffer;
    int index;
    uint32_t long_after;
    uint32_t buffer_after;
  };
  // 300 in the file reads as 180 (the loader's upper bound), and the window
  // writes the file as read, so 180 is what stays.
  for (const Case& c : {Case{120, 3, 180, 180}, Case{300, 3, 180, 180}, Case{60, 1, 90, 90},
                        Case{180, 0, 60, 180}}) {
    Config config = base();
    config.buffer_seconds = c.buffer;
    auto w = window(config);
    choose(w->long_clip(), c.index);
    EXPECT_EQ(w->config().long_clip_seconds, c.long_after) << c.buffer;
    EXPECT_EQ(w->config().buffer_seconds, c.buffer_after) << c.buffer;
    const std::string text = testing::read_file(config_file());
    EXPECT_NE(text.find("buffer_seconds = " + std::to_string(c.buffer_after)), std::string::npos)
        << text;
    EXPECT_TRUE(
        log_.contains("INFO settings: long_clip_seconds → " + std::to_string(c.long_after)));
  }
}

TEST_F(SettingsWindowTest, OddStoredValuesSelectTheFirstItemWithoutSaving) {
  Config config = base();
  config.long_clip_seconds = 75;
  ASSERT_TRUE(app_.config.save(config));
  // Key names as a hand edit may leave them: the one the file names, else F10.
  std::string text = testing::read_file(config_file());
  text.replace(text.find("short_clip_hotkey = \"F10\""), 25, "short_clip_hotkey = \" f7 \"");
  text.replace(text.find("long_clip_hotkey = \"F9\""), 23, "long_clip_hotkey = \"Space\"");
  testing::write_file(config_file(), text);
  auto loaded = app_.config.load_or_default();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  auto w = std::make_unique<SettingsWindow>(app_, tx_, deps(), *loaded);
  const std::string before = testing::read_file(config_file());
  EXPECT_EQ(before, text);
  EXPECT_EQ(w->long_clip()->currentText(), "60 seconds");
  EXPECT_EQ(w->short_hotkey()->text(), "F7");
  EXPECT_EQ(w->long_hotkey()->text(), "F10");
  EXPECT_EQ(w->long_clip()->count(), 4);
  EXPECT_EQ(testing::read_file(config_file()), before);
  EXPECT_EQ(hotkey_applies_, 0);
}

TEST_F(SettingsWindowTest, HotkeyChoiceIsSavedAndRegisteredEvenWhenSavingFails) {
  auto w = window(base());
  press(w->short_hotkey(), Qt::Key_F5);
  EXPECT_EQ(saved().short_clip_hotkey, KeyCombo::function_key(5));
  EXPECT_EQ(hotkey_applies_, 1);
  EXPECT_TRUE(log_.contains("INFO settings: short_clip_hotkey → F5"));
  press(w->long_hotkey(), Qt::Key_F12);
  EXPECT_EQ(saved().long_clip_hotkey, KeyCombo::function_key(12));
  EXPECT_EQ(hotkey_applies_, 2);

  // A folder where config.toml's folder should be makes every save fail.
  fs::remove_all(config_file().parent_path());
  testing::write_file(config_file().parent_path(), "not a folder");
  press(w->short_hotkey(), Qt::Key_F3);
  EXPECT_EQ(hotkey_applies_, 3);
  EXPECT_EQ(w->config().short_clip_hotkey, KeyCombo::function_key(5)) << "the copy is reverted";
  EXPECT_EQ(w->short_hotkey()->text(), "F3") << "the control keeps the choice";
}

// A combination is recorded by pressing it; one the desktop cannot give
// (another program holds it) or that would take a typing key is refused
// with the reason, and nothing changes.
TEST_F(SettingsWindowTest, CombinationsAreRecordedAndUnusableOnesRefusedWithTheReason) {
  auto w = window(base());
  press(w->short_hotkey(), Qt::Key_F10, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(saved().short_clip_hotkey, KeyCombo::function_key(10, KeyCombo::kCtrl | KeyCombo::kAlt));
  EXPECT_EQ(w->short_hotkey()->text(), "Ctrl+Alt+F10");
  EXPECT_TRUE(log_.contains("INFO settings: short_clip_hotkey → Ctrl+Alt+F10"));
  EXPECT_EQ(hotkey_applies_, 1);
  press(w->long_hotkey(), Qt::Key_K, Qt::MetaModifier | Qt::ShiftModifier);
  EXPECT_EQ(saved().long_clip_hotkey, KeyCombo::character('K', KeyCombo::kShift | KeyCombo::kSuper));
  EXPECT_EQ(w->long_hotkey()->text(), "Shift+Super+K");

  // A modifier alone waits for the key; Escape gives up.
  w->short_hotkey()->click();
  QTest::keyClick(w->short_hotkey(), Qt::Key_Control, Qt::ControlModifier);
  EXPECT_TRUE(w->short_hotkey()->recording());
  QTest::keyClick(w->short_hotkey(), Qt::Key_Escape);
  EXPECT_FALSE(w->short_hotkey()->recording());
  EXPECT_EQ(w->short_hotkey()->text(), "Ctrl+Alt+F10");

  held_elsewhere_ = KeyCombo::function_key(10, KeyCombo::kAlt);
  const std::string before = testing::read_file(config_file());
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* alert;
  };
  const Case cases[] = {
      {Qt::Key_F10, Qt::AltModifier,
       "Alt+F10 is taken by another program, so Zentrel can't use it. Pick another key.\n\n"
       "(Alt+F10 is already grabbed by another X client)"},
      {Qt::Key_Space, Qt::ControlModifier,
       "That key can't save clips: unknown key 'Space'. Pick F1–F12, or a letter or digit with "
       "Ctrl, Alt or Super."},
      {Qt::Key_K, Qt::ShiftModifier,
       "That key can't save clips: 'Shift+K' would take a typing key: a letter or digit needs "
       "Ctrl, Alt or Super. Pick F1–F12, or a letter or digit with Ctrl, Alt or Super."},
  };
  for (const Case& c : cases) {
    alerts_.clear();
    answer_alert();
    press(w->short_hotkey(), c.key, c.modifiers);
    ASSERT_EQ(alerts_.size(), 1u) << c.alert;
    EXPECT_EQ(alerts_[0].text, c.alert);
    EXPECT_EQ(w->short_hotkey()->text(), "Ctrl+Alt+F10") << "the key stays";
  }
  EXPECT_EQ(testing::read_file(config_file()), before);
  EXPECT_EQ(hotkey_applies_, 2);
}

TEST_F(SettingsWindowTest, UnwritableConfigRevertsOnlyInMemory) {
  auto w = window(base());
  const std::string before = testing::read_file(config_file());
  const fs::path folder = config_file().parent_path();
  ::chmod(folder.c_str(), 0555);
  {
    testing::NoRootPower ordinary_user;
    w->vertical()->click();
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(w->vertical()->isChecked()) << "left as clicked";
  EXPECT_TRUE(w->config().also_vertical) << "in-memory copy reverted";
  EXPECT_EQ(testing::read_file(config_file()), before);
  EXPECT_EQ(fs::directory_iterator(folder)->path(), config_file()) << "no temporary file left";
  const auto warn =
      log_.matching("WARN settings: could not save config, reverting in-memory state: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("writing config temp file"), std::string::npos) << warn[0];
  EXPECT_FALSE(log_.contains("INFO settings: also_vertical"));
  EXPECT_EQ(config_changes(), 0);

  // The next successful save writes the window's whole copy.
  w->vertical()->click();
  w->vertical()->click();
  EXPECT_FALSE(saved().also_vertical);
}

TEST_F(SettingsWindowTest, LoginCheckboxShowsTheSystemStateAndFollowsAFailure) {
  login_state_ = true;  // the file says false
  auto w = window(base());
  EXPECT_TRUE(w->login()->isChecked());

  w->login()->click();
  EXPECT_FALSE(login_state_);
  EXPECT_TRUE(log_.contains("INFO settings: start_at_login → false"));

  login_error_ = "Operation not permitted";
  w->login()->click();
  EXPECT_TRUE(saved().start_at_login) << "the user's choice is saved";
  EXPECT_FALSE(w->login()->isChecked()) << "the checkbox shows the real state";
  EXPECT_FALSE(log_.contains("INFO settings: start_at_login → true"));
  EXPECT_TRUE(log_.contains(
      "WARN settings: SMAppService set_enabled(true) failed: Operation not permitted"));
}

// An entry the user switched off in the desktop's startup settings: the box
// shows it off and a note says so, until the user ticks the box again.
TEST_F(SettingsWindowTest, LoginSwitchedOffInTheDesktopIsReported) {
  bool switched_off = true;
  auto with_note = deps();
  with_note.login_switched_off = [&] { return switched_off && !login_state_; };
  ASSERT_TRUE(app_.config.save(base()));
  SettingsWindow w(app_, tx_, std::move(with_note), base());
  EXPECT_FALSE(w.login()->isChecked());
  EXPECT_FALSE(w.login_note()->isHidden());
  EXPECT_EQ(w.login_note()->text().toStdString(), settings_window::kLoginSwitchedOff);
  w.login()->click();
  EXPECT_TRUE(login_state_);
  EXPECT_TRUE(w.login_note()->isHidden());

  // Without the question (or with the entry ours), no note.
  auto w2 = window(base());
  EXPECT_TRUE(w2->login_note()->isHidden());
}

// Off unless chosen, on the Output page; each click is saved. The clip
// worker reads the setting for every clip, so the Controller is not told.
TEST_F(SettingsWindowTest, ServerDetailsCheckboxIsOffByDefaultAndSavesEachChoice) {
  auto w = window(base());
  QCheckBox* box = w->server_details();
  EXPECT_EQ(box->text(), "Add the game server to each clip's details");
  EXPECT_EQ(box->parentWidget(), w->stack()->widget(2));
  EXPECT_FALSE(box->isChecked());

  box->click();
  EXPECT_TRUE(saved().tag_server_details);
  EXPECT_TRUE(log_.contains("INFO settings: tag_server_details → true"));
  box->click();
  EXPECT_FALSE(saved().tag_server_details);
  EXPECT_TRUE(log_.contains("INFO settings: tag_server_details → false"));
  EXPECT_EQ(config_changes(), 0);

  Config on = base();
  on.tag_server_details = true;
  EXPECT_TRUE(window(on)->server_details()->isChecked()) << "shows the file's choice";
}

// On unless turned off, on the Output page; the banners read it as each
// goes out, so nothing running is told.
TEST_F(SettingsWindowTest, StatusBannersCheckboxIsOnByDefaultAndSavesEachChoice) {
  auto w = window(base());
  QCheckBox* box = w->status_banners();
  EXPECT_EQ(box->text(), "Show status notifications");
  EXPECT_EQ(box->parentWidget(), w->stack()->widget(2));
  EXPECT_TRUE(box->isChecked());

  box->click();
  EXPECT_FALSE(saved().status_banners);
  EXPECT_TRUE(log_.contains("INFO settings: status_banners → false"));
  box->click();
  EXPECT_TRUE(saved().status_banners);
  EXPECT_EQ(config_changes(), 0);

  Config quiet = base();
  quiet.status_banners = false;
  EXPECT_FALSE(window(quiet)->status_banners()->isChecked()) << "shows the file's choice";
}

// The Capture page's encoder and quality: each choice is saved and the
// Controller told (the back end is made again); the text under the encoder
// says what records now, or that the probe for the choice still runs.
TEST_F(SettingsWindowTest, EncoderAndQualityAreSavedAndTheEncoderInUseShown) {
  auto w = window(base());
  EXPECT_EQ(w->encoder()->parentWidget(), w->stack()->widget(0));
  EXPECT_EQ(w->encoder()->currentText(), "Automatic (graphics card when it works)");
  EXPECT_EQ(w->encoder_status()->text(), "In use: checking the graphics card…");
  EXPECT_EQ(w->bitrate()->currentText(), "16 Mbit/s");
  EXPECT_EQ(w->frame_rate()->currentText(), "60 fps");
  EXPECT_FALSE(w->limit_height()->isChecked());

  (void)app_.video_encoder.settle(EncoderPreference::kAuto, [](EncoderPreference) {
    return EncoderVerdict{.why = "no usable GPU encoder (VA-API: no render node in /dev/dri)",
                          .no_gpu = true};
  });
  w->refresh_encoder_status();
  EXPECT_EQ(w->encoder_status()->text(), "In use: Software: no usable GPU encoder");

  choose(w->encoder(), 1);
  EXPECT_EQ(saved().encoder, EncoderPreference::kVaapi);
  EXPECT_TRUE(log_.contains("INFO settings: encoder → vaapi"));
  EXPECT_EQ(w->encoder_status()->text(), "In use: checking the graphics card…");
  (void)app_.video_encoder.settle(EncoderPreference::kVaapi, [](EncoderPreference) {
    return EncoderVerdict{
        .setup = {.encoder = VideoEncoder::kVaapi, .device = "/dev/dri/renderD128"}};
  });
  w->refresh_encoder_status();
  EXPECT_EQ(w->encoder_status()->text(), "In use: Hardware (VA-API, /dev/dri/renderD128)");

  choose(w->bitrate(), 1);
  choose(w->frame_rate(), 1);
  w->limit_height()->click();
  EXPECT_EQ(saved().video_bitrate_kbps, 12000u);
  EXPECT_EQ(saved().frame_rate, 30u);
  EXPECT_EQ(saved().max_height, 1080u);
  EXPECT_EQ(config_changes(), 4);
  const std::string text = testing::read_file(config_file());
  EXPECT_NE(text.find("encoder = \"vaapi\"\nvideo_bitrate_kbps = 12000\nframe_rate = 30\n"
                      "max_height = 1080\n"),
            std::string::npos)
      << text;

  // A rate set by hand keeps its place among the presets.
  Config odd = base();
  odd.video_bitrate_kbps = 12500;
  EXPECT_EQ(window(odd)->bitrate()->currentText(), "12.5 Mbit/s");
}

TEST_F(SettingsWindowTest, BrowseKeepsRecordingAndStoresFolderAndBookmark) {
  make_recorder();
  auto w = window(base());
  const fs::path chosen = home_.path() / "picked";
  fs::create_directories(chosen);

  choose_in_dialog(std::nullopt, false);
  w->browse()->click();
  EXPECT_FALSE(paused_in_dialog_) << "recording goes on while the dialog is open";
  EXPECT_EQ(saved().output_dir, home_.path() / "clips") << "cancelled: nothing changes";

  choose_in_dialog(chosen, false);
  w->browse()->click();
  EXPECT_EQ(chooser_kind_, settings_window::SettingsDeps::Choose::kFolder);
  EXPECT_FALSE(paused_in_dialog_);
  EXPECT_EQ(w->folder()->text().toStdString(), chosen.string());
  const Config config = saved();
  EXPECT_EQ(config.output_dir, chosen);
  ASSERT_TRUE(config.output_dir_bookmark);
  EXPECT_EQ(folder_bookmark::resolve_bookmark(*config.output_dir_bookmark), chosen);
  EXPECT_EQ(app_.output_folder.chosen(), chosen);
  EXPECT_TRUE(log_.contains("INFO settings: output_dir → " + chosen.string()));
  EXPECT_FALSE(log_.contains("recorder paused"));
}

TEST_F(SettingsWindowTest, LogoChoiceAcceptsPngInAnyCaseAndExplainsRefusals) {
  struct Case {
    std::string name;
    std::optional<std::string> decode_error;
    std::string alert;
    bool warning;
  };
  const Case cases[] = {
      {"logo.PNG", std::nullopt, "Custom logo set. New clips will use it.", false},
      {"logo.jpg", std::nullopt,
       "Couldn't set custom logo: Pick a PNG file (with alpha for transparency).", true},
      {"logo", std::nullopt,
       "Couldn't set custom logo: Pick a PNG file (with alpha for transparency).", true},
      {"flat.png", "expected RGBA PNG, got Rgb",
       "Couldn't set custom logo: expected RGBA PNG, got Rgb", true},
  };
  make_recorder();
  auto w = window(base());
  for (const Case& c : cases) {
    fs::remove(logo_place());
    alerts_.clear();
    logo_error_ = c.decode_error;
    const fs::path file = home_.path() / "pictures" / c.name;
    testing::write_file(file, "logo bytes of " + c.name);
    const int reloads = logo_reloads_;

    choose_in_dialog(file, true);
    w->choose_logo()->click();
    EXPECT_EQ(chooser_kind_, settings_window::SettingsDeps::Choose::kLogo);
    EXPECT_FALSE(paused_in_dialog_);
    ASSERT_EQ(alerts_.size(), 1u) << c.name;
    EXPECT_EQ(alerts_[0].text, c.alert);
    EXPECT_EQ(alerts_[0].warning, c.warning) << c.name;
    const bool accepted = !c.warning;
    EXPECT_EQ(fs::exists(logo_place()), accepted) << c.name;
    if (accepted) {
      EXPECT_EQ(testing::read_file(logo_place()), "logo bytes of " + c.name);
      EXPECT_EQ(w->logo_status()->text(), "Logo: Custom (your PNG)");
    }
    EXPECT_EQ(logo_reloads_, reloads + (accepted ? 1 : 0));
  }
}

// The window's own choosers, as the user meets them: where they open and
// what they list.
TEST_F(SettingsWindowTest, ChoosersOpenWhereTheCurrentFilesAre) {
  using Choose = settings_window::SettingsDeps::Choose;
  struct Case {
    const char* name;
    Choose kind;
    fs::path clips;  // the current clips folder
    bool logo_set;
    fs::path expected_folder;
    QStringList expected_filters;
  };
  const fs::path home = home_.path();
  const QStringList png = {"PNG images (*.png *.PNG)"};
  const Case cases[] = {
      {"ClipsFolder", Choose::kFolder, home / "clips", false, home / "clips", {}},
      {"ClipsFolderNotMadeYet",
       Choose::kFolder,
       home / "clips/new/deeper",
       false,
       home / "clips",
       {}},
      {"LogoInUse", Choose::kLogo, home / "clips", true, logo_place().parent_path(), png},
      {"NoLogo", Choose::kLogo, home / "clips", false, home, png},
  };
  settings_window::SettingsDeps real_choosers = deps();
  real_choosers.choose_path = nullptr;
  ASSERT_TRUE(app_.config.save(base()));
  SettingsWindow w(app_, tx_, real_choosers, base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.output_folder.choose(c.clips);
    fs::remove(logo_place());
    if (c.logo_set) testing::write_file(logo_place(), "logo");
    QString folder;
    QStringList filters;
    testing::on_next_modal([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      folder = dialog->directory().absolutePath();
      if (dialog->fileMode() != QFileDialog::Directory) filters = dialog->nameFilters();
      dialog->reject();
    });
    (c.kind == Choose::kFolder ? w.browse() : w.choose_logo())->click();
    EXPECT_EQ(folder.toStdString(), c.expected_folder.string());
    EXPECT_EQ(filters, c.expected_filters);
  }
  app_.output_folder.choose(home / "clips");
}

TEST_F(SettingsWindowTest, ClearLogoRevertsWithOrWithoutALogo) {
  testing::write_file(logo_place(), "logo");
  auto w = window(base());
  EXPECT_EQ(w->logo_status()->text(), "Logo: Custom (your PNG)");
  for (int round = 0; round < 2; ++round) {  // a logo, then none
    alerts_.clear();
    answer_alert();
    w->clear_logo()->click();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].text, "Reverted to clean clips (no watermark).");
    EXPECT_FALSE(alerts_[0].warning);
    EXPECT_FALSE(fs::exists(logo_place()));
    EXPECT_EQ(w->logo_status()->text(), "Logo: None (clean clips)");
    EXPECT_EQ(logo_reloads_, round + 1);
  }
}

TEST_F(SettingsWindowTest, SecondOpenShowsTheSameWindow) {
  Config config = base();
  config.also_vertical = false;
  ASSERT_TRUE(app_.config.save(config));
  settings_window::Keeper keeper;
  keeper.open_with(app_, tx_, deps());
  SettingsWindow* first = keeper.current();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
  EXPECT_FALSE(first->vertical()->isChecked()) << "built from config.toml";
  first->pages()->setCurrentIndex(1);

  keeper.open_with(app_, tx_, deps());
  EXPECT_EQ(keeper.current(), first);
  int titled = 0;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->windowTitle() == "Zentrel Settings") ++titled;
  EXPECT_EQ(titled, 1);

  // Ctrl+W closes it: hidden, kept, and shown again as it was left.
  ASSERT_TRUE(QTest::qWaitForWindowActive(first));
  QTest::keyClick(first, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(first->isVisible());
  EXPECT_TRUE(log_.contains("INFO settings window closing"));
  config.also_vertical = true;
  ASSERT_TRUE(app_.config.save(config));
  keeper.open(app_, tx_, nullptr);
  EXPECT_EQ(keeper.current(), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->stack()->currentIndex(), 1);
  EXPECT_FALSE(first->vertical()->isChecked()) << "nothing is reloaded";

  // Escape closes it too, from whichever control has the focus.
  ASSERT_TRUE(QTest::qWaitForWindowActive(first));
  first->vertical()->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(log_.matching("INFO settings window closing").size(), 2u);
}

}  // namespace
}  // namespace zentrel
