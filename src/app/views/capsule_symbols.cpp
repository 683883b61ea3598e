/*
 * Paints small line-and-fill glyphs chosen by comparing a symbol name against a chain of exact
 * strings. Most branches build their shape from offsets around the box centre, each a fraction of
 * the point size, so a glyph scales as a whole; a few draw a character through the text helper
 * instead. One pen set up before the chain serves them all, and a save and restore pair around it
 * keeps pen, brush, font and render hint changes from reaching the caller.
 */
#include "app/views/capsule_symbols.h"

#include <QFont>
#include <QPainterPath>

namespace vantoril::app {
namespace {

// Leaves the new font set on the painter, so it relies on the caller's save and restore. The text
// takes its colour from the current pen. pointSize is a font size in points here, while the drawn
// shapes use the same number as painter units.
void drawText(QPainter& painter, const QString& text, const QRectF& box, double pointSize, bool bold) {
    QFont font = painter.font();
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    painter.setFont(font);
    painter.drawText(box, Qt::AlignCenter, text);
}

}  // namespace

// For the drawn shapes only the centre of box counts: they are neither clipped nor scaled to it,
// so pointSize must suit the box. The brush is not reset on entry, so closed outline shapes expect
// the caller to come with no brush set.
void drawCapsuleSymbol(QPainter& painter, const std::string& symbol, const QRectF& box, double pointSize,
                       const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF c = box.center();
    const double s = pointSize;  // the glyph's em
    // The stroke is an eighth of the size, with a floor that keeps small glyphs visible: size 16
    // gives 2, and anything below 9.6 gives 1.2.
    QPen pen(colour, std::max(1.2, s / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    if (symbol == "mic.fill" || symbol == "mic") {
        QRectF capsule(c.x() - s * 0.2, c.y() - s * 0.55, s * 0.4, s * 0.7);
        if (symbol == "mic.fill") painter.setBrush(colour);
        painter.drawRoundedRect(capsule, s * 0.2, s * 0.2);
        painter.setBrush(Qt::NoBrush);
        QRectF cup(c.x() - s * 0.36, c.y() - s * 0.3, s * 0.72, s * 0.6);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
        // Starting at 180 and sweeping 180 draws the lower half, whose lowest point, 0.3 s below
        // the centre, is where the stem starts.
        painter.drawArc(cup, 180 * 16, 180 * 16);
        painter.drawLine(QPointF(c.x(), c.y() + s * 0.3), QPointF(c.x(), c.y() + s * 0.5));
    } else if (symbol == "arrow.up.left.and.arrow.down.right") {
        const double r = s * 0.45;
        painter.drawLine(QPointF(c.x() - r, c.y() - r), QPointF(c.x() + r, c.y() + r));
        painter.drawPolyline(
            QPolygonF{{c.x() - r, c.y() - r + s * 0.4}, {c.x() - r, c.y() - r}, {c.x() - r + s * 0.4, c.y() - r}});
        painter.drawPolyline(
            QPolygonF{{c.x() + r, c.y() + r - s * 0.4}, {c.x() + r, c.y() + r}, {c.x() + r - s * 0.4, c.y() + r}});
    } else if (symbol == "exclamationmark") {
        drawText(painter, "!", box, s, true);
    } else if (symbol == "text.cursor") {
        painter.drawLine(QPointF(c.x(), c.y() - s * 0.5), QPointF(c.x(), c.y() + s * 0.5));
        painter.drawLine(QPointF(c.x() - s * 0.2, c.y() - s * 0.5), QPointF(c.x() + s * 0.2, c.y() - s * 0.5));
        painter.drawLine(QPointF(c.x() - s * 0.2, c.y() + s * 0.5), QPointF(c.x() + s * 0.2, c.y() + s * 0.5));
    } else if (symbol == "person.2.wave.2") {
        painter.drawEllipse(QPointF(c.x() - s * 0.15, c.y() - s * 0.2), s * 0.15, s * 0.15);
        // The upper half of a circle centred under the head, for the shoulders.
        painter.drawArc(QRectF(c.x() - s * 0.45, c.y() + s * 0.05, s * 0.6, s * 0.6), 0, 180 * 16);
        // Sweeps from -60 to +60 degrees, so only the right-hand side shows.
        painter.drawArc(QRectF(c.x() + s * 0.1, c.y() - s * 0.4, s * 0.4, s * 0.6), -60 * 16, 120 * 16);
    } else if (symbol == "note.text") {
        painter.drawRoundedRect(QRectF(c.x() - s * 0.4, c.y() - s * 0.5, s * 0.8, s), s * 0.1, s * 0.1);
        for (int line = 0; line < 3; ++line) {
            const double y = c.y() - s * 0.2 + line * s * 0.2;
            painter.drawLine(QPointF(c.x() - s * 0.22, y), QPointF(c.x() + s * 0.22, y));
        }
    } else if (symbol == "chevron.left.forwardslash.chevron.right") {
        drawText(painter, "</>", box, s * 0.8, true);
    } else if (symbol == "quote.bubble") {
        // The escapes sit in a narrow literal, so fromUtf8 needs them encoded as UTF-8 by the
        // compiler.
        drawText(painter, QString::fromUtf8("\u201C\u201D"), box, s, true);
    } else if (symbol == "sparkles") {
        drawText(painter, QString::fromUtf8("\u2726"), box, s, false);
    } else if (symbol == "checkmark") {
        painter.drawPolyline(QPolygonF{
            {c.x() - s * 0.35, c.y()}, {c.x() - s * 0.1, c.y() + s * 0.3}, {c.x() + s * 0.4, c.y() - s * 0.35}});
    } else if (symbol == "star" || symbol == "star.fill") {
        QPolygonF star;
        for (int i = 0; i < 10; ++i) {
            // Ten corners 36 degrees apart. As y grows downwards, -90 degrees points up: corner 0
            // is the top tip at 0.5 s, corner 1 a notch at 0.22 s.
            const double angle = -M_PI / 2 + i * M_PI / 5;
            const double radius = (i % 2 == 0 ? 0.5 : 0.22) * s;
            star << QPointF(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
        }
        if (symbol == "star.fill") painter.setBrush(colour);
        painter.drawPolygon(star);
    } else if (symbol == "minus.circle" || symbol == "plus.circle") {
        painter.drawEllipse(c, s * 0.45, s * 0.45);
        painter.drawLine(QPointF(c.x() - s * 0.22, c.y()), QPointF(c.x() + s * 0.22, c.y()));
        if (symbol == "plus.circle")
            painter.drawLine(QPointF(c.x(), c.y() - s * 0.22), QPointF(c.x(), c.y() + s * 0.22));
    } else if (symbol == "text.alignleft") {
        const double widths[] = {0.9, 0.6, 0.9, 0.45};
        for (int i = 0; i < 4; ++i) {
            const double y = c.y() - s * 0.36 + i * s * 0.24;
            painter.drawLine(QPointF(c.x() - s * 0.45, y), QPointF(c.x() - s * 0.45 + s * widths[i], y));
        }
    } else if (symbol == "desktopcomputer.and.speaker") {
        painter.drawRoundedRect(QRectF(c.x() - s * 0.45, c.y() - s * 0.35, s * 0.62, s * 0.45), s * 0.05, s * 0.05);
        painter.drawLine(QPointF(c.x() - s * 0.55, c.y() + s * 0.2), QPointF(c.x() + s * 0.27, c.y() + s * 0.2));
        painter.drawRoundedRect(QRectF(c.x() + s * 0.3, c.y() - s * 0.2, s * 0.22, s * 0.42), s * 0.05, s * 0.05);
    } else if (symbol == "lock.fill") {
        // The arc ends level with its centre, 0.2 s above the middle; the two lines carry it down
        // to the body's top edge at 0.05 s above.
        painter.drawArc(QRectF(c.x() - s * 0.2, c.y() - s * 0.45, s * 0.4, s * 0.5), 0, 180 * 16);
        painter.drawLine(QPointF(c.x() - s * 0.2, c.y() - s * 0.2), QPointF(c.x() - s * 0.2, c.y() - s * 0.05));
        painter.drawLine(QPointF(c.x() + s * 0.2, c.y() - s * 0.2), QPointF(c.x() + s * 0.2, c.y() - s * 0.05));
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(c.x() - s * 0.32, c.y() - s * 0.05, s * 0.64, s * 0.5), s * 0.08, s * 0.08);
    } else if (symbol == "speaker.wave.2") {
        painter.setBrush(colour);
        painter.drawPolygon(QPolygonF{{c.x() - s * 0.45, c.y() - s * 0.15},
                                      {c.x() - s * 0.25, c.y() - s * 0.15},
                                      {c.x(), c.y() - s * 0.4},
                                      {c.x(), c.y() + s * 0.4},
                                      {c.x() - s * 0.25, c.y() + s * 0.15},
                                      {c.x() - s * 0.45, c.y() + s * 0.15}});
        painter.setBrush(Qt::NoBrush);
        painter.drawArc(QRectF(c.x() - s * 0.2, c.y() - s * 0.25, s * 0.4, s * 0.5), -60 * 16, 120 * 16);
        painter.drawArc(QRectF(c.x() - s * 0.3, c.y() - s * 0.45, s * 0.7, s * 0.9), -60 * 16, 120 * 16);
    } else if (symbol == "square.grid.2x2") {
        const double cell = s * 0.36;
        const double gap = s * 0.12;
        for (int row = 0; row < 2; ++row) {
            for (int column = 0; column < 2; ++column) {
                // Centres the grid on the gap: the columns span -0.42 s to -0.06 s and 0.06 s to
                // 0.42 s, and the rows likewise.
                painter.drawRoundedRect(QRectF(c.x() - cell - gap / 2 + column * (cell + gap),
                                               c.y() - cell - gap / 2 + row * (cell + gap), cell, cell),
                                        s * 0.06, s * 0.06);
            }
        }
    }
    // No branch may return early, or the save above would stay unmatched.
    painter.restore();
}

}  // namespace vantoril::app
