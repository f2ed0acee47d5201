#include "ui/onboarding_window.h"
#include "ui/onboarding_widget.h"

#include <memory>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config.h"
#include "notifications/queue.h"
#include "platform/folders.h"
#include "ui/settings_model.h"
#include "ui/way_in_texts.h"
#include "ui/window_look.h"

namespace zentrel::onboarding_window {

namespace fs = std::filesystem;

namespace {

// The default clips folder, with the home folder written as "~".
std::string default_clips_folder() {
  const fs::path folder = Config::defaults().output_dir;
  if (const std::optional<fs::path> home = platform::home_dir()) {
    const fs::path relative = folder.lexically_relative(*home);
    if (!relative.empty() && *relative.begin() != "..") return (fs::path("~") / relative).string();
  }
  return folder.string();
}

}  // namespace

std::string body_text(const std::string& clips_folder, std::string_view clip_key,
                      uint32_t clip_seconds, const platform::DesktopOffers* offers,
                      bool key_taken) {
  way_in::Texts way =
      way_in::texts_for(offers ? *offers : way_in::kTrayAndKeys, clip_key, clip_seconds);
  // A key another program holds is not offered: the way that works instead.
  if (key_taken && (!offers || offers->global_shortcuts))
    way.clip_key = fmt::format(kClipKeyTaken, notify::how_to_clip(clip_key, true), clip_seconds);
  return fmt::format(kBody, way.find_me, way.clip_key, way.clips_shown_in, clips_folder, way.use);
}

std::string login_note_text() {
  return fmt::format(kLoginNote, settings_window::kStartAtLogin,
                     settings_window::page_names()[settings_window::kLoginPage]);
}

OnboardingWindow::OnboardingWindow(const ConfigStore& config, const platform::DesktopOffers* offers,
                                   bool key_taken)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      config_(config),
      key_taken_(key_taken) {
  const QString title = QString::fromUtf8(kTitle.data(), static_cast<qsizetype>(kTitle.size()));
  setWindowTitle(title);

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(16);
  layout->setContentsMargins(28, 24, 28, 24);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  layout->addWidget(window_look::heading(title, 18, this));
  const auto settings = config_.cached();
  const std::string clip_key = key_combo_text(settings->short_clip_hotkey);
  auto* body = new QLabel(QString::fromStdString(body_text(default_clips_folder(), clip_key,
                                                           settings->short_clip_seconds, offers,
                                                           key_taken_)),
                          this);
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Wraps at a comfortable line length for the desktop font.
  body->setFixedWidth(fontMetrics().averageCharWidth() * 60);
  layout->addWidget(body);
  auto* login_note =
      window_look::secondary_label(QString::fromStdString(login_note_text()), 0, this);
  login_note->setFixedWidth(body->width());
  layout->addWidget(login_note);

  got_it_ = new QPushButton(QString::fromUtf8(kGotIt.data(), static_cast<qsizetype>(kGotIt.size())),
                            this);
  got_it_->setDefault(true);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  buttons->addWidget(got_it_);
  layout->addLayout(buttons);
  connect(got_it_, &QPushButton::clicked, this, &QWidget::close);
  // Return and Enter press "Got it" wherever the focus is; Escape too, as it
  // closes other desktop windows.
  for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
    connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, got_it_,
            &QPushButton::click);
  got_it_->setFocus();
}

void OnboardingWindow::present() {
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  // A normal top-level window: listed in the taskbar while shown.
  show();
  raise();
  activateWindow();
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
  spdlog::info("onboarding window closing — marking seen");
  // Read afresh so that only this one field changes.
  Result<void> persisted = [this]() -> Result<void> {
    Result<Config> config = config_.load_or_default();
    if (!config) return fail(config.error());
    config->seen_onboarding = true;
    return config_.save(*config);
  }();
  if (!persisted) spdlog::warn("could not persist seen_onboarding: {}", persisted.error().chain());
  event->accept();
}

Keeper::Keeper() = default;
Keeper::~Keeper() = default;

void Keeper::show_if_needed(App& app, const platform::DesktopOffers* offers) {
  if (app.config.cached()->seen_onboarding) {
    spdlog::info("welcome window: seen before, not shown");
    return;
  }
  spdlog::info("first launch — showing onboarding window");
  if (!window_)
    window_ = std::make_unique<OnboardingWindow>(
        app.config, offers,
        app.clip_keys.taken(ClipKeys::Clip::kShort, app.config.cached()->short_clip_hotkey));
  window_->present();
}

}  // namespace zentrel::onboarding_window
