/*
 * Tries the desktop theme first and returns at once on a hit; otherwise it paints the glyph at
 * three sizes into one icon, so Qt has a near match for the size a control asks for.
 */
#include "app/views/theme_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace vantoril::app {

QIcon themeIcon(const QString& name, const QString& glyph, const QColor& colour) {
    QIcon icon = QIcon::fromTheme(name);
    if (!icon.isNull()) return icon;
    QIcon drawn;
    for (int side : {16, 24, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::TextAntialiasing);
        QFont font;
        // Three quarters of the side leaves a margin around the glyph: 12, 18 and 24 pixels.
        font.setPixelSize(side * 3 / 4);
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
        painter.end();
        drawn.addPixmap(pixmap);
    }
    return drawn;
}

}  // namespace vantoril::app
