#pragma once
// The design vocabulary of every window: the six accent themes (or the
// desktop's own highlight colour), the fixed palette, the named fonts and
// the appearance choice. Colours are plain sRGB values with a light and a
// dark form; the views turn them into Qt colours.

#include <array>
#include <cstdint>
#include <string_view>

#include "app/models/preference_types.h"

namespace vantoril::app {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    static constexpr Rgb hex(std::uint32_t value) {
        return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value)};
    }
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A colour that differs between light and dark appearance.
struct DynamicColor {
    Rgb light;
    Rgb dark;
    Rgb resolve(bool darkAppearance) const noexcept { return darkAppearance ? dark : light; }
    friend bool operator==(const DynamicColor&, const DynamicColor&) = default;
};

inline constexpr std::array<AccentTheme, 6> kAccentThemes = {AccentTheme::cobalt, AccentTheme::evergreen,
                                                             AccentTheme::iris,   AccentTheme::verdigris,
                                                             AccentTheme::claret, AccentTheme::graphite};
std::string_view displayName(AccentTheme theme);
// Tints controls and colours marks and symbols.
DynamicColor accentColor(AccentTheme theme);
// Filled areas (the sidebar's home tile, the capsule).
DynamicColor accentFill(AccentTheme theme);

// The accent carried through a window: a theme's two colours, or the
// desktop's highlight colour for both (followed live).
struct AccentStyle {
    bool usesSystemAccent = false;
    DynamicColor color;
    DynamicColor fill;
    static AccentStyle theme(AccentTheme theme) { return {false, accentColor(theme), accentFill(theme)}; }
    static AccentStyle system() { return {true, {}, {}}; }
    // Where nothing chose one: cobalt.
    static AccentStyle standard() { return theme(AccentTheme::cobalt); }
    static AccentStyle forPreferences(bool usesSystemAccent, AccentTheme accentTheme) {
        return usesSystemAccent ? system() : theme(accentTheme);
    }
    friend bool operator==(const AccentStyle&, const AccentStyle&) = default;
};

std::string_view displayName(AppearancePreference appearance);

// Named system colours, as the desktop shows them in light and dark.
namespace SystemColors {
inline constexpr DynamicColor red{Rgb::hex(0xFF3B30), Rgb::hex(0xFF453A)};
inline constexpr DynamicColor orange{Rgb::hex(0xFF9500), Rgb::hex(0xFF9F0A)};
inline constexpr DynamicColor green{Rgb::hex(0x34C759), Rgb::hex(0x30D158)};
inline constexpr DynamicColor teal{Rgb::hex(0x30B0C7), Rgb::hex(0x40C8E0)};
inline constexpr DynamicColor blue{Rgb::hex(0x007AFF), Rgb::hex(0x0A84FF)};
inline constexpr DynamicColor indigo{Rgb::hex(0x5856D6), Rgb::hex(0x5E5CE6)};
inline constexpr DynamicColor purple{Rgb::hex(0xAF52DE), Rgb::hex(0xBF5AF2)};
inline constexpr DynamicColor gray{Rgb::hex(0x8E8E93), Rgb::hex(0x98989D)};
}  // namespace SystemColors

namespace Palette {
inline constexpr DynamicColor recording{Rgb::hex(0xD93A50), Rgb::hex(0xFF6E85)};
inline constexpr DynamicColor emphasis{Rgb::hex(0x1B2430), Rgb::hex(0xE8EDF4)};
inline constexpr DynamicColor onEmphasis{Rgb::hex(0xFFFFFF), Rgb::hex(0x121A23)};
inline constexpr DynamicColor success = SystemColors::green;
inline constexpr DynamicColor warning = SystemColors::orange;
inline constexpr DynamicColor info = SystemColors::blue;
// The text colour at this opacity.
inline constexpr double hairlineOpacity = 0.08;
}  // namespace Palette

struct FontSpec {
    enum class Weight { regular, medium, semibold };
    double pointSize;
    Weight weight;
    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

namespace AppFont {
inline constexpr FontSpec display{26, FontSpec::Weight::semibold};
inline constexpr FontSpec title{17, FontSpec::Weight::semibold};
inline constexpr FontSpec sectionHeader{13, FontSpec::Weight::semibold};
inline constexpr FontSpec body{13, FontSpec::Weight::regular};
inline constexpr FontSpec control{12, FontSpec::Weight::regular};
inline constexpr FontSpec meta{11, FontSpec::Weight::regular};
inline constexpr FontSpec metaEmphasis{11, FontSpec::Weight::medium};
}  // namespace AppFont

}  // namespace vantoril::app
