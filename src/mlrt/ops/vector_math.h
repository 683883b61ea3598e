#pragma once
// Element functions written without branches or library calls, so the loops
// that apply them vectorise, and with the same arithmetic on every machine
// (plain IEEE operations in a fixed order: no FMA contraction, no
// host-specific instructions). Accuracy is stated per function.

#include <bit>
#include <cstdint>

namespace mlrt::vmath {

// x rounded to the nearest integer, ties to even (as nearbyint in the
// default rounding mode), for |x| below 2^22: adding 1.5 · 2^23 leaves no
// bits below the units, and taking it away again is exact.
inline float roundHalfEven(float x) noexcept {
    constexpr float kShift = 12582912.0f;
    return (x + kShift) - kShift;
}

// e^x within 2 ulp of the correctly rounded value for finite results;
// exp(-inf) = 0, exp(+inf) = +inf, NaN stays NaN, overflow gives +inf and
// underflow gives (possibly subnormal) tiny values or 0.
namespace detail {
// `yes` where the mask is all ones, else `no`: a selection without a branch.
inline float select(std::uint32_t mask, float yes, float no) noexcept {
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(yes) & mask) |
                                (std::bit_cast<std::uint32_t>(no) & ~mask));
}
inline std::uint32_t mask(bool b) noexcept { return 0u - static_cast<std::uint32_t>(b); }
}  // namespace detail

inline float exp(float x) noexcept {
    // Beyond these the result is 0 or +inf; clamping keeps the scale below
    // in range. A NaN passes both comparisons unchanged.
    x = detail::select(detail::mask(x < -104.0f), -104.0f, x);
    x = detail::select(detail::mask(x > 89.0f), 89.0f, x);
    // n = round(x / ln 2), ties to even.
    float n = roundHalfEven(x * 1.44269504088896341f);
    // r = x − n·ln 2 in two steps (the high part of ln 2 has few bits, so n·hi is exact).
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    // p · 2^n as two powers of two, each a normal float for n in [-150, 128]
    // (a NaN's n is replaced by 0 before the conversion; p carries the NaN).
    std::int32_t k = static_cast<std::int32_t>(detail::select(detail::mask(n == n), n, 0.0f));
    std::int32_t k1 = k >> 1, k2 = k - k1;
    float s1 = std::bit_cast<float>((k1 + 127) << 23);
    float s2 = std::bit_cast<float>((k2 + 127) << 23);
    return p * s1 * s2;
}

// 1 / (1 + e^-x): within 3 ulp; 0 and 1 at the ends.
inline float sigmoid(float x) noexcept { return 1.0f / (1.0f + exp(-x)); }

// x · sigmoid(x).
inline float silu(float x) noexcept { return x * sigmoid(x); }

// tanh(x) within 3 ulp: an odd polynomial below |x| = 0.625, where
// 1 − 2 / (e^2|x| + 1) would lose the leading bits, and that form above;
// ±1 at the ends, NaN stays NaN.
inline float tanh(float x) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t sign = bits & 0x80000000u;
    const float a = std::bit_cast<float>(bits & 0x7fffffffu);
    const float z = x * x;
    float p = -5.70498872745e-3f;
    p = p * z + 2.06390887954e-2f;
    p = p * z + -5.37397155531e-2f;
    p = p * z + 1.33314422036e-1f;
    p = p * z + -3.33332819422e-1f;
    // Both forms on |x|, with x's sign put back (so tanh(−0) = −0).
    const float small = a + a * (z * p);
    const float large = 1.0f - 2.0f / (exp(a + a) + 1.0f);
    const float magnitude = detail::select(detail::mask(a < 0.625f), small, large);
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
}

// A sum of n floats over eight running partial sums, which vectorises
// (a single running sum cannot be reordered without fast-math). The order
// of additions is fixed, so the result is the same on every machine.
template <typename F>
inline float sum(std::int64_t n, F&& term) noexcept {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (int l = 0; l < 8; ++l) lanes[l] += term(k + l);
    for (int l = 0; k < n; ++k, ++l) lanes[l] += term(k);
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

}  // namespace mlrt::vmath
