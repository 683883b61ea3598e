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
    painter.strokePath(path, QPen(color, lineWidth, Qt::SolidLine, Qt::RoundCap));
}

}  // namespace

QImage renderMenuBarIcon(IconStatus status, double dotScale, qreal scale, const QPalette& palette,
                         QColor templateColor) {
    const auto spec = menuBarIcon(status, dotScale);
    QImage image(QSize(qRound(spec.width * scale), qRound(spec.height * scale)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setText("Description", QString::fromUtf8(spec.accessibilityText.data(),
                                                   static_cast<qsizetype>(spec.accessibilityText.size())));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Points with the origin at the bottom-left, y upwards.
    painter.scale(scale, scale);
    painter.translate(0, spec.height);
    painter.scale(1, -1);

    const QColor glyph =
        spec.glyphColor == MenuBarIconSpec::GlyphColor::black ? templateColor : palette.color(QPalette::WindowText);
    const QRectF square(0, 0, kGlyphSide, kGlyphSide);
    if (spec.glyph == MenuBarIconSpec::Glyph::outlined) {
        painter.setPen(QPen(glyph, 1.7));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(square.adjusted(spec.circleInset, spec.circleInset, -spec.circleInset, -spec.circleInset));
        drawWaveform(painter, spec.strokeWidth, glyph);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(glyph);
        painter.drawEllipse(square.adjusted(spec.circleInset, spec.circleInset, -spec.circleInset, -spec.circleInset));
        // The waveform is cut out of the disc.
        painter.save();
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        drawWaveform(painter, spec.strokeWidth, Qt::black);
        painter.restore();
    }
    if (spec.dotColor && spec.dotRadius > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(resolve(dotColor(*spec.dotColor), palette));
        painter.drawEllipse(QPointF(spec.dotCenter.x, spec.dotCenter.y), spec.dotRadius, spec.dotRadius);
    }
    return image;
}

}  // namespace vantoril::app
