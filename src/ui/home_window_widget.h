// The Zentrel window's widget (ui/home_window.h). Main thread only.
#pragma once

#include <string>
#include <vector>

#include <QTimer>
#include <QWidget>

#include "platform/status_item.h"
#include "ui/tray.h"

class QLabel;
class QPushButton;

namespace zentrel::home_window {

inline constexpr std::string_view kTitle = "Zentrel";

class HomeWindow : public QWidget {
 public:
  // Mirrors `menu` (the tray's, with its `ids`, `status_id` and `recent`
  // submenu); all outlive the window.
  HomeWindow(platform::Menu& menu, const tray::MenuIds& ids, std::string status_id,
             platform::Menu& recent);
  // Shows the window, raised and focused.
  void present();
  // The button that chooses menu item `id`; null when there is none.
  QPushButton* button_for(const std::string& id) const;
  QLabel* status() const { return status_; }

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  // Texts follow the menu: the status line, and the clip lengths.
  void refresh();
  void add_button(const std::string& id, class QLayout& row);

  platform::Menu& menu_;
  const std::string status_id_;
  QLabel* status_ = nullptr;
  std::vector<std::pair<std::string, QPushButton*>> buttons_;
  QTimer refresh_;
};

}  // namespace zentrel::home_window
