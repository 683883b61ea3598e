#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "mlrt/array/half.h"

namespace mlrt {
namespace {

TEST(Half, ConversionsRoundToNearestEven) {
    struct Case {
        float in;
        std::uint16_t bits;
    };
    const std::vector<Case> cases = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {65504.0f, 0x7bff},
        {65519.0f, 0x7bff},            // below the rounding midpoint to infinity
        {65520.0f, 0x7c00},            // rounds to infinity
        {1.0f + 1.0f / 2048, 0x3c00},  // tie: even mantissa stays
        {1.0f + 3.0f / 2048, 0x3c02},  // tie: odd mantissa rounds up
        {5.9604645e-8f, 0x0001},       // smallest subnormal
        {2.9802322e-8f, 0x0000},       // half of it: tie to even (zero)
        {8.940697e-8f, 0x0002},        // 1.5 subnormal steps: tie to even (2)
        {6.1035156e-5f, 0x0400},       // smallest normal
        {INFINITY, 0x7c00},
        {-INFINITY, 0xfc00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floatToHalf(c.in), c.bits) << c.in;
        if (c.bits != 0x7c00 || std::isinf(c.in)) EXPECT_EQ(halfToFloat(c.bits), roundToHalf(c.in)) << c.in;
    }
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(NAN))));
    for (std::uint32_t h = 0; h < 0x7c00; ++h) ASSERT_EQ(floatToHalf(halfToFloat(static_cast<std::uint16_t>(h))), h);
}

// Floats of every kind: a stride through all 2^32 bit patterns, and around
// every binary16 value its neighbours and the exact ties between it and the
// next one (either sign).
std::vector<std::uint32_t> floatPatterns() {
    std::vector<std::uint32_t> patterns;
    for (std::uint64_t u = 0; u < (std::uint64_t(1) << 32); u += 4099)
        patterns.push_back(static_cast<std::uint32_t>(u));
    for (std::uint32_t special : {0x00000000u, 0x00000001u, 0x007fffffu, 0x00800000u, 0x33000000u, 0x33000001u,
                                  0x337fffffu, 0x38800000u, 0x387fffffu, 0x477fefffu, 0x477ff000u, 0x477fffffu,
                                  0x47800000u, 0x7f7fffffu, 0x7f800000u, 0x7f800001u, 0x7fc00000u, 0x7fffffffu})
        patterns.push_back(special);
    for (std::uint32_t h = 0; h < 0x7c00; ++h) {
        std::uint32_t lo = std::bit_cast<std::uint32_t>(halfToFloat(static_cast<std::uint16_t>(h)));
        std::uint32_t hi = std::bit_cast<std::uint32_t>(halfToFloat(static_cast<std::uint16_t>(h + 1)));
        float mid = (std::bit_cast<float>(lo) + std::bit_cast<float>(hi)) / 2;  // exact: the tie
        std::uint32_t m = std::bit_cast<std::uint32_t>(mid);
        for (std::uint32_t v : {lo, lo + 1, lo - 1, m - 1, m, m + 1}) patterns.push_back(v);
    }
    std::size_t n = patterns.size();
    for (std::size_t i = 0; i < n; ++i) patterns.push_back(patterns[i] ^ 0x80000000u);
    return patterns;
}

// The in-place rounding of tensors (a branch-free loop) gives exactly the
// bits of a conversion to binary16 and back.
TEST(Half, InPlaceRoundingMatchesConversionBitForBit) {
    const std::vector<std::uint32_t> patterns = floatPatterns();
    std::vector<float> values(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) values[i] = std::bit_cast<float>(patterns[i]);
    roundToHalfInPlace(values.data(), values.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        std::uint32_t want = std::bit_cast<std::uint32_t>(halfToFloat(floatToHalf(std::bit_cast<float>(patterns[i]))));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(values[i]), want) << std::hex << "input bits 0x" << patterns[i];
    }
}

// Decoding arrays of halves (a vectorised loop) gives the bits of the
// one-value conversion for every one of the 65536 codes.
TEST(Half, ArrayDecodingMatchesTheScalarConversionForEveryCode) {
    std::vector<std::uint16_t> codes(65536);
    for (std::uint32_t h = 0; h < 65536; ++h) codes[h] = static_cast<std::uint16_t>(h);
    std::vector<float> decoded(codes.size());
    halfToFloat(codes.data(), decoded.data(), codes.size());
    for (std::uint32_t h = 0; h < 65536; ++h)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(decoded[h]),
                  std::bit_cast<std::uint32_t>(halfToFloat(static_cast<std::uint16_t>(h))))
            << std::hex << "code 0x" << h;
}

// Encoding arrays (eight at a time with F16C where the CPU has it) gives
// the bits of the one-value conversion, NaNs with payloads included, at
// every length around the vector width.
TEST(Half, ArrayEncodingMatchesTheScalarConversion) {
    std::vector<std::uint32_t> patterns = floatPatterns();
    for (std::uint32_t nan : {0x7f800001u, 0x7fa00000u, 0x7fc00001u, 0x7fffffffu, 0xffbfffffu}) patterns.push_back(nan);
    std::vector<float> values(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) values[i] = std::bit_cast<float>(patterns[i]);
    std::vector<std::uint16_t> encoded(values.size());
    floatToHalf(values.data(), encoded.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(encoded[i], floatToHalf(values[i])) << std::hex << "input bits 0x" << patterns[i];
    for (std::size_t count = 0; count <= 17; ++count) {
        std::vector<std::uint16_t> part(count + 1, 0xabcd);
        floatToHalf(values.data() + 3, part.data(), count);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(part[i], encoded[i + 3]) << count;
        EXPECT_EQ(part[count], 0xabcd);
        std::vector<float> back(count + 1, 42.0f);
        halfToFloat(encoded.data() + 3, back.data(), count);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(halfToFloat(encoded[i + 3])));
        EXPECT_EQ(back[count], 42.0f);
    }
}

TEST(Half, Bfloat16KeepsTheUpperBitsRounded) {
    EXPECT_EQ(floatToBf16(1.0f), 0x3f80);
    EXPECT_EQ(bf16ToFloat(0x4049), 3.140625f);
    EXPECT_EQ(floatToBf16(1.0f + 1.0f / 256), 0x3f80);  // tie to even
    EXPECT_EQ(floatToBf16(1.0f + 3.0f / 256), 0x3f82);
}

}  // namespace
}  // namespace mlrt
