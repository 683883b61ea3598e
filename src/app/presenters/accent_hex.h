#pragma once
// An accent theme's colours as packed 0xRRGGBB values, so code that draws
// with the capsule's colour type can use the shell theme's colours without
// both colour types in one file.

#include <cstdint>

#include "app/models/preference_types.h"

namespace vantoril::app {

struct AccentHex {
    std::uint32_t light = 0;
    std::uint32_t dark = 0;
};

// The theme's tint (accentColor of the shell theme).
AccentHex accentHex(AccentTheme theme);

}  // namespace vantoril::app
