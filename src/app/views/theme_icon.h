#pragma once
// Icons from the desktop's icon theme with a drawn stand-in: a theme that
// lacks the name (or no theme at all) still gets a visible glyph, so an
// icon-only control is never blank.
#include <QIcon>
#include <QString>

namespace vantoril::app {

// The theme's icon for name, else glyph (one or two characters of a common
// font) drawn in colour on a transparent square.
QIcon themeIcon(const QString& name, const QString& glyph, const QColor& colour);

}  // namespace vantoril::app
