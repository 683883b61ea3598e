#pragma once
// The look the vocabulary views share: VocabularyGlyph, a 26 by 26 tile of
// a colour at 14 % opacity with a symbol drawn in that colour, and
// VocabularyCard, a rounded panel (radius 12, hairline border) that clips
// its content at the corners and adds no inset of its own.
#include <QColor>
#include <QFrame>
#include <QWidget>
#include <string>

namespace vantoril::app {

class VocabularyGlyph : public QWidget {
public:
    static constexpr int kSide = 26;
    static constexpr double kRadius = 7;
    static constexpr double kFillOpacity = 0.14;
    static constexpr double kSymbolPointSize = 11;

    VocabularyGlyph(std::string symbol, const QColor& color, QWidget* parent = nullptr);
    const std::string& symbol() const { return symbol_; }
    const QColor& color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    QColor color_;
};

class VocabularyCard : public QFrame {
public:
    static constexpr double kRadius = 12;

    // Takes `content` as its only child, filling the card edge to edge.
    explicit VocabularyCard(QWidget* content, QWidget* parent = nullptr);
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* content_;
};

}  // namespace vantoril::app
