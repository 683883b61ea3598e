#include "base/format/byte_count.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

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

std::string byteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    std::string sign = bytes < 0 ? "-" : "";
    // Magnitude as unsigned so INT64_MIN has one too.
    std::uint64_t magnitude = bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    if (magnitude < 1000) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");

    double value = static_cast<double>(magnitude) / 1000.0;
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < kUnits.size()) {
        value /= 1000.0;
        ++unit;
    }
    std::string text = trimmed(value, fractionDigits(unit));
    if (text == "1000" && unit + 1 < kUnits.size()) {
        ++unit;
        text = trimmed(value / 1000.0, fractionDigits(unit));
    }
    return sign + text + " " + kUnits[unit];
}

}  // namespace base::format
