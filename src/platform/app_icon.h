// The program's own icon for its windows (and, through Qt, _NET_WM_ICON on
// X11): the icon theme's kAppId when the theme has it, as in an install;
// else the same drawing made here, so a build-tree copy still shows it.
//
// Main thread only (drawing needs the application object).
#pragma once

#include <QIcon>
#include <QImage>

namespace zentrel::platform {

// Sizes the drawn icon comes in, in pixels.
inline constexpr int kAppIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The icon's drawing (packaging/icon.svg) in a transparent square.
QImage render_app_icon(int size_px);

QIcon app_icon();

}  // namespace zentrel::platform
