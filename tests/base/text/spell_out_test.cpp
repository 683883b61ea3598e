/*
 * Checks how spellOut turns a 64-bit integer into words. A table covers small, compound and
 * negative English cardinals, and a second test covers the largest magnitudes and two other
 * locales. The calls without a locale and the explicit "en" call expect the same English wording,
 * so the table pins the default as well.
 */
#include "base/text/spell_out.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace base::text;

TEST(SpellOut, EnglishCardinalWords) {
    struct Case {
        std::int64_t value;
        const char* words;
    };
    const Case cases[] = {
        {0, "zero"},
        {7, "seven"},
        {13, "thirteen"},
        {21, "twenty-one"},
        {42, "forty-two"},
        {100, "one hundred"},
        {101, "one hundred one"},
        {999, "nine hundred ninety-nine"},
        {1234, "one thousand two hundred thirty-four"},
        {2024, "two thousand twenty-four"},
        {1000000, "one million"},
        {-5, "minus five"},
        {-1999, "minus one thousand nine hundred ninety-nine"},
    };
    // The value is streamed into the message because a failed EXPECT lets the loop go on, and
    // several rows may fail in one run.
    for (const auto& c : cases) EXPECT_EQ(spellOut(c.value), c.words) << c.value;
    EXPECT_EQ(spellOut(42, "en"), "forty-two");
}

TEST(SpellOut, ExtremesAndOtherLocales) {
    // One below 10^18, the largest value still spelled out.
    EXPECT_EQ(spellOut(999'999'999'999'999'999),
              "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine hundred ninety-nine "
              "billion nine hundred ninety-nine million nine hundred ninety-nine thousand nine hundred ninety-nine");
    // From 10^18 on, the English rules write grouped digits instead of words.
    EXPECT_EQ(spellOut(std::numeric_limits<std::int64_t>::max()), "9,223,372,036,854,775,807");
    // The one value that cannot be negated comes back as plain digits.
    EXPECT_EQ(spellOut(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(spellOut(21, "fr"), "vingt-et-un");
    EXPECT_EQ(spellOut(16, "es"), "diecis\u00E9is");
}

}  // namespace
