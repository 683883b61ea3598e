#pragma once
// A destination's tile: a rounded square in its colour (the accent's fill
// for home) with a white mark. The desktop has no symbol font, so the mark
// is the first letter of the destination's title.

#include <QColor>
#include <QPixmap>

#include "app/presenters/destinations.h"

namespace vantoril::app {

QPixmap renderDestinationIcon(const Destination& destination, const QColor& tile, int side, qreal devicePixelRatio);

}  // namespace vantoril::app
