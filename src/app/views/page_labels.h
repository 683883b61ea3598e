#pragma once
// Small helpers the pages share to make labels in a given size, weight and
// colour.
#include <QLabel>
#include <string_view>

#include "app/views/qt_text.h"

namespace vantoril::app {

// The pages' name for toQString.
inline QString pageText(std::string_view value) { return toQString(value); }
// Sizes are design pixels, as the theme's fonts use them.
QLabel* pageLabel(QWidget* parent, double pixels, QFont::Weight weight = QFont::Normal, bool secondary = false);
void setPageLabelColor(QLabel* label, const QColor& color);

}  // namespace vantoril::app
