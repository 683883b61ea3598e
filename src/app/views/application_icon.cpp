#include "app/views/application_icon.h"

#include <QIcon>
#include <cmath>

#include "app/views/menu_bar_icon_renderer.h"

namespace vantoril::app {

QPixmap applicationIconPixmap(int side, qreal devicePixelRatio) {
    // A theme entry whose file no image plugin reads gives a null pixmap,
    // which falls back like a missing entry.
    const int pixels = static_cast<int>(std::lround(side * devicePixelRatio));
    QPixmap themed =
        QIcon::fromTheme(QString::fromLatin1(kApplicationIconName)).pixmap(QSize(side, side), devicePixelRatio);
    if (!themed.isNull()) {
        // A theme with only smaller images gives a smaller one: scaled up
        // smoothly to the side asked for.
        if (themed.width() != pixels) {
            themed = themed.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        themed.setDevicePixelRatio(devicePixelRatio);
        return themed;
    }
    QPixmap drawn = QPixmap::fromImage(renderApplicationGlyph(pixels, kApplicationIconColor));
    drawn.setDevicePixelRatio(devicePixelRatio);
    return drawn;
}

}  // namespace vantoril::app
