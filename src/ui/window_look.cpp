#include "ui/window_look.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>

namespace zentrel::window_look {

void use_desktop_icons() {
  if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor")
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
}

QIcon themed_icon(const char* name, QStyle::StandardPixmap fallback) {
  const QString theme_name = QString::fromLatin1(name);
  QIcon icon = QIcon::fromTheme(theme_name);
  if (!icon.isNull()) return icon;
  return QApplication::style()->standardIcon(fallback);
}

void scale_font(QWidget* widget, double points, bool bold) {
  QFont font = widget->font();
  if (points > 0) font.setPointSizeF(QApplication::font().pointSizeF() * points / 13.0);
  font.setBold(bold);
  widget->setFont(font);
}

QLabel* heading(const QString& text, double points, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  scale_font(label, points, true);
  label->setAccessibleName(text);
  return label;
}

QLabel* secondary_label(const QString& text, double points, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  scale_font(label, points, false);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
  return label;
}

}  // namespace zentrel::window_look
