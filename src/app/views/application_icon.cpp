#include "app/views/application_icon.h"

#include <QIcon>
#include <cmath>

#include "app/views/menu_bar_icon_renderer.h"

namespace vantoril::app {

QPixmap applicationIconPixmap(int side, qreal devicePixelRatio) {
    // A theme entry whose file no image plugin reads gives a null pixmap,
    // which falls back like a missing entry.
    QPixmap themed =
        QIcon::fromTheme(QString::fromLatin1(kApplicationIconName)).pixmap(QSize(side, side), devicePixelRatio);
    if (!themed.isNull()) return themed;
    const int pixels = static_cast<int>(std::lround(side * devicePixelRatio));
    QPixmap drawn = QPixmap::fromImage(renderApplicationGlyph(pixels, kApplicationIconColor));
    drawn.setDevicePixelRatio(devicePixelRatio);
    return drawn;
}

}  // namespace vantoril::app
