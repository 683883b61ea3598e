/*
 * Paints one tile into a transparent pixmap, with all drawing in logical units from 0 to side.
 */
#include "app/views/destination_icon.h"

#include <QLinearGradient>
#include <QPainter>

namespace vantoril::app {

QPixmap renderDestinationIcon(const Destination& destination, const QColor& tile, int side, qreal devicePixelRatio) {
    // For side 20 and a ratio of 1.5 the pixmap holds 30 x 30 device pixels, and the ratio set on
    // it before painting maps 0 to 20 onto them.
    QPixmap pixmap(QSize(qRound(side * devicePixelRatio), qRound(side * devicePixelRatio)));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap starts with undefined contents, which would show outside the rounded corners.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto geometry = DestinationTileGeometry::forSide(side);
    QLinearGradient gradient(0, 0, 0, side);
    gradient.setColorAt(0, tile.lighter(112));
    gradient.setColorAt(1, tile);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(0, 0, side, side), geometry.cornerRadius, geometry.cornerRadius);
    QFont font = painter.font();
    // A geometry value of 16 becomes 12 points.
    font.setPointSizeF(geometry.symbolPointSize * 0.75);  // points to pixels at 96 dpi
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const auto title = destination.title();
    painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter,
                     QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())).left(1));
    return pixmap;
}

}  // namespace vantoril::app
