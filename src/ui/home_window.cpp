#include "ui/home_window.h"
#include "ui/home_window_widget.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include "ui/tray_texts.h"
#include "ui/window_look.h"

namespace zentrel::home_window {
namespace {

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// How often the status line is read again from the menu while shown: the
// tray refreshes it each second.
constexpr int kRefreshMs = 1000;

}  // namespace

HomeWindow::HomeWindow(platform::Menu& menu, const tray::MenuIds& ids, std::string status_id,
                       platform::Menu& recent)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint),
      menu_(menu),
      status_id_(std::move(status_id)) {
  setWindowTitle(qstr(kTitle));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(window_look::heading(qstr(kTitle), 16, this));
  status_ = window_look::secondary_label({}, 0, this);
  status_->setMinimumWidth(fontMetrics().averageCharWidth() * 44);
  layout->addWidget(status_);

  auto* clips = new QHBoxLayout();
  add_button(ids.short_clip, *clips);
  add_button(ids.long_clip, *clips);
  layout->addLayout(clips);
  if (!buttons_.empty()) buttons_.front().second->setDefault(true);

  // The tray's own submenu, filled as it is about to open.
  auto* recent_button = new QPushButton(qstr(tray::kRecentClipsLabel), this);
  recent_button->setMenu(recent.qt_menu());
  layout->addWidget(recent_button);

  auto* more = new QHBoxLayout();
  add_button(ids.folder, *more);
  add_button(ids.settings, *more);
  layout->addLayout(more);
  if (!ids.perm_settings.empty()) {
    auto* choose = new QHBoxLayout();
    add_button(ids.perm_settings, *choose);
    layout->addLayout(choose);
  }
  auto* quit = new QHBoxLayout();
  quit->addStretch();
  add_button(ids.quit, *quit);
  layout->addLayout(quit);
  // The desktop's Quit keys (Ctrl+Q) press Quit.
  connect(new QShortcut(QKeySequence::Quit, this), &QShortcut::activated, buttons_.back().second,
          &QPushButton::click);

  refresh();
  connect(&refresh_, &QTimer::timeout, this, [this] { refresh(); });
}

void HomeWindow::add_button(const std::string& id, QLayout& row) {
  auto* button = new QPushButton(this);
  connect(button, &QPushButton::clicked, this, [this, id] {
    spdlog::info("Zentrel window: {}", menu_.text(id).value_or(id));
    // The tray's listener acts on the item as on a click in the menu.
    if (!menu_.trigger(id)) spdlog::warn("Zentrel window: menu item {} is gone", id);
  });
  row.addWidget(button);
  buttons_.emplace_back(id, button);
}

QPushButton* HomeWindow::button_for(const std::string& id) const {
  for (const auto& [item, button] : buttons_)
    if (item == id) return button;
  return nullptr;
}

void HomeWindow::refresh() {
  const QString status = qstr(menu_.text(status_id_).value_or(""));
  if (status_->text() != status) status_->setText(status);
  for (const auto& [id, button] : buttons_) {
    // Menu items and buttons mark mnemonics alike: the text carries over.
    const QString text = qstr(menu_.text(id).value_or(id));
    if (button->text() != text) button->setText(text);
  }
}

void HomeWindow::present() {
  refresh();
  refresh_.start(kRefreshMs);
  adjustSize();
  if (!isVisible())
    if (QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  show();
  raise();
  activateWindow();
}

void HomeWindow::closeEvent(QCloseEvent* event) {
  spdlog::info("Zentrel window: hidden; Zentrel keeps running");
  refresh_.stop();
  event->ignore();
  hide();
}

Keeper::Keeper() = default;
Keeper::~Keeper() = default;

void Keeper::attach(tray::Tray& tray) { tray_ = &tray; }

void Keeper::show() {
  if (!tray_) {
    spdlog::info("Zentrel window: asked for before the tray exists; not shown");
    return;
  }
  if (!window_)
    window_ = std::make_unique<HomeWindow>(tray_->menu(), tray_->ids(), tray_->status_id(),
                                           tray_->recent_menu());
  spdlog::info("Zentrel window: shown");
  window_->present();
}

}  // namespace zentrel::home_window
