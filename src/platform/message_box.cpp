#include "platform/message_box.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include "platform/main_thread.h"

namespace zentrel::platform {

bool windows_reach_a_display() {
  ensure_application();
  const QString name = QGuiApplication::platformName();
  return !name.isEmpty() && name != QStringLiteral("offscreen") &&
         name != QStringLiteral("minimal");
}

void show_message_box(const std::string& title, const std::string& text, int close_after_ms) {
  if (!windows_reach_a_display()) return;
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(title),
                  QString::fromStdString(text), QMessageBox::Close);
  QTimer::singleShot(close_after_ms, &box, &QMessageBox::reject);
  box.exec();
}

}  // namespace zentrel::platform
