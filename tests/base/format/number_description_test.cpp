/*
 * Checks that description prints the shortest digits that read back as the same value, with ".0"
 * on whole numbers in decimal form. Very small and very large values switch to an exponent of at
 * least two digits. Double and float each have a table, because their precision and their upper
 * switch to the exponent differ.
 */
#include "base/format/number_description.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Doubles just above 2^54 are 4 apart, so 2^54 + 4 is the very next value and the pair pins the
// switch to the exponent exactly. Zero and NaN keep their sign.
TEST(NumberDescriptionTest, DoubleMatchesThePlatformDescription) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {48000.0, "48000.0"},
        {0.1, "0.1"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},  // last decimal form below one
        {0.00001, "1e-05"},  // first exponent form
        {0.00012345, "0.00012345"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "10000000000000000.0"},
        {0x1.0p54, "18014398509481984.0"},         // 2^54: still decimal
        {0x1.0p54 + 4, "1.8014398509481988e+16"},  // above 2^54: exponent
        {1e20, "1e+20"},
        {1e100, "1e+100"},
        {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::format::description(c.value), c.text) << c.text;
}

// Widening to double first would show here: 0.1f would print as 0.10000000149011612 instead of
// 0.1. The switch to the exponent lies at or above 2^25 and below 1e8, far earlier than for
// double.
TEST(NumberDescriptionTest, FloatUsesItsOwnShortestDigitsAndThreshold) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {16777216.0f, "16777216.0"},
        {0x1.0p25f, "33554432.0"},
        {1e8f, "1e+08"},
        {1e-5f, "1e-05"},
        {0x1.0p-24f, "5.9604645e-08"},  // the mel front end's log floor as it is printed
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::format::description(c.value), c.text) << c.text;
}

}  // namespace
