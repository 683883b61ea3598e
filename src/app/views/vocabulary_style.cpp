#include "app/views/vocabulary_style.h"

#include <QBitmap>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/presenters/shell_theme.h"
#include "app/views/capsule_symbols.h"

namespace vantoril::app {

VocabularyGlyph::VocabularyGlyph(std::string symbol, const QColor& color, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), color_(color) {
    setFixedSize(kSide, kSide);
    // Decoration only: the text beside it says what it means.
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QString());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VocabularyGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = color_;
    fill.setAlphaF(color_.alphaF() * kFillOpacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const QRectF tile(0, 0, kSide, kSide);
    painter.drawRoundedRect(tile, kRadius, kRadius);
    drawCapsuleSymbol(painter, symbol_, tile, kSymbolPointSize, color_);
}

VocabularyCard::VocabularyCard(QWidget* content, QWidget* parent) : QFrame(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content_);
    setSizePolicy(content_->sizePolicy());
}

namespace {

QPainterPath vocabularyCardShape(const QRectF& bounds) {
    QPainterPath path;
    path.addRoundedRect(bounds, VocabularyCard::kRadius, VocabularyCard::kRadius);
    return path;
}

}  // namespace

void VocabularyCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = vocabularyCardShape(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    // A thin material: the window colour, slightly see-through.
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.85);
    painter.fillPath(shape, fill);
    QColor hairline = palette().color(QPalette::WindowText);
    hairline.setAlphaF(Palette::hairlineOpacity);
    painter.setPen(QPen(hairline, 1));
    painter.drawPath(shape);
}

void VocabularyCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Children are clipped to the rounded shape: a mask is the only clip Qt
    // applies to child widgets. The border is drawn inside the mask.
    setMask(QRegion(vocabularyCardShape(QRectF(rect())).toFillPolygon().toPolygon()));
}

}  // namespace vantoril::app
