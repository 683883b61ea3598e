// Size presets and the environment switches of vocabulary boosting, read
// through an injected environment so the process's variables stay untouched.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ossavin/custom_vocabulary/context_biasing_constants.h"

namespace ossavin {
namespace {

using C = ContextBiasingConstants;
using base::fs::Environment;

// Sizes sit on both sides of each step, so an off-by-one in a comparison fails: 10 still gives
// 0.50 and 11 gives 0.55, 100 gives 0.55 and 101 gives 0.60. Zero and negative sizes share the
// smallest preset.
TEST(ContextBiasingConstantsTest, SizePresetsStepAtTenAndAHundredTerms) {
    const struct {
        int size;
        float minSimilarity;
    } cases[] = {{-3, 0.50f}, {0, 0.50f}, {1, 0.50f}, {10, 0.50f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The whole config is compared, so the second value has to stay at 4.5 for each size; only
        // the similarity moves with the size.
        EXPECT_EQ(C::rescorerConfig(c.size), (VocabSizeConfig{c.minSimilarity, 4.5f}));
    }
}

// Text that is not entirely one signed integer yields 1, the same as an unset variable. No
// parseable row expects 1, so a fallback cannot pass for a parsed value. One past the largest
// 64-bit value also falls back to 1 instead of saturating.
TEST(ContextBiasingConstantsTest, TaperPivotParsesOnlyWholeSignedIntegers) {
    const struct {
        const char* value;
        std::int64_t expected;
    } cases[] = {
        {"+3", 3},
        {"-2", -2},
        {"17", 17},
        {" 3", 1},
        {"3 ", 1},
        {"3.0", 1},
        {"", 1},
        {"+", 1},
        {"+-3", 1},
        {"0x10", 1},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", 1},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(Environment::fromMap({{"OSSA_CBW_TAPER_PIVOT", c.value}})),
                  c.expected);
    }
    EXPECT_EQ(C::defaultShortTermCbwTaperPivot(Environment::fromMap({})), 1);
}

// The fallback here is 2.0. Hexadecimal floats count as numbers: 0x1p-1 is 1 times 2 to the power
// -1, or 0.5. Surrounding spaces, trailing letters and a decimal comma reject the whole text
// instead of keeping a numeric prefix.
TEST(ContextBiasingConstantsTest, FloatSwitchesTakeOneWholeCLocaleNumber) {
    const struct {
        const char* value;
        float expected;
    } cases[] = {
        {"1.5", 1.5f},  {"1e0", 1.0f},  {"-0.25", -0.25f}, {"+2", 2.0f}, {"0x1p-1", 0.5f}, {".5", 0.5f},
        {" 1.5", 2.0f}, {"1.5x", 2.0f}, {"1.5 ", 2.0f},    {"", 2.0f},   {"1,5", 2.0f},    {"abc", 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        EXPECT_EQ(C::defaultShortTermCbwTaperExponent(Environment::fromMap({{"OSSA_CBW_TAPER_EXP", c.value}})),
                  c.expected);
    }
    // Infinity and NaN parse as values and do not trigger the fallback. NaN never equals itself,
    // so it cannot be a row of the table above.
    EXPECT_TRUE(std::isinf(C::defaultShortTermCbwTaperExponent(Environment::fromMap({{"OSSA_CBW_TAPER_EXP", "INF"}}))));
    EXPECT_TRUE(std::isnan(C::defaultShortTermCbwTaperExponent(Environment::fromMap({{"OSSA_CBW_TAPER_EXP", "nan"}}))));
    // Rounded to float.
    EXPECT_EQ(C::parseFloat("0.1"), 0.1f);

    // The two variables hold different values, so a getter that read the other one's name would
    // fail.
    const auto env = Environment::fromMap({{"OSSA_SPOTTER_MIN_SIM", "0.7"}, {"OSSA_SPOTTER_MIN_SIM_MULTI", "0.8"}});
    EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(env), 0.7f);
    EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(env), 0.8f);
    EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(Environment::fromMap({})), 0.0f);
    EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(Environment::fromMap({})), 0.0f);
}

// Only off, no, 0 and false, in whatever case, turn the switch off. Other text leaves it on, and
// so does " off", because the leading space is not trimmed.
TEST(ContextBiasingConstantsTest, RescueSwitchReadsTheUsualWordsInAnyCase) {
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{"YES", true}, {"On", true},     {"1", true},       {"true", true}, {"off", false}, {"No", false},
                 {"0", false},  {"FALSE", false}, {"enabled", true}, {"", true},     {" off", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        EXPECT_EQ(C::defaultSpotterRescueEnabled(Environment::fromMap({{"OSSA_SPOTTER_RESCUE", c.value}})), c.expected);
    }
    EXPECT_TRUE(C::defaultSpotterRescueEnabled(Environment::fromMap({})));
}

TEST(ContextBiasingConstantsTest, EveryAccessReadsTheEnvironmentAgain) {
    std::string value = "4";
    // The lookup captures value by reference, so the assignment below changes what it returns. A
    // result cached at the first call would still be 4 at the second.
    Environment env([&](const std::string& name) -> std::optional<std::string> {
        if (name == "OSSA_CBW_TAPER_PIVOT") return value;
        return std::nullopt;
    });
    EXPECT_EQ(C::defaultShortTermCbwTaperPivot(env), 4);
    value = "6";
    EXPECT_EQ(C::defaultShortTermCbwTaperPivot(env), 6);
}

}  // namespace
}  // namespace ossavin
