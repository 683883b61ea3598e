#pragma once
// Draws the few symbols the capsule, the microphone controls and the
// vocabulary glyphs name
// ("mic.fill", "text.cursor", "sparkles", ...) as small vector glyphs, since no symbol
// font of that kind exists here. Unknown names draw nothing.
#include <QColor>
#include <QPainter>
#include <QRectF>
#include <string>

namespace vantoril::app {

// Draws symbol centred in box with the given point size and colour.
void drawCapsuleSymbol(QPainter& painter, const std::string& symbol, const QRectF& box, double pointSize,
                       const QColor& colour);

}  // namespace vantoril::app
