/*
 * Maps accent themes and appearance choices to names and colours, with one constant table behind
 * the three theme functions.
 */
#include "app/presenters/shell_theme.h"

namespace vantoril::app {

namespace {

struct ThemeColors {
    std::string_view name;
    std::uint32_t light;
    std::uint32_t darkAccent;
    std::uint32_t darkFill;
};

// The enumerator's value is the row index, so rows must follow the order of AccentTheme. A value
// past the sixth row makes at() throw std::out_of_range. The table is static, which keeps the
// returned reference valid.
const ThemeColors& colors(AccentTheme theme) {
    static constexpr std::array<ThemeColors, 6> table = {{
        {"Cobalt", 0x2B5FD9, 0x7AA5FF, 0x4C7BF0},
        {"Evergreen", 0x1C6B4E, 0x4ABE8C, 0x2C9370},
        {"Iris", 0x6B4FD8, 0xA98BFF, 0x7C5CE6},
        {"Verdigris", 0x1F7A7A, 0x4FC6C0, 0x2A9C96},
        {"Claret", 0xB02E43, 0xFF7C8E, 0xD8455B},
        {"Graphite", 0x3A3A3A, 0xC8C8C8, 0x5A5A5A},
    }};
    return table.at(static_cast<std::size_t>(theme));
}

}  // namespace

std::string_view displayName(AccentTheme theme) { return colors(theme).name; }

DynamicColor accentColor(AccentTheme theme) {
    const auto& c = colors(theme);
    return {Rgb::hex(c.light), Rgb::hex(c.darkAccent)};
}

// Shares the light value with accentColor; only the dark one differs, for Cobalt 0x4C7BF0 instead
// of 0x7AA5FF.
DynamicColor accentFill(AccentTheme theme) {
    const auto& c = colors(theme);
    return {Rgb::hex(c.light), Rgb::hex(c.darkFill)};
}

std::string_view displayName(AppearancePreference appearance) {
    switch (appearance) {
        case AppearancePreference::system: return "System";
        case AppearancePreference::light: return "Light";
        case AppearancePreference::dark: return "Dark";
    }
    return "System";
}

}  // namespace vantoril::app
