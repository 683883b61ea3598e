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
// The same glyph as the busy tray icon (the disc with the waveform cut out
// of it), without a status dot, filling a square of `side` pixels.
QImage renderApplicationGlyph(int side, const QColor& color);

}  // namespace vantoril::app
