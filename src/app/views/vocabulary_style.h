#pragma once
// The look the vocabulary views share: the tinted symbol tile and the card
// frame. A plain stand-in until the shared vocabulary style lands.
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

namespace vantoril::app {

// A 26 by 26 tile with a symbol character, hidden from accessibility.
QLabel* makeVocabularyGlyph(const QString& symbol, const QColor& color, QWidget* parent);
// A rounded, outlined frame without padding of its own.
QFrame* makeVocabularyCard(QWidget* parent);

// Symbol characters for the symbol names the vocabulary views use.
namespace VocabularySymbol {
inline const QString sparkles = QStringLiteral("\u2726");
inline const QString grid = QStringLiteral("\u25A6");
inline const QString lock = QStringLiteral("\U0001F512");
inline const QString warning = QStringLiteral("\u26A0");
inline const QString pencil = QStringLiteral("\u270E");
inline const QString trash = QStringLiteral("\u2715");
inline const QString book = QStringLiteral("\U0001F4D6");
inline const QString search = QStringLiteral("\u2315");
}  // namespace VocabularySymbol

}  // namespace vantoril::app
