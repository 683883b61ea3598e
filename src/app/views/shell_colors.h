#pragma once
// Theme values as Qt colours. Dark appearance is a dark window colour
// (Qt 6.4 has no colour-scheme hint); the desktop's accent is Highlight.

#include <QColor>
#include <QFont>
#include <QPalette>

#include "app/presenters/shell_theme.h"

namespace vantoril::app {

QColor toQColor(Rgb rgb);
bool isDarkPalette(const QPalette& palette);
QColor resolve(const DynamicColor& color, const QPalette& palette);
// The accent's colour and fill; the system accent follows Highlight.
QColor accentColor(const AccentStyle& style, const QPalette& palette);
QColor accentFill(const AccentStyle& style, const QPalette& palette);
QFont toQFont(const FontSpec& spec, const QFont& base = QFont());
// The palette for an appearance choice: system keeps `systemPalette`.
QPalette paletteFor(AppearancePreference appearance, const QPalette& systemPalette, const AccentStyle& accent);

}  // namespace vantoril::app
