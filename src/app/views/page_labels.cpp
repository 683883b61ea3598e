/*
 * Builds a label by changing copies of its font and palette and setting them back, so family and
 * other colours stay; a secondary label takes the placeholder colour once, when made.
 */
#include "app/views/page_labels.h"

namespace vantoril::app {

QLabel* pageLabel(QWidget* parent, double pixels, QFont::Weight weight, bool secondary) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPixelSize(qRound(pixels));
    font.setWeight(weight);
    label->setFont(font);
    if (secondary) setPageLabelColor(label, label->palette().color(QPalette::PlaceholderText));
    return label;
}

void setPageLabelColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

}  // namespace vantoril::app
