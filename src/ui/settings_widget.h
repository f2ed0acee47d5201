// The settings window's widgets: three pages (Capture, Hotkeys, Output)
// behind a tab bar, every control applying its change at once through
// SettingsState::apply_change. Closing hides the window.
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>

#include <functional>
#include <string>

#include <QPushButton>
#include <QWidget>

#include "app/action.h"
#include "base/channel.h"
#include "config/config.h"
#include "ui/settings_deps.h"
#include "ui/settings_model.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;

namespace zentrel {
namespace settings_window {

// A hotkey chooser: a button showing its key. Clicked, it takes the keyboard
// for itself (so even a key another program or the running hotkeys hold
// comes here) and hands the next combination pressed to on_pressed as
// pressed_key_text writes it; Escape, a click elsewhere or losing focus
// gives up.
class KeyChooser : public QPushButton {
 public:
  KeyChooser(KeyCombo key, QWidget* parent);
  void show_key(KeyCombo key);
  KeyCombo key() const { return key_; }
  bool recording() const { return recording_; }
  std::function<void(const std::string& text)> on_pressed;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void start_recording();
  void stop_recording();

  KeyCombo key_;
  bool recording_ = false;
};

class SettingsWindow : public QWidget {
 public:
  // Builds the window from `config` with the first page selected.
  SettingsWindow(App& app, Sender<Action> actions, SettingsDeps deps, Config config);

  // Shows the window, raised and focused.
  void present();
  // The window's configuration copy.
  Config config() const { return state_.snapshot(); }

  // The controls the handlers read and update.
  QTabBar* pages() const { return pages_; }
  QStackedWidget* stack() const { return stack_; }
  QComboBox* method() const { return method_; }
  QCheckBox* crop() const { return crop_; }
  QCheckBox* vertical() const { return vertical_; }
  QComboBox* long_clip() const { return long_clip_; }
  QComboBox* encoder() const { return encoder_; }
  QLabel* encoder_status() const { return encoder_status_; }
  QComboBox* bitrate() const { return bitrate_; }
  QComboBox* frame_rate() const { return frame_rate_; }
  QCheckBox* limit_height() const { return limit_height_; }
  // Shows what records now (the Controller settles it on its own thread).
  void refresh_encoder_status();
  KeyChooser* short_hotkey() const { return short_hotkey_; }
  KeyChooser* long_hotkey() const { return long_hotkey_; }
  QLineEdit* folder() const { return folder_; }
  QPushButton* browse() const { return browse_; }
  QCheckBox* server_details() const { return server_details_; }
  QCheckBox* status_banners() const { return status_banners_; }
  QCheckBox* login() const { return login_; }
  QLabel* login_note() const { return login_note_; }
  QLabel* logo_status() const { return logo_status_; }
  QPushButton* choose_logo() const { return choose_logo_; }
  QPushButton* clear_logo() const { return clear_logo_; }

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  QWidget* build_capture_page();
  QWidget* build_hotkeys_page();
  QWidget* build_output_page();
  void install_shortcuts();

  void tab_selected(int index);
  void capture_method_changed();
  void crop_toggle_changed();
  void vertical_toggle_changed();
  void long_clip_length_changed();
  void on_hotkey_pressed(bool is_short, const std::string& text);
  void add_video_rows(QFormLayout* form, QWidget* page, const Config& config);
  void encoder_changed();
  void quality_changed();
  void browse_output_dir();
  void server_details_toggle_changed();
  void status_banners_toggle_changed();
  void login_toggle_changed();
  void custom_watermark_choose();
  void custom_watermark_reset();

  void apply_method_dependent_state();
  void send_config_changed();
  void show_alert(const QString& message, bool warning);
  std::optional<std::filesystem::path> choose_path(SettingsDeps::Choose kind);

  Sender<Action> actions_;
  App& app_;
  SettingsDeps deps_;
  SettingsState state_;

  QTabBar* pages_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QComboBox* method_ = nullptr;
  QCheckBox* crop_ = nullptr;
  QCheckBox* vertical_ = nullptr;
  QComboBox* long_clip_ = nullptr;
  QComboBox* encoder_ = nullptr;
  QLabel* encoder_status_ = nullptr;
  QComboBox* bitrate_ = nullptr;
  QComboBox* frame_rate_ = nullptr;
  QCheckBox* limit_height_ = nullptr;
  KeyChooser* short_hotkey_ = nullptr;
  KeyChooser* long_hotkey_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QPushButton* browse_ = nullptr;
  QCheckBox* server_details_ = nullptr;
  QCheckBox* status_banners_ = nullptr;
  QCheckBox* login_ = nullptr;
  QLabel* login_note_ = nullptr;  // the desktop's settings hold the entry off
  QLabel* logo_status_ = nullptr;
  QPushButton* choose_logo_ = nullptr;
  QPushButton* clear_logo_ = nullptr;
  bool centred_ = false;
};

}  // namespace settings_window
}  // namespace zentrel
