// Small helpers that keep the settings and welcome windows in the desktop's
// own look: themed icons, and text sizes relative to the desktop font so
// they follow its size and the display scale.
//
// Main thread only.
#pragma once

#include <QIcon>
#include <QString>
#include <QStyle>

class QLabel;
class QWidget;

namespace zentrel::window_look {

// Lets themed icons fall back to Adwaita when the desktop names no theme.
void use_desktop_icons();

// The desktop theme's icon `name`, else the style's `fallback`.
QIcon themed_icon(const char* name, QStyle::StandardPixmap fallback);

// A bold label, `points` on a 13-point desktop scale.
QLabel* heading(const QString& text, double points, QWidget* parent);
// A wrapping label in the secondary text colour; `points` 0 keeps the size.
QLabel* secondary_label(const QString& text, double points, QWidget* parent);
// Scales `widget`'s font to `points` on a 13-point desktop scale.
void scale_font(QWidget* widget, double points, bool bold);

}  // namespace zentrel::window_look
