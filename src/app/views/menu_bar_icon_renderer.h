#pragma once
// Draws the tray icon for a status and dot scale. The idle glyph is a
// template: drawn in `templateColor` (black by default; the tray passes a
// colour that suits its panel, since tray hosts do not tint images).

#include <QColor>
#include <QImage>
#include <QPalette>

#include "app/presenters/menu_bar_icon.h"

namespace vantoril::app {

// An image of the icon's point size times `scale` pixels.
QImage renderMenuBarIcon(IconStatus status, double dotScale, qreal scale, const QPalette& palette,
                         QColor templateColor = Qt::black);

}  // namespace vantoril::app
