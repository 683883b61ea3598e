/*
 * Looks up an accent theme's light and dark colours and packs each into one integer: red 0x12,
 * green 0x34, blue 0x56 give 0x123456.
 */
#include "app/presenters/accent_hex.h"

#include "app/presenters/shell_theme.h"

namespace vantoril::app {

namespace {

std::uint32_t packed(const Rgb& colour) {
    return (std::uint32_t{colour.red} << 16) | (std::uint32_t{colour.green} << 8) | std::uint32_t{colour.blue};
}

}  // namespace

AccentHex accentHex(AccentTheme theme) {
    const auto colour = accentColor(theme);
    return {packed(colour.light), packed(colour.dark)};
}

}  // namespace vantoril::app
