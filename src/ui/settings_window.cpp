#include "ui/settings_window.h"
#include "ui/settings_widget.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/folder_bookmark.h"
#include "platform/folders.h"
#include "ui/window_look.h"

namespace zentrel::settings_window {

namespace fs = std::filesystem;

namespace {

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const char* flag(bool value) { return value ? "true" : "false"; }

// A page: its name in bold above the rows, aligned to the leading edge.
QVBoxLayout* page_layout(QWidget* page, std::string_view name) {
  auto* layout = new QVBoxLayout(page);
  layout->setSpacing(14);
  layout->setContentsMargins(18, 16, 18, 16);
  layout->addWidget(window_look::heading(qs(name), 15, page));
  return layout;
}

QFormLayout* rows(QVBoxLayout* page) {
  auto* form = new QFormLayout();
  form->setHorizontalSpacing(10);
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  page->addLayout(form);
  return form;
}

}  // namespace

SettingsWindow::SettingsWindow(App& app, Sender<Action> actions, SettingsDeps deps,
                               Config config)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint),
      actions_(std::move(actions)),
      app_(app),
      deps_(std::move(deps)),
      state_(app.config, std::move(config)) {
  setWindowTitle(qs(kWindowTitle));
  window_look::use_desktop_icons();

  auto* content = new QVBoxLayout(this);
  content->setSpacing(12);
  content->setContentsMargins(16, 16, 16, 16);
  // Sized by its contents (and so by font and scale); not resizable.
  content->setSizeConstraint(QLayout::SetFixedSize);

  pages_ = new QTabBar(this);
  pages_->setDocumentMode(true);
  pages_->setExpanding(false);
  pages_->setDrawBase(false);
  const std::pair<const char*, QStyle::StandardPixmap> icons[] = {
      {"camera-video", QStyle::SP_MediaPlay},
      {"input-keyboard", QStyle::SP_ComputerIcon},
      {"folder", QStyle::SP_DirIcon}};
  for (size_t i = 0; i < page_names().size(); ++i) {
    const QString name = qs(page_names()[i]);
    const int index =
        pages_->addTab(window_look::themed_icon(icons[i].first, icons[i].second), name);
    pages_->setTabToolTip(index, name);
    pages_->setAccessibleTabName(index, name);
  }
  auto* bar_row = new QHBoxLayout();
  bar_row->addStretch();
  bar_row->addWidget(pages_);
  bar_row->addStretch();
  content->addLayout(bar_row);

  stack_ = new QStackedWidget(this);
  stack_->addWidget(build_capture_page());
  stack_->addWidget(build_hotkeys_page());
  stack_->addWidget(build_output_page());
  // Wide enough for the folder path and the logo row in any font size.
  stack_->setMinimumWidth(fontMetrics().averageCharWidth() * 72);
  content->addWidget(stack_);

  connect(pages_, &QTabBar::currentChanged, this, [this](int index) { tab_selected(index); });
  pages_->setCurrentIndex(0);
  stack_->setCurrentIndex(0);
  install_shortcuts();
  apply_method_dependent_state();
}

QWidget* SettingsWindow::build_capture_page() {
  const Config config = state_.snapshot();
  auto* page = new QWidget(this);
  QVBoxLayout* layout = page_layout(page, page_names()[0]);
  QFormLayout* form = rows(layout);

  method_ = new QComboBox(page);
  for (int i = 0; i < 2; ++i) method_->addItem(qs(method_label(i)));
  method_->setCurrentIndex(method_index(config.capture_method));
  form->addRow(qs(kMethodLabel), method_);
  connect(method_, &QComboBox::activated, this, [this] { capture_method_changed(); });

  crop_ = new QCheckBox(qs(kCropTitle), page);
  crop_->setChecked(config.crop_to_roblox_window);
  form->addRow(crop_);
  connect(crop_, &QCheckBox::clicked, this, [this] { crop_toggle_changed(); });

  vertical_ = new QCheckBox(qs(kVerticalTitle), page);
  vertical_->setChecked(config.also_vertical);
  form->addRow(vertical_);
  connect(vertical_, &QCheckBox::clicked, this, [this] { vertical_toggle_changed(); });

  long_clip_ = new QComboBox(page);
  for (uint32_t seconds : long_clip_choices()) long_clip_->addItem(qs(long_clip_label(seconds)));
  long_clip_->setCurrentIndex(long_clip_index(config.long_clip_seconds));
  form->addRow(qs(kLongClipLabel), long_clip_);
  connect(long_clip_, &QComboBox::activated, this, [this] { long_clip_length_changed(); });

  add_video_rows(form, page, config);
  layout->addStretch();
  return page;
}

namespace {

// The key's own name for pressed_key_text, or empty for a key that only
// modifies (the chooser waits on for the key itself).
std::string qt_key_name(int key) {
  switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_unknown:
      return {};
    default:
      break;
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return fmt::format("F{}", key - Qt::Key_F1 + 1);
  // Qt's codes for letters and digits are their upper-case ASCII codes.
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
    return std::string(1, static_cast<char>(key));
  const std::string name = QKeySequence(key).toString().toStdString();
  return name.empty() ? std::string("that key") : name;
}

uint8_t combo_modifiers(Qt::KeyboardModifiers modifiers) {
  uint8_t bits = 0;
  if (modifiers & Qt::ControlModifier) bits |= KeyCombo::kCtrl;
  if (modifiers & Qt::AltModifier) bits |= KeyCombo::kAlt;
  if (modifiers & Qt::ShiftModifier) bits |= KeyCombo::kShift;
  if (modifiers & Qt::MetaModifier) bits |= KeyCombo::kSuper;
  return bits;
}

}  // namespace

KeyChooser::KeyChooser(KeyCombo key, QWidget* parent) : QPushButton(parent), key_(key) {
  setToolTip(qs(kHotkeyChooserTip));
  setMinimumWidth(fontMetrics().averageCharWidth() * 18);
  show_key(key);
  connect(this, &QPushButton::clicked, this, [this] {
    if (recording_)
      stop_recording();
    else
      start_recording();
  });
}

void KeyChooser::show_key(KeyCombo key) {
  key_ = key;
  if (!recording_) setText(qs(key_combo_text(key)));
}

void KeyChooser::start_recording() {
  recording_ = true;
  setText(qs(kHotkeyPrompt));
  setFocus(Qt::OtherFocusReason);
  // The whole keyboard, so keys held by the running hotkeys or another
  // program come here too.
  grabKeyboard();
  spdlog::info("settings: waiting for a key combination");
}

void KeyChooser::stop_recording() {
  if (!recording_) return;
  releaseKeyboard();
  recording_ = false;
  show_key(key_);
}

void KeyChooser::keyPressEvent(QKeyEvent* event) {
  if (!recording_) {
    QPushButton::keyPressEvent(event);
    return;
  }
  event->accept();
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier) {
    stop_recording();
    return;
  }
  const std::string name = qt_key_name(event->key());
  if (name.empty()) return;  // a modifier alone: the key is still to come
  stop_recording();
  if (on_pressed) on_pressed(pressed_key_text(combo_modifiers(modifiers), name));
}

void KeyChooser::focusOutEvent(QFocusEvent* event) {
  stop_recording();
  QPushButton::focusOutEvent(event);
}

void SettingsWindow::add_video_rows(QFormLayout* form, QWidget* page, const Config& config) {
  encoder_ = new QComboBox(page);
  for (int i = 0; i < 4; ++i) encoder_->addItem(qs(encoder_label(i)));
  encoder_->setCurrentIndex(encoder_index(config.encoder));
  form->addRow(qs(kEncoderLabel), encoder_);
  connect(encoder_, &QComboBox::activated, this, [this] { encoder_changed(); });
  encoder_status_ = window_look::secondary_label(QString(), 0, page);
  form->addRow(QString(), encoder_status_);
  refresh_encoder_status();
  // The probe settles on another thread; the text follows it while shown.
  auto* ticker = new QTimer(page);
  connect(ticker, &QTimer::timeout, this, [this] {
    if (isVisible()) refresh_encoder_status();
  });
  ticker->start(1000);

  bitrate_ = new QComboBox(page);
  for (uint32_t kbps : bitrate_choices(config.video_bitrate_kbps))
    bitrate_->addItem(qs(bitrate_label(kbps)), QVariant::fromValue(kbps));
  bitrate_->setCurrentIndex(bitrate_->findData(QVariant::fromValue(config.video_bitrate_kbps)));
  form->addRow(qs(kQualityLabel), bitrate_);
  connect(bitrate_, &QComboBox::activated, this, [this] { quality_changed(); });

  frame_rate_ = new QComboBox(page);
  for (uint32_t fps : frame_rate_choices())
    frame_rate_->addItem(qs(fmt::format(fmt::runtime(kFrameRateChoice), fps)),
                         QVariant::fromValue(fps));
  frame_rate_->setCurrentIndex(frame_rate_->findData(QVariant::fromValue(config.frame_rate)));
  form->addRow(qs(kFrameRateLabel), frame_rate_);
  connect(frame_rate_, &QComboBox::activated, this, [this] { quality_changed(); });

  limit_height_ = new QCheckBox(qs(kLimitTo1080), page);
  limit_height_->setChecked(config.max_height != kNoHeightLimit);
  form->addRow(limit_height_);
  connect(limit_height_, &QCheckBox::clicked, this, [this] { quality_changed(); });
}

void SettingsWindow::refresh_encoder_status() {
  encoder_status_->setText(
      qs(encoder_status_text(app_.video_encoder.known(), state_.snapshot().encoder)));
}

void SettingsWindow::encoder_changed() {
  const EncoderPreference preference = encoder_for_index(encoder_->currentIndex());
  if (state_.apply_change(fmt::format("encoder → {}", encoder_preference_text(preference)),
                          [preference](Config& c) { c.encoder = preference; }))
    send_config_changed();
  refresh_encoder_status();
}

void SettingsWindow::quality_changed() {
  const uint32_t kbps = bitrate_->currentData().toUInt();
  const uint32_t fps = frame_rate_->currentData().toUInt();
  const uint32_t height = limit_height_->isChecked() ? kLimitHeight : kNoHeightLimit;
  // The next recording run takes them: the back end is made again.
  if (state_.apply_change(fmt::format("video_bitrate_kbps → {}, frame_rate → {}, max_height → {}",
                                      kbps, fps, height),
                          [&](Config& c) {
                            c.video_bitrate_kbps = kbps;
                            c.frame_rate = fps;
                            // A limit set in config.toml stays while the box stays ticked.
                            if (height == kNoHeightLimit || c.max_height == kNoHeightLimit)
                              c.max_height = height;
                          }))
    send_config_changed();
}

QWidget* SettingsWindow::build_hotkeys_page() {
  const Config config = state_.snapshot();
  auto* page = new QWidget(this);
  QVBoxLayout* layout = page_layout(page, page_names()[1]);
  QFormLayout* form = rows(layout);

  short_hotkey_ = new KeyChooser(config.short_clip_hotkey, page);
  form->addRow(qs(kShortHotkeyLabel), short_hotkey_);
  short_hotkey_->on_pressed = [this](const std::string& text) { on_hotkey_pressed(true, text); };
  long_hotkey_ = new KeyChooser(config.long_clip_hotkey, page);
  form->addRow(qs(kLongHotkeyLabel), long_hotkey_);
  long_hotkey_->on_pressed = [this](const std::string& text) { on_hotkey_pressed(false, text); };

  layout->addWidget(window_look::secondary_label(qs(kHotkeyTip), 11, page));
  layout->addStretch();
  return page;
}

QWidget* SettingsWindow::build_output_page() {
  const Config config = state_.snapshot();
  auto* page = new QWidget(this);
  QVBoxLayout* layout = page_layout(page, page_names()[2]);

  auto* save_to = new QLabel(qs(kSaveToLabel), page);
  layout->addWidget(save_to);
  auto* folder_row = new QHBoxLayout();
  folder_row->setSpacing(8);
  folder_ = new QLineEdit(QString::fromStdString(config.output_dir.string()), page);
  folder_->setReadOnly(true);  // selectable and copyable, changed only by Browse…
  folder_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  save_to->setBuddy(folder_);
  browse_ = new QPushButton(qs(kBrowse), page);
  folder_row->addWidget(folder_, 1);
  folder_row->addWidget(browse_);
  layout->addLayout(folder_row);
  connect(browse_, &QPushButton::clicked, this, [this] { browse_output_dir(); });

  server_details_ = new QCheckBox(qs(kServerDetailsTitle), page);
  server_details_->setChecked(config.tag_server_details);
  server_details_->setToolTip(qs(kServerDetailsTip));
  layout->addWidget(server_details_);
  connect(server_details_, &QCheckBox::clicked, this, [this] { server_details_toggle_changed(); });

  status_banners_ = new QCheckBox(qs(kStatusBannersTitle), page);
  status_banners_->setChecked(config.status_banners);
  status_banners_->setToolTip(qs(kStatusBannersTip));
  layout->addWidget(status_banners_);
  connect(status_banners_, &QCheckBox::clicked, this, [this] { status_banners_toggle_changed(); });

  login_ = new QCheckBox(qs(kStartAtLogin), page);
  login_->setChecked(deps_.login_enabled());  // the system's state, not the file's
  layout->addWidget(login_);
  connect(login_, &QCheckBox::clicked, this, [this] { login_toggle_changed(); });
  login_note_ = window_look::secondary_label(qs(kLoginSwitchedOff), 0, page);
  login_note_->setVisible(deps_.login_switched_off && deps_.login_switched_off());
  layout->addWidget(login_note_);

  auto* logo_row = new QHBoxLayout();
  logo_row->setSpacing(8);
  logo_status_ = window_look::secondary_label(qs(logo_status_text(deps_.logo_path())), 0, page);
  choose_logo_ = new QPushButton(qs(kChooseLogo), page);
  clear_logo_ = new QPushButton(qs(kClearLogo), page);
  logo_row->addWidget(logo_status_, 1);
  logo_row->addWidget(choose_logo_);
  logo_row->addWidget(clear_logo_);
  layout->addLayout(logo_row);
  connect(choose_logo_, &QPushButton::clicked, this, [this] { custom_watermark_choose(); });
  connect(clear_logo_, &QPushButton::clicked, this, [this] { custom_watermark_reset(); });

  layout->addStretch();
  return page;
}

void SettingsWindow::install_shortcuts() {
  // Ctrl+W and Escape close, as in other desktop windows; Ctrl+Tab and
  // Ctrl+PgDn step through the pages from any control.
  auto* close = new QShortcut(QKeySequence::Close, this);
  connect(close, &QShortcut::activated, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  const auto step = [this](int delta) {
    const int count = pages_->count();
    pages_->setCurrentIndex((pages_->currentIndex() + delta + count) % count);
  };
  for (const QKeySequence& key :
       {QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)})
    connect(new QShortcut(key, this), &QShortcut::activated, this, [step] { step(1); });
  for (const QKeySequence& key : {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
                                  QKeySequence(Qt::CTRL | Qt::Key_PageUp)})
    connect(new QShortcut(key, this), &QShortcut::activated, this, [step] { step(-1); });
}

void SettingsWindow::present() {
  if (!centred_) {
    // Centred once on the screen; afterwards it stays where the user left it.
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
    centred_ = true;
  }
  // A normal top-level window: the desktop lists it in the taskbar while it
  // is shown, and drops it when it is hidden.
  refresh_encoder_status();
  show();
  raise();
  activateWindow();
  spdlog::info("settings window shown");
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  spdlog::info("settings window closing");
  event->accept();  // hides; the window and its controls stay for the next open
}

void SettingsWindow::tab_selected(int index) {
  if (index >= 0) stack_->setCurrentIndex(index);
}

void SettingsWindow::send_config_changed() {
  // A closed channel means the Controller is gone; nothing to tell.
  (void)actions_.try_send(Action{Action::ConfigChanged{}});
}

void SettingsWindow::capture_method_changed() {
  const CaptureMethodChoice method = method_for_index(method_->currentIndex());
  if (state_.apply_change(fmt::format("capture_method → {}", method_name(method)),
                          [method](Config& c) { c.capture_method = method; }))
    send_config_changed();
  apply_method_dependent_state();
}

void SettingsWindow::apply_method_dependent_state() {
  const CaptureMethodChoice method = state_.snapshot().capture_method;
  crop_->setEnabled(crop_enabled(method));
  crop_->setText(qs(crop_title(method)));
}

void SettingsWindow::crop_toggle_changed() {
  const bool on = crop_->isChecked();
  if (state_.apply_change(fmt::format("crop_to_roblox_window → {}", flag(on)),
                          [on](Config& c) { c.crop_to_roblox_window = on; }))
    send_config_changed();
}

void SettingsWindow::vertical_toggle_changed() {
  const bool on = vertical_->isChecked();
  (void)state_.apply_change(fmt::format("also_vertical → {}", flag(on)),
                            [on](Config& c) { c.also_vertical = on; });  // logged inside
}

void SettingsWindow::long_clip_length_changed() {
  const uint32_t seconds = long_clip_for_index(long_clip_->currentIndex());
  // The buffer must hold a whole long clip; the Controller resizes the
  // running ring at once.
  if (state_.apply_change(fmt::format("long_clip_seconds → {}", seconds), [seconds](Config& c) {
        c.long_clip_seconds = seconds;
        if (c.buffer_seconds < seconds) c.buffer_seconds = seconds;
      }))
    send_config_changed();
}

void SettingsWindow::on_hotkey_pressed(bool is_short, const std::string& text) {
  KeyChooser* chooser = is_short ? short_hotkey_ : long_hotkey_;
  const Config current = state_.snapshot();
  const KeyCombo mine = is_short ? current.short_clip_hotkey : current.long_clip_hotkey;
  // A refused choice leaves the key as it was.
  chooser->show_key(mine);
  const Result<KeyCombo> key = parse_key_combo(text);
  if (!key) {
    show_alert(qs(fmt::format(kHotkeyUnusable, key.error().message())), true);
    return;
  }
  if (*key == mine) return;
  const std::string name = key_combo_text(*key);
  const KeyCombo other = is_short ? current.long_clip_hotkey : current.short_clip_hotkey;
  if (other == *key) {
    // One key cannot save two clip lengths: the choice is refused.
    show_alert(qs(fmt::format(kHotkeyTaken, name, is_short ? "long" : "short")), true);
    return;
  }
  if (deps_.check_hotkey) {
    if (auto free = deps_.check_hotkey(*key); !free) {
      spdlog::info("settings: {} refused: {}", name, free.error().chain());
      show_alert(qs(fmt::format(kHotkeyHeld, name, free.error().message())), true);
      return;
    }
  }
  chooser->show_key(*key);
  (void)state_.apply_change(
      fmt::format("{} → {}", is_short ? "short_clip_hotkey" : "long_clip_hotkey", name),
      [&](Config& c) { (is_short ? c.short_clip_hotkey : c.long_clip_hotkey) = *key; });
  // Saved or not, the keys follow the configuration now in effect.
  deps_.apply_hotkeys();
}

void SettingsWindow::browse_output_dir() {
  // Recording goes on while the dialog is open: only the next clips change.
  const std::optional<fs::path> chosen = choose_path(SettingsDeps::Choose::kFolder);
  if (!chosen) return;
  const fs::path& path = *chosen;
  folder_->setText(QString::fromStdString(path.string()));

  std::optional<std::string> bookmark = folder_bookmark::make_bookmark(path);
  if (bookmark) app_.output_folder.choose(path);
  (void)state_.apply_change(fmt::format("output_dir → {}", path.string()), [&](Config& c) {
    c.output_dir = path;
    c.output_dir_bookmark = bookmark;
  });  // logged inside
}

void SettingsWindow::server_details_toggle_changed() {
  const bool on = server_details_->isChecked();
  // Each clip reads the configuration afresh: nothing running needs telling.
  (void)state_.apply_change(fmt::format("tag_server_details → {}", flag(on)),
                            [on](Config& c) { c.tag_server_details = on; });  // logged inside
}

void SettingsWindow::status_banners_toggle_changed() {
  const bool on = status_banners_->isChecked();
  // The banners read the configuration as each one goes out.
  (void)state_.apply_change(fmt::format("status_banners → {}", flag(on)),
                            [on](Config& c) { c.status_banners = on; });  // logged inside
}

void SettingsWindow::login_toggle_changed() {
  const bool on = login_->isChecked();
  const Result<void> outcome = deps_.set_login_enabled(on);
  const bool saved = state_.apply_change(
      fmt::format("start_at_login → {}", flag(on)), [on](Config& c) { c.start_at_login = on; },
      outcome.has_value());
  if (saved && !outcome) {
    spdlog::warn("settings: SMAppService set_enabled({}) failed: {}", flag(on),
                 outcome.error().chain());
    login_->setChecked(deps_.login_enabled());
  }
  login_note_->setVisible(deps_.login_switched_off && deps_.login_switched_off());
}

void SettingsWindow::custom_watermark_choose() {
  // Recording goes on: the logo is picked up by the frames that follow.
  const std::optional<fs::path> chosen = choose_path(SettingsDeps::Choose::kLogo);
  if (!chosen) return;

  // No sandbox here: the chosen file is readable as it is.
  const Result<void> installed = install_logo(*chosen, deps_);
  if (installed) {
    deps_.reload_logo();
    logo_status_->setText(qs(logo_status_text(deps_.logo_path())));
    show_alert(qs(kLogoSetText), false);
  } else {
    show_alert(qs(fmt::format(kLogoSetFailed, installed.error().message())), true);
  }
}

void SettingsWindow::custom_watermark_reset() {
  const std::optional<fs::path> place = deps_.logo_path();
  if (!place) return;
  if (auto removed = remove_logo(*place); !removed) {
    show_alert(qs(fmt::format(kLogoRemoveFailed, removed.error().message())), true);
    return;
  }
  deps_.reload_logo();
  logo_status_->setText(qs(logo_status_text(deps_.logo_path())));
  show_alert(qs(kLogoClearedText), false);
}

void SettingsWindow::show_alert(const QString& message, bool warning) {
  QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information,
                  QStringLiteral("Zentrel"), message, QMessageBox::Ok, this);
  box.exec();
}

std::optional<fs::path> SettingsWindow::choose_path(SettingsDeps::Choose kind) {
  if (deps_.choose_path) return deps_.choose_path(kind);
  const ChooserSetup setup =
      chooser_setup(kind, app_.output_folder.effective(state_.snapshot().output_dir),
                    deps_.logo_path(), platform::home_dir().value_or(fs::path()));
  QFileDialog dialog(this, qs(setup.title), QString::fromStdString(setup.start_folder.string()));
  if (setup.filter) {
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(qs(*setup.filter));
  } else {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
  }
  dialog.setLabelText(QFileDialog::Accept, qs(setup.accept));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  const QString chosen = dialog.selectedFiles().first();
  if (chosen.isEmpty()) return std::nullopt;
  return fs::path(chosen.toStdString());
}

Keeper::Keeper() = default;
Keeper::~Keeper() = default;

void Keeper::open(App& app, Sender<Action> actions, hotkey::Hotkeys* hotkeys) {
  if (window_) {
    window_->present();
    return;
  }
  open_with(app, std::move(actions), default_settings_deps(app, hotkeys));
}

void Keeper::open_with(App& app, Sender<Action> actions, SettingsDeps deps) {
  if (!window_) {
    Result<Config> loaded = app.config.load_or_default();
    Config config = loaded ? *loaded : Config::defaults();
    window_ = std::make_unique<SettingsWindow>(app, std::move(actions), std::move(deps),
                                               std::move(config));
  }
  window_->present();
}

}  // namespace zentrel::settings_window
