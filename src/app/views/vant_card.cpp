/*
 * Paints two widgets by hand: a rounded panel that holds a column of rows, and a pill whose text
 * wraps inside a tinted capsule. The pill breaks its text in linesFor. Both heightForWidth, which
 * the layout asks, and paintEvent, through shownLines, rely on it, so the height reserved fits the
 * lines drawn. A change to the font, the side margins or the line limit therefore has to reach the
 * measuring and the painting alike.
 */
#include "app/views/vant_card.h"

#include <QGraphicsDropShadowEffect>
#include <algorithm>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTextOption>
#include <vector>

namespace vantoril::app {
namespace {

constexpr int kCardPadding = 20;
constexpr int kCardSpacing = 16;
constexpr qreal kCardRadius = 20;
constexpr int kPillSide = 9;
constexpr int kPillTopBottom = 4;

}  // namespace

VantCard::VantCard(QWidget* parent) : QFrame(parent), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    rows_->setSpacing(kCardSpacing);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    // 255 * 0.05 is 12.75, rounded to an alpha of 13.
    shadow->setColor(QColor(0, 0, 0, qRound(255 * 0.05)));
    shadow->setBlurRadius(14);
    shadow->setOffset(0, 7);
    setGraphicsEffect(shadow);
}

void VantCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inward puts the 1 px stroke on whole pixels and keeps it inside the widget.
    QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, kCardRadius, kCardRadius);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.92);
    painter.fillPath(path, fill);
    QColor stroke = palette().color(QPalette::WindowText);
    stroke.setAlphaF(0.075);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(path);
}

StatusPill::StatusPill(const QString& text, const QColor& color, QWidget* parent)
    : QLabel(text, parent), color_(color) {
    QFont pillFont = font();
    pillFont.setPointSizeF(11);
    pillFont.setWeight(QFont::Medium);
    setFont(pillFont);
    // Painting takes its text width from contentsRect(), the widget less these margins;
    // heightForWidth subtracts the same side constant, so the two agree on where lines break.
    setContentsMargins(kPillSide, kPillTopBottom, kPillSide, kPillTopBottom);
    // As wide as the text allows; as tall as its lines at the width it gets
    // (a row taller than that centres the capsule, paintEvent).
    QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StatusPill::setLineLimit(int lines) {
    // A negative limit counts as none.
    lineLimit_ = std::max(lines, 0);
    // The limit changes the height as well as the text, so the layout is told too.
    updateGeometry();
    update();
}

QStringList StatusPill::linesFor(int textWidth) const {
    const QString whole = text();
    QTextLayout layout(whole, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    std::vector<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width may be zero or negative once the margins are off; a line gets at least 1 px.
        line.setLineWidth(std::max(textWidth, 1));
        starts.push_back(line.textStart());
        QString piece = whole.mid(line.textStart(), line.textLength());
        // The space a line breaks at belongs to no line.
        while (!piece.isEmpty() && piece.back().isSpace() && piece.size() > 1) piece.chop(1);
        lines << piece;
    }
    layout.endLayout();
    // Empty text still counts as one line, so the pill keeps its height.
    if (lines.isEmpty()) lines << QString();
    if (lineLimit_ > 0 && lines.size() > lineLimit_) {
        // The last line allowed carries the rest of the text, cut to fit.
        lines = lines.mid(0, lineLimit_);
        // Elided from that line's start in the whole text, not from the wrapped piece: with a
        // limit of 1 the start is 0 and the whole text is cut to the width.
        lines.back() = fontMetrics().elidedText(whole.mid(starts[static_cast<std::size_t>(lineLimit_ - 1)]),
                                                Qt::ElideRight, textWidth);
    }
    return lines;
}

QStringList StatusPill::shownLines() const { return linesFor(contentsRect().width()); }

QSize StatusPill::sizeHint() const {
    QSize text = fontMetrics().size(Qt::TextShowMnemonic, this->text());
    return text + QSize(2 * kPillSide, 2 * kPillTopBottom);
}

QSize StatusPill::minimumSizeHint() const {
    // Room for a letter and an ellipsis; the rest wraps or, over the line
    // limit, is cut.
    const int least = 2 * kPillSide + fontMetrics().horizontalAdvance(QStringLiteral("W\u2026"));
    const QSize full = sizeHint();
    // A text narrower than that minimum keeps its own width.
    return {std::min(full.width(), least), full.height()};
}

int StatusPill::heightForWidth(int width) const {
    const auto lines = static_cast<int>(linesFor(width - 2 * kPillSide).size());
    const QFontMetrics metrics = fontMetrics();
    // Leading lies between lines, not below the last: two lines of spacing 17 with leading 2 give
    // 34 - 2 + 8 = 40.
    return lines * metrics.lineSpacing() - metrics.leading() + 2 * kPillTopBottom;
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QStringList lines = shownLines();
    const QFontMetrics metrics = fontMetrics();
    const int linesHeight = static_cast<int>(lines.size()) * metrics.lineSpacing() - metrics.leading();
    // The capsule holds the lines, centred in whatever height the layout gave.
    const int capsuleHeight = std::min(height(), linesHeight + 2 * kPillTopBottom);
    // The halving is in integers: a height of 40 and a capsule of 23 put the top at 8, and the
    // text starts 4 lower at 12.
    QRectF shape(0, (height() - capsuleHeight) / 2, width(), capsuleHeight);
    // Round ends for one line; for more, corners rounded as one line's ends.
    const qreal radius = std::min(capsuleHeight, metrics.height() + 2 * kPillTopBottom) / 2.0;
    QColor background = color_;
    // Scaled by the colour's own alpha, so a half-transparent colour gives a background of 0.06.
    background.setAlphaF(color_.alphaF() * 0.12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(shape, radius, radius);
    painter.setPen(color_);
    const QRect area = contentsRect();
    int top = static_cast<int>(shape.top()) + kPillTopBottom;
    for (const QString& line : lines) {
        painter.drawText(QRect(area.left(), top, area.width(), metrics.height()), Qt::AlignCenter, line);
        top += metrics.lineSpacing();
    }
}

}  // namespace vantoril::app
