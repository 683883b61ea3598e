/*
 * Paints icons into transparent images from a MenuBarIconSpec, which supplies sizes, insets and
 * colours. Both entry points set up the same coordinates, points with y upwards, and share
 * drawMenuBarGlyph(); only the tray icon then adds a status dot. The image needs an alpha channel,
 * because the filled glyph's waveform is made by erasing.
 */
#include "app/views/menu_bar_icon_renderer.h"

#include <QPainter>
#include <QPainterPath>

#include "app/views/shell_colors.h"

namespace vantoril::app {

namespace {

constexpr double kGlyphSide = 18;

void drawWaveform(QPainter& painter, double lineWidth, const QColor& color) {
    QPainterPath path;
    for (const auto& stroke : waveformStrokes()) {
        path.moveTo(stroke.x, stroke.bottom);
        path.lineTo(stroke.x, stroke.top);
    }
    // Round caps reach half the line width beyond each stroke's top and bottom.
    painter.strokePath(path, QPen(color, lineWidth, Qt::SolidLine, Qt::RoundCap));
}

// The disc or circle with its waveform, in points, y upwards.
void drawMenuBarGlyph(QPainter& painter, const MenuBarIconSpec& spec, const QColor& glyph) {
    const QRectF square(0, 0, kGlyphSide, kGlyphSide);
    const QRectF disc = square.adjusted(spec.circleInset, spec.circleInset, -spec.circleInset, -spec.circleInset);
    if (spec.glyph == MenuBarIconSpec::Glyph::outlined) {
        painter.setPen(QPen(glyph, 1.7));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(disc);
        drawWaveform(painter, spec.strokeWidth, glyph);
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(glyph);
    painter.drawEllipse(disc);
    // The waveform is cut out of the disc.
    painter.save();
    // Clear erases whatever the strokes cover, so the black passed here is never seen. restore()
    // brings back normal painting, which the status dot drawn later depends on.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    drawWaveform(painter, spec.strokeWidth, Qt::black);
    painter.restore();
}

}  // namespace

QImage renderMenuBarIcon(IconStatus status, double dotScale, qreal scale, const QPalette& palette,
                         QColor templateColor) {
    const auto spec = menuBarIcon(status, dotScale);
    QImage image(QSize(qRound(spec.width * scale), qRound(spec.height * scale)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The length is passed along, so the conversion does not look for a terminating zero.
    image.setText("Description", QString::fromUtf8(spec.accessibilityText.data(),
                                                   static_cast<qsizetype>(spec.accessibilityText.size())));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Points with the origin at the bottom-left, y upwards.
    painter.scale(scale, scale);
    // Moves the origin to the bottom edge before the flip, so y lands at height - y: with a height
    // of 18, 0 goes to 18 and 18 goes to 0.
    painter.translate(0, spec.height);
    painter.scale(1, -1);

    const QColor glyph =
        spec.glyphColor == MenuBarIconSpec::GlyphColor::black ? templateColor : palette.color(QPalette::WindowText);
    drawMenuBarGlyph(painter, spec, glyph);
    // A radius of zero, like a missing colour, leaves the glyph without a dot.
    if (spec.dotColor && spec.dotRadius > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(resolve(dotColor(*spec.dotColor), palette));
        painter.drawEllipse(QPointF(spec.dotCenter.x, spec.dotCenter.y), spec.dotRadius, spec.dotRadius);
    }
    return image;
}

QImage renderApplicationGlyph(int side, const QColor& color) {
    // The filled glyph of the busy states, without their status dot.
    auto spec = menuBarIcon(IconStatus::processing, 0);
    spec.width = spec.height;
    QImage image(QSize(side, side), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The height alone sets the scale: at a height of 18 points, a side of 36 pixels gives 2.
    const qreal scale = side / spec.height;
    painter.scale(scale, scale);
    painter.translate(0, spec.height);
    painter.scale(1, -1);
    drawMenuBarGlyph(painter, spec, color);
    return image;
}

}  // namespace vantoril::app
