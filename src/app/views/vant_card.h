#pragma once
// The shared look of every window: VantCard, a rounded translucent panel
// with a hairline border and a soft shadow around a vertical stack of rows
// (20 px padding, 16 px between rows, radius 20), and StatusPill, a short
// label drawn in its colour on a capsule of the same colour at 12 % of its
// opacity (9 px side and 4 px top and bottom padding).
#include <QColor>
#include <QFrame>
#include <QLabel>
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

// A rounded tag. It takes the width of its text where it can and, squeezed
// narrower by its layout, ends the text with an ellipsis (the full text stays
// its accessible text).
class StatusPill : public QLabel {
public:
    StatusPill(const QString& text, const QColor& color, QWidget* parent = nullptr);
    const QColor& color() const { return color_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

}  // namespace vantoril::app
