#pragma once
// The shared look of every window: VantCard, a rounded translucent panel
// with a hairline border and a soft shadow around a vertical stack of rows
// (20 px padding, 16 px between rows, radius 20), and StatusPill, a short
// label drawn in its colour on a capsule of the same colour at 12 % of its
// opacity (9 px side and 4 px top and bottom padding).
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

namespace vantoril::app {

class VantCard : public QFrame {
public:
    explicit VantCard(QWidget* parent = nullptr);
    // The card's rows; add the content here.
    QVBoxLayout* rows() const { return rows_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* rows_;
};

// A rounded tag. It takes the width of its text where it can and, given less
// by its layout, wraps the text onto further lines (a word longer than a line
// is broken): the pill itself never cuts its text. A caller that needs a
// bounded height sets a line limit; the last line allowed then ends with an
// ellipsis.
class StatusPill : public QLabel {
public:
    StatusPill(const QString& text, const QColor& color, QWidget* parent = nullptr);
    const QColor& color() const { return color_; }
    // At most `lines` lines of text; 0 (the default) sets no limit.
    void setLineLimit(int lines);
    int lineLimit() const { return lineLimit_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The lines of text as drawn at the current width.
    QStringList shownLines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The lines of text in `textWidth` pixels, within the line limit.
    QStringList linesFor(int textWidth) const;

    QColor color_;
    int lineLimit_ = 0;
};

}  // namespace vantoril::app
