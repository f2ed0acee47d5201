// The status item's icons: a title glyph drawn into a square image at the
// sizes panels ask for. Main thread (fonts need the application object).
#pragma once

#include <string_view>

#include <QIcon>
#include <QImage>

namespace zentrel::platform {

// Sizes in pixels offered to panels: their usual 16-48 and twice 22.
inline constexpr int kStatusIconSizes[] = {16, 22, 24, 32, 44, 48, 64};

// `glyph` drawn centred into a transparent square of `size_px`.
QImage render_status_glyph(std::string_view glyph, int size_px);

// One image per size of kStatusIconSizes.
QIcon status_icon(std::string_view glyph);

}  // namespace zentrel::platform
