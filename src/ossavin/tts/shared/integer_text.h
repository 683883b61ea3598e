#pragma once
// Whole numbers written in text, as the synthesis front ends read them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ossavin {

// A signed 64-bit integer written in ASCII digits with at most one leading
// "+" or "-" ("07" is 7); none for anything else, and for a value outside
// the signed 64-bit range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) noexcept;

// The distance of `value` from zero; unsigned so that the most negative
// 64-bit number, whose magnitude no signed 64-bit integer holds, has one.
constexpr std::uint64_t unsignedMagnitude(std::int64_t value) noexcept {
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

}  // namespace ossavin
