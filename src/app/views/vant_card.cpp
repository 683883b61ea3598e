#include "app/views/vant_card.h"

#include <QGraphicsDropShadowEffect>
#include <algorithm>
#include <QPainter>
#include <QPainterPath>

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
    shadow->setColor(QColor(0, 0, 0, qRound(255 * 0.05)));
    shadow->setBlurRadius(14);
    shadow->setOffset(0, 7);
    setGraphicsEffect(shadow);
}

void VantCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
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
    setContentsMargins(kPillSide, kPillTopBottom, kPillSide, kPillTopBottom);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize StatusPill::minimumSizeHint() const {
    // Room for a letter and the ellipsis.
    const int least = 2 * kPillSide + fontMetrics().horizontalAdvance(QStringLiteral("W\u2026"));
    const QSize full = sizeHint();
    return {std::min(full.width(), least), full.height()};
}

QString StatusPill::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize StatusPill::sizeHint() const {
    QSize text = fontMetrics().size(Qt::TextShowMnemonic, this->text());
    return text + QSize(2 * kPillSide, 2 * kPillTopBottom);
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor background = color_;
    background.setAlphaF(color_.alphaF() * 0.12);
    QRectF shape(rect());
    qreal radius = shape.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(shape, radius, radius);
    painter.setPen(color_);
    painter.drawText(contentsRect(), Qt::AlignCenter, shownText());
}

}  // namespace vantoril::app
