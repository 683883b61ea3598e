#pragma once
// IEEE binary16 and bfloat16 conversions (round to nearest even).

#include <cstddef>
#include <cstdint>

namespace mlrt {

float halfToFloat(std::uint16_t bits) noexcept;
std::uint16_t floatToHalf(float value) noexcept;
// The float nearest to value that a binary16 can hold (overflow gives ±inf).
inline float roundToHalf(float value) noexcept { return halfToFloat(floatToHalf(value)); }
void roundToHalfInPlace(float* values, std::size_t count) noexcept;

float bf16ToFloat(std::uint16_t bits) noexcept;
std::uint16_t floatToBf16(float value) noexcept;
void roundToBf16InPlace(float* values, std::size_t count) noexcept;

void halfToFloat(const std::uint16_t* in, float* out, std::size_t count) noexcept;
void floatToHalf(const float* in, std::uint16_t* out, std::size_t count) noexcept;

}  // namespace mlrt
