#include "base/format/byte_count.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <string>

namespace base::format {

namespace {

constexpr std::array<const char*, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};

int fractionDigits(std::size_t unit) { return unit == 0 ? 0 : (unit == 1 ? 1 : 2); }

// Fixed notation with `digits` fraction digits, trailing zeros removed.
std::string trimmed(double value, int digits) {
    std::string text = fmt::format("{:.{}f}", value, digits);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

}  // namespace

std::string byteCount(std::int64_t bytes, ByteCountStyle style) {
    const std::uint64_t base = style == ByteCountStyle::memory ? 1024 : 1000;
    if (bytes == 0) return "Zero KB";
    std::string sign = bytes < 0 ? "-" : "";
    // Magnitude as unsigned so INT64_MIN has one too.
    std::uint64_t magnitude = bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    if (magnitude < base) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");

    const double step = static_cast<double>(base);
    double value = static_cast<double>(magnitude) / step;
    std::size_t unit = 0;
    while (value >= step && unit + 1 < kUnits.size()) {
        value /= step;
        ++unit;
    }
    std::string text = trimmed(value, fractionDigits(unit));
    // A value that rounds up to a whole step of its unit moves to the next.
    if (std::stod(text) >= step && unit + 1 < kUnits.size()) {
        ++unit;
        text = trimmed(value / step, fractionDigits(unit));
    }
    return sign + text + " " + kUnits[unit];
}

}  // namespace base::format
