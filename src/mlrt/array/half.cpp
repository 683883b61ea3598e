#include "mlrt/array/half.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "mlrt/array/cpu_dispatch.h"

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

// halfToFloat(floatToHalf(v)) without a branch, so the loop vectorises; the
// same bits for every float. Magnitudes are handled as signed integers (they
// fit), which SSE2 compares directly.
//  - normal range: round the mantissa to 10 bits, ties to even (a carry
//    moves into the exponent, as it should);
//  - below 2^-14 binary16 steps are 2^-24: adding and removing 0.5 (whose
//    ulp is 2^-24) rounds there, ties to even;
//  - 65520 and above round to infinity; NaN becomes the quiet NaN, sign kept.
MLRT_CPU_BODY void roundToHalfInPlaceBody(float* values, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
        std::uint32_t sign = bits & 0x80000000u;
        std::uint32_t magnitude = bits & 0x7fffffffu;
        std::int32_t a = static_cast<std::int32_t>(magnitude);
        std::uint32_t normal = (magnitude + 0xfffu + ((magnitude >> 13) & 1u)) & 0xffffe000u;
        std::uint32_t small = std::bit_cast<std::uint32_t>((std::bit_cast<float>(magnitude) + 0.5f) - 0.5f);
        // Selections as masks: the compiler keeps them free of branches.
        std::uint32_t isSmall = 0u - std::uint32_t(a < 0x38800000);
        std::uint32_t isHuge = 0u - std::uint32_t(a >= 0x477ff000);
        std::uint32_t isNan = 0u - std::uint32_t(a > 0x7f800000);
        std::uint32_t r = (small & isSmall) | (normal & ~isSmall);
        r = (0x7f800000u & isHuge) | (r & ~isHuge);
        r = (0x7fc00000u & isNan) | (r & ~isNan);
        values[i] = std::bit_cast<float>(r | sign);
    }
}
MLRT_CPU_DISPATCH(void, roundToHalfInPlace, (float* values, std::size_t count), (values, count))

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

// The same values as halfToFloat(h) for every h, without branches so the
// loop vectorises (weights kept as fp16 are decoded on every product).
// Normal halves move their exponent and mantissa into place and rebias;
// subnormals are their mantissa times 2^-24 (exact in float); an all-ones
// exponent becomes the float infinity or NaN with the mantissa kept.
MLRT_CPU_BODY void halfToFloatLoopBody(const std::uint16_t* in, float* out, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t h = in[i];
        std::uint32_t sign = (h & 0x8000u) << 16;
        std::uint32_t exp = h & 0x7c00u;
        std::uint32_t mant = h & 0x3ffu;
        std::uint32_t normal = ((h & 0x7fffu) << 13) + (112u << 23);
        std::uint32_t special = 0x7f800000u | (mant << 13);
        std::uint32_t tiny =
            std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(mant)) * 5.9604644775390625e-8f);
        std::uint32_t isTiny = 0u - std::uint32_t(exp == 0);
        std::uint32_t isSpecial = 0u - std::uint32_t(exp == 0x7c00u);
        std::uint32_t r = (tiny & isTiny) | (normal & ~isTiny);
        r = (special & isSpecial) | (r & ~isSpecial);
        out[i] = std::bit_cast<float>(r | sign);
    }
}
MLRT_CPU_DISPATCH(void, halfToFloatLoop, (const std::uint16_t* in, float* out, std::size_t count), (in, out, count))

namespace {

// F16C converts eight values per instruction with the same rounding (to
// nearest even) and the same values as the loops above. Only NaNs differ:
// widening quiets a signalling NaN and narrowing keeps the upper payload
// bits, so those lanes are set to what the one-value conversions give.
bool hasF16c() noexcept {
    static const bool found = cpu::has(cpu::Feature::avx2) && cpu::has(cpu::Feature::f16c);
    return found;
}

__attribute__((target("avx2,f16c"))) void halfToFloatF16c(const std::uint16_t* in, float* out,
                                                          std::size_t count) noexcept {
    const __m256i exponent = _mm256_set1_epi32(0x7c00), quiet = _mm256_set1_epi32(0x00400000);
    const __m256i signalling = _mm256_set1_epi32(0x7e00);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m256i f = _mm256_castps_si256(_mm256_cvtph_ps(h));
        // A signalling NaN: all-ones exponent, quiet bit clear, mantissa not zero.
        const __m256i wide = _mm256_cvtepu16_epi32(h);
        const __m256i isSignalling = _mm256_andnot_si256(
            _mm256_cmpeq_epi32(_mm256_and_si256(wide, _mm256_set1_epi32(0x3ff)), _mm256_setzero_si256()),
            _mm256_cmpeq_epi32(_mm256_and_si256(wide, signalling), exponent));
        f = _mm256_andnot_si256(_mm256_and_si256(isSignalling, quiet), f);
        _mm256_storeu_ps(out + i, _mm256_castsi256_ps(f));
    }
    if (i < count) halfToFloatLoop(in + i, out + i, count - i);
}

__attribute__((target("avx2,f16c"))) void floatToHalfF16c(const float* in, std::uint16_t* out,
                                                          std::size_t count) noexcept {
    const __m128i signBit = _mm_set1_epi16(static_cast<short>(0x8000)), canonical = _mm_set1_epi16(0x7e00);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        const __m128i nan16 = _mm_packs_epi32(_mm256_castsi256_si128(nan), _mm256_extracti128_si256(nan, 1));
        const __m128i fixed = _mm_or_si128(_mm_and_si128(h, signBit), canonical);
        h = _mm_blendv_epi8(h, fixed, nan16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    for (; i < count; ++i) out[i] = floatToHalf(in[i]);
}

}  // namespace

void halfToFloat(const std::uint16_t* in, float* out, std::size_t count) noexcept {
    if (hasF16c())
        halfToFloatF16c(in, out, count);
    else
        halfToFloatLoop(in, out, count);
}

void floatToHalf(const float* in, std::uint16_t* out, std::size_t count) noexcept {
    if (hasF16c()) {
        floatToHalfF16c(in, out, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}

}  // namespace mlrt
