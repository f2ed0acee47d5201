#include "platform/app_icon.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <QString>

#include "platform/app_id.h"

namespace zentrel::platform {

QImage render_app_icon(int size_px) {
  QImage image(size_px, size_px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The drawing's own 128-unit grid.
  painter.scale(size_px / 128.0, size_px / 128.0);

  QLinearGradient tile(0, 6, 0, 122);
  tile.setColorAt(0, QColor(0x3d, 0x4a, 0x66));
  tile.setColorAt(1, QColor(0x1d, 0x23, 0x31));
  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(6, 6, 116, 116), 26, 26);

  // A viewfinder's four corners.
  QPen corners(QColor(0xee, 0xf2, 0xf8), 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(corners);
  painter.setBrush(Qt::NoBrush);
  for (int quarter = 0; quarter < 4; ++quarter) {
    painter.save();
    painter.translate(64, 64);
    painter.rotate(90.0 * quarter);
    QPainterPath corner;
    corner.moveTo(-38, -18);
    corner.lineTo(-38, -30);
    corner.quadTo(-38, -38, -30, -38);
    corner.lineTo(-18, -38);
    painter.drawPath(corner);
    painter.restore();
  }

  // The record dot.
  QRadialGradient dot(QPointF(64 - 23 + 0.38 * 46, 64 - 23 + 0.34 * 46), 0.75 * 46);
  dot.setColorAt(0, QColor(0xff, 0x7a, 0x6b));
  dot.setColorAt(0.55, QColor(0xec, 0x3b, 0x33));
  dot.setColorAt(1, QColor(0xb8, 0x1c, 0x22));
  painter.setPen(Qt::NoPen);
  painter.setBrush(dot);
  painter.drawEllipse(QPointF(64, 64), 23, 23);
  return image;
}

QIcon app_icon() {
  const QString name = QString::fromUtf8(kAppId.data(), static_cast<qsizetype>(kAppId.size()));
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  QIcon icon;
  for (int size : kAppIconSizes) icon.addPixmap(QPixmap::fromImage(render_app_icon(size)));
  return icon;
}

}  // namespace zentrel::platform
