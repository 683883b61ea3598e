/*
 * Formats numbers by rounding them once in wholeSeconds() and then splitting the resulting integer
 * into units. Rounding first keeps the units consistent: 59.6 becomes 60 and reads "1 min", not
 * "60 s".
 */
#include "app/presenters/dashboard_format.h"

#include <cmath>

namespace vantoril::app {

std::string DashboardFormat::count(std::int64_t n, std::string_view noun) {
    std::string text = std::to_string(n) + ' ';
    text += noun;
    if (n != 1) text += 's';
    return text;
}

std::optional<std::int64_t> DashboardFormat::wholeSeconds(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    // The range is tested on the rounded value and before the cast, because converting a double
    // that does not fit is undefined behaviour.
    double rounded = std::round(seconds);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

std::string DashboardFormat::duration(double seconds) {
    std::optional<std::int64_t> whole = wholeSeconds(seconds);
    if (!whole || *whole < 1) return "0 s";
    std::int64_t s = *whole;
    if (s < 60) return std::to_string(s) + " s";
    if (s % 60 == 0) return std::to_string(s / 60) + " min";
    return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
}

std::string DashboardFormat::speech(double seconds) {
    std::optional<std::int64_t> whole = wholeSeconds(seconds);
    if (!whole || *whole < 1) return "0 s";
    std::int64_t s = *whole;
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min";
    // Leftover seconds are cut off, not rounded: 3725 s leaves 125 s after the hour, which gives
    // "1 h 2 min".
    std::int64_t minutes = (s % 3600) / 60;
    if (minutes == 0) return std::to_string(s / 3600) + " h";
    return std::to_string(s / 3600) + " h " + std::to_string(minutes) + " min";
}

std::string DashboardFormat::signedPercent(double percent) {
    // The integer step also removes negative zero: -0.4 rounds to -0.0, becomes 0 and prints as
    // "+0".
    std::optional<std::int64_t> whole = wholeSeconds(percent);
    std::int64_t value = whole.value_or(0);
    return (value < 0 ? "" : "+") + std::to_string(value);
}

}  // namespace vantoril::app
