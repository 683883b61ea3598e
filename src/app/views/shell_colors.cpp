/*
 * Turns the theme's own colour and font values into Qt ones, with the palette as the single source
 * for whether the look is dark. The accent functions take the desktop's Highlight or resolve the
 * style's colour against that palette. paletteFor() builds on them and writes the chosen accent
 * back into Highlight.
 */
#include "app/views/shell_colors.h"

namespace vantoril::app {

QColor toQColor(Rgb rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }

// Lightness runs from 0 to 255. The dark window colour in paletteFor(), 0x1E, gives 30 and counts
// as dark; the light one, 0xF5, gives 245 and does not.
bool isDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor resolve(const DynamicColor& color, const QPalette& palette) {
    return toQColor(color.resolve(isDarkPalette(palette)));
}

QColor accentColor(const AccentStyle& style, const QPalette& palette) {
    return style.usesSystemAccent ? palette.color(QPalette::Highlight) : resolve(style.color, palette);
}

QColor accentFill(const AccentStyle& style, const QPalette& palette) {
    return style.usesSystemAccent ? palette.color(QPalette::Highlight) : resolve(style.fill, palette);
}

QFont toQFont(const FontSpec& spec, const QFont& base) {
    QFont font = base;
    // The sizes are screen points of the design (one pixel each at scale 1),
    // not typographic points, which Qt scales by the screen's 96 dpi.
    font.setPixelSize(qRound(spec.pointSize));
    switch (spec.weight) {
        case FontSpec::Weight::regular: font.setWeight(QFont::Normal); break;
        case FontSpec::Weight::medium: font.setWeight(QFont::Medium); break;
        case FontSpec::Weight::semibold: font.setWeight(QFont::DemiBold); break;
    }
    return font;
}

QPalette paletteFor(AppearancePreference appearance, const QPalette& systemPalette, const AccentStyle& accent) {
    QPalette palette = systemPalette;
    if (appearance == AppearancePreference::light || appearance == AppearancePreference::dark) {
        const bool dark = appearance == AppearancePreference::dark;
        const QColor window = dark ? QColor(0x1E, 0x1E, 0x1E) : QColor(0xF5, 0xF5, 0xF5);
        const QColor base = dark ? QColor(0x28, 0x28, 0x28) : QColor(0xFF, 0xFF, 0xFF);
        const QColor text = dark ? QColor(0xEE, 0xEE, 0xEE) : QColor(0x1A, 0x1A, 0x1A);
        palette.setColor(QPalette::Window, window);
        palette.setColor(QPalette::Base, base);
        palette.setColor(QPalette::AlternateBase, window);
        palette.setColor(QPalette::Button, window);
        palette.setColor(QPalette::WindowText, text);
        palette.setColor(QPalette::Text, text);
        palette.setColor(QPalette::ButtonText, text);
        palette.setColor(QPalette::PlaceholderText, dark ? QColor(0x99, 0x99, 0x99) : QColor(0x80, 0x80, 0x80));
    }
    // The tint of controls: the chosen accent, resolved for this palette.
    if (!accent.usesSystemAccent) {
        // Must follow the window colour set above, since accentColor() judges darkness by it: a
        // dark choice on a light desktop then gets the accent's dark variant.
        palette.setColor(QPalette::Highlight, accentColor(accent, palette));
        palette.setColor(QPalette::HighlightedText, Qt::white);
    }
    return palette;
}

}  // namespace vantoril::app
