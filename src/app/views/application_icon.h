#pragma once
// The application's own icon, as views that show it (the About pane) draw it.

#include <QColor>
#include <QPixmap>

namespace vantoril::app {

// The name the installation gives the icon in the hicolor theme; the
// desktop entry names the same.
inline constexpr const char* kApplicationIconName = "app.vantoril.Vantoril";
// The disc's colour in the installed icon.
inline const QColor kApplicationIconColor{0x3a, 0x6f, 0xf7};

// The icon `side` device-independent pixels square: the icon theme's image
// of that name, else the tray's glyph drawn in the icon's colour (the build
// tree, an uninstalled run, or a desktop that cannot render the SVG).
QPixmap applicationIconPixmap(int side, qreal devicePixelRatio);

}  // namespace vantoril::app
