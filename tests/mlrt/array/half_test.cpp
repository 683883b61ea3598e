#include <gtest/gtest.h>

#include <cmath>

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

TEST(Half, Bfloat16KeepsTheUpperBitsRounded) {
    EXPECT_EQ(floatToBf16(1.0f), 0x3f80);
    EXPECT_EQ(bf16ToFloat(0x4049), 3.140625f);
    EXPECT_EQ(floatToBf16(1.0f + 1.0f / 256), 0x3f80);  // tie to even
    EXPECT_EQ(floatToBf16(1.0f + 3.0f / 256), 0x3f82);
}

}  // namespace
}  // namespace mlrt
