#include "app/views/vocabulary_style.h"

namespace vantoril::app {

QLabel* makeVocabularyGlyph(const QString& symbol, const QColor& color, QWidget* parent) {
    auto* tile = new QLabel(symbol, parent);
    tile->setFixedSize(26, 26);
    tile->setAlignment(Qt::AlignCenter);
    QColor fill = color;
    fill.setAlphaF(0.14);
    tile->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 7px; font-size: 11pt; }")
                            .arg(fill.name(QColor::HexArgb), color.name()));
    tile->setAccessibleName(QString());
    return tile;
}

QFrame* makeVocabularyCard(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("vocabularyCard"));
    card->setStyleSheet(
        QStringLiteral("QFrame#vocabularyCard { border: 1px solid rgba(128,128,128,40); border-radius: 12px; }"));
    return card;
}

}  // namespace vantoril::app
