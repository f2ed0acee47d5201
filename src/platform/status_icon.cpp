#include "platform/status_icon.h"

#include <algorithm>

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

namespace zentrel::platform {
namespace {

// Recording and failure read as red, success as green; idle stays neutral.
// The dark outline keeps every glyph legible on light and dark panels.
QColor fill_for(std::string_view glyph) {
  if (glyph == "●") return QColor(0xe5, 0x3e, 0x3e);
  if (glyph == "✓") return QColor(0x3f, 0xb9, 0x50);
  if (glyph == "✗") return QColor(0xf0, 0x50, 0x3c);
  return QColor(0xee, 0xee, 0xee);
}

}  // namespace

QImage render_status_glyph(std::string_view glyph, int size_px) {
  QImage image(size_px, size_px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // DejaVu Sans carries all four glyphs; the size only sets the outline
  // precision, since the path is scaled to the square below.
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(256);
  QPainterPath path;
  path.addText(0, 0, font, QString::fromUtf8(glyph.data(), static_cast<qsizetype>(glyph.size())));
  const QRectF bounds = path.boundingRect();
  if (bounds.isEmpty()) return image;

  const double outline_px = std::max(1.0, size_px / 14.0);
  const double box = size_px - 2.0 * outline_px - size_px * 0.08;
  const double scale = box / std::max(bounds.width(), bounds.height());
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(size_px / 2.0, size_px / 2.0);
  painter.scale(scale, scale);
  painter.translate(-bounds.center());
  painter.setPen(QPen(QColor(0x1e, 0x1e, 0x1e, 220), 2.0 * outline_px / scale, Qt::SolidLine,
                      Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill_for(glyph));
  painter.drawPath(path);
  return image;
}

QIcon status_icon(std::string_view glyph) {
  QIcon icon;
  for (int size : kStatusIconSizes)
    icon.addPixmap(QPixmap::fromImage(render_status_glyph(glyph, size)));
  return icon;
}

}  // namespace zentrel::platform
