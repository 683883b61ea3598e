#pragma once
// Small helpers the pages share to make labels in a given size, weight and
// colour, and to turn UTF-8 texts into Qt strings.
#include <QLabel>
#include <string_view>

namespace vantoril::app {

QString pageText(std::string_view value);
// Sizes are design pixels, as the theme's fonts use them.
QLabel* pageLabel(QWidget* parent, double pixels, QFont::Weight weight = QFont::Normal, bool secondary = false);
void setPageLabelColor(QLabel* label, const QColor& color);

}  // namespace vantoril::app
