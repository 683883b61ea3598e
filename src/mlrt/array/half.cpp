#include "mlrt/array/half.h"

#include <cstring>

namespace mlrt {

namespace {
std::uint32_t bitsOf(float f) noexcept {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float floatOf(std::uint32_t u) noexcept {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
}  // namespace

float halfToFloat(std::uint16_t h) noexcept {
    std::uint32_t sign = (std::uint32_t(h) & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1f;
    std::uint32_t mant = h & 0x3ff;
    if (exp == 0x1f) return floatOf(sign | 0x7f800000u | (mant << 13));  // inf / nan
    if (exp == 0) {
        if (mant == 0) return floatOf(sign);
        // Subnormal: value = mant * 2^-24.
        float v = float(mant) * 5.9604644775390625e-8f;
        return sign ? -v : v;
    }
    return floatOf(sign | ((exp + 112) << 23) | (mant << 13));
}

std::uint16_t floatToHalf(float f) noexcept {
    std::uint32_t u = bitsOf(f);
    std::uint32_t sign = (u >> 16) & 0x8000u;
    std::uint32_t absu = u & 0x7fffffffu;
    if (absu >= 0x7f800000u) {  // inf or nan
        return std::uint16_t(sign | 0x7c00u | (absu > 0x7f800000u ? 0x200u : 0u));
    }
    if (absu >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);  // rounds to >= 65520: inf
    if (absu < 0x38800000u) {
        // Result is subnormal or zero: add a magic number so the FPU does the rounding.
        float a = floatOf(absu) + 0.5f;  // 0.5 = 2^-1; ulp of 0.5 is 2^-24 = half subnormal step
        return std::uint16_t(sign | (bitsOf(a) - 0x3f000000u));
    }
    std::uint32_t mantOdd = (absu >> 13) & 1u;
    absu += 0xc8000fffu + mantOdd;  // rebias exponent (-112 << 23) and round to nearest even
    return std::uint16_t(sign | (absu >> 13));
}

void roundToHalfInPlace(float* values, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) values[i] = halfToFloat(floatToHalf(values[i]));
}

float bf16ToFloat(std::uint16_t bits) noexcept { return floatOf(std::uint32_t(bits) << 16); }

std::uint16_t floatToBf16(float f) noexcept {
    std::uint32_t u = bitsOf(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return std::uint16_t((u >> 16) | 0x40u);
    u += 0x7fffu + ((u >> 16) & 1u);
    return std::uint16_t(u >> 16);
}

void roundToBf16InPlace(float* values, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) values[i] = bf16ToFloat(floatToBf16(values[i]));
}

void halfToFloat(const std::uint16_t* in, float* out, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(in[i]);
}

void floatToHalf(const float* in, std::uint16_t* out, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}

}  // namespace mlrt
