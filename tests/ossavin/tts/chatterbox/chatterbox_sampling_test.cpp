/*
 * Pins the random generator, the two token samplers and the wording of errors and budgets with
 * fixed numbers. A sampler edits the scores it gets in place and draws from a generator passed by
 * reference, so the tests hand over fresh scores and a freshly seeded generator for each call,
 * then look at the returned token, the changed scores or the generator's state. Filters are
 * checked by collecting the tokens drawn over 64 seeds and comparing the set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "ossavin/tts/chatterbox/chatterbox_constants.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_sampling.h"
#include "ossavin/tts/shared/split_mix64.h"

namespace ossavin {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SplitMix64, YieldsTheMixOfEachIncrementedState) {
    SplitMix64 rng(0);
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng.next(), 0x06C45D188009454Full);
    // The state moves by one increment per call, wrapping modulo 2^64, and only the returned value
    // is mixed. Three calls from seed 0 therefore leave 3 * kIncrement.
    EXPECT_EQ(rng.state(), 3 * SplitMix64::kIncrement);
    SplitMix64 a(12345), b(12345);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.next(), b.next());
    EXPECT_EQ(SplitMix64(7).next(), SplitMix64::mix(7 + SplitMix64::kIncrement));
}

TEST(ChatterboxSampling, UnitAndGaussianDrawsFollowTheirFormulas) {
    SplitMix64 rng(99);
    SplitMix64 copy(99);
    // The top 53 bits scaled by 2^-53 give a double in [0, 1). copy advances once here too, so
    // both generators stay in step for the Gaussian below.
    EXPECT_EQ(ChatterboxSampling::unit(rng), static_cast<double>(copy.next() >> 11) * 0x1p-53);
    // Two named draws fix the order, u1 before u2. The floor of 1e-12 keeps the logarithm finite
    // when u1 is 0 and so limits the magnitude to about 7.43.
    const double u1 = ChatterboxSampling::unit(copy);
    const double u2 = ChatterboxSampling::unit(copy);
    EXPECT_EQ(ChatterboxSampling::gaussian(rng),
              static_cast<float>(std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(2.0 * M_PI * u2)));
}

// Both samplers, each called with the scores and a fresh generator.
struct SamplerCase {
    const char* name;
    std::function<int(std::vector<float>&, SplitMix64&)> sample;
};

std::vector<SamplerCase> samplers() {
    return {{"multilingual",
             [](std::vector<float>& s, SplitMix64& rng) {
                 // The repetition penalty is the second number here but the last one in
                 // sampleNano. History token 6561 lies past the end of the short score lists used
                 // here, so a sampler has to cope with tokens that have no score.
                 return ChatterboxSampling::sampleMultilingual(s, {6561}, 0.8f, 2.0f, 0.05f, 1.0f, rng);
             }},
            // Without min-p and top-p, only the check after the softmax stands
            // between broken scores and a draw.
            {"multilingual without min-p or top-p",
             [](std::vector<float>& s, SplitMix64& rng) {
                 return ChatterboxSampling::sampleMultilingual(s, {6561}, 1.0f, 1.0f, 0.0f, 1.0f, rng);
             }},
            {"nano", [](std::vector<float>& s, SplitMix64& rng) {
                 return ChatterboxSampling::sampleNano(s, {6561}, 0.8f, 1000, 0.95f, 1.2f, rng);
             }}};
}

TEST(ChatterboxSampling, BrokenScoresFailInsteadOfDrawingTokenZero) {
    // None of these turns into usable probabilities: a NaN spreads through the softmax sum, all
    // -inf leaves no mass to share, and +inf leads to inf / inf.
    const std::vector<std::pair<const char*, std::vector<float>>> broken{
        {"a NaN", {1.0f, kNaN, 0.5f}},
        {"all NaN", {kNaN, kNaN}},
        {"all -inf", {-kInf, -kInf, -kInf}},
        {"+inf", {kInf, 1.0f, 0.0f}},
    };
    for (const auto& sampler : samplers())
        for (const auto& [label, scores] : broken) {
            SCOPED_TRACE(std::string(sampler.name) + ": " + label);
            std::vector<float> s = scores;
            SplitMix64 rng(1);
            try {
                sampler.sample(s, rng);
                ADD_FAILURE() << "drew a token";
            } catch (const ChatterboxError& error) {
                EXPECT_EQ(error.kind(), ChatterboxError::Kind::processingFailed);
            }
        }
}

TEST(ChatterboxSampling, AdvancesTheGeneratorExactlyOncePerCall) {
    for (const auto& sampler : samplers()) {
        std::vector<float> s{0.1f, 2.0f, 0.3f, 1.0f};
        SplitMix64 rng(5);
        sampler.sample(s, rng);
        // One draw per call, whatever the filters remove, keeps later draws from the same
        // generator reproducible.
        EXPECT_EQ(rng.state(), 5 + SplitMix64::kIncrement) << sampler.name;
    }
}

TEST(ChatterboxSampling, TopPKeepsTheTokenThatReachesTheMassAndTiesGoByIndex) {
    // Probabilities 0.6, 0.3, 0.1 with top-p 0.5: only index 0 survives.
    std::set<int> drawn;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        // At temperature 1 the softmax of log(p) gives p back. The running sum is 0.6 at index 0,
        // already past 0.5, so the rest is dropped.
        std::vector<float> s{std::log(0.6f), std::log(0.3f), std::log(0.1f)};
        SplitMix64 rng(seed);
        drawn.insert(ChatterboxSampling::sampleMultilingual(s, {}, 1.0f, 1.0f, 0.0f, 0.5f, rng));
    }
    EXPECT_EQ(drawn, std::set<int>{0});
    // Equal probabilities 0.4, 0.4, 0.2 with top-p 0.3: the lower index wins the tie.
    drawn.clear();
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        std::vector<float> s{std::log(0.2f), std::log(0.4f), std::log(0.4f)};
        SplitMix64 rng(seed);
        // The 0 switches top-k off. Sorted by probability, index 1 comes before index 2, and its
        // 0.4 alone passes 0.3.
        drawn.insert(ChatterboxSampling::sampleNano(s, {}, 1.0f, 0, 0.3f, 1.0f, rng));
    }
    EXPECT_EQ(drawn, std::set<int>{1});
}

TEST(ChatterboxSampling, NanoTopKKeepsEveryScoreTiedAtTheThreshold) {
    std::set<int> drawn;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        std::vector<float> s{1.0f, 3.0f, 3.0f, 2.0f};
        // Top-k 1 puts the threshold at 3.0, the highest score; indexes 1 and 2 both have it, so
        // both remain and must both turn up.
        SplitMix64 rng(seed);
        drawn.insert(ChatterboxSampling::sampleNano(s, {}, 1.0f, 1, 1.0f, 1.0f, rng));
    }
    EXPECT_EQ(drawn, (std::set<int>{1, 2}));
}

TEST(ChatterboxSampling, RepetitionPenaltyActsOncePerDistinctToken) {
    for (const auto& sampler : {std::function<int(std::vector<float>&, const std::vector<int>&)>(
                                    [](std::vector<float>&s, const std::vector<int>&history) {
                                        SplitMix64 rng(3);
                                        return ChatterboxSampling::sampleMultilingual(s, history, 1.0f, 2.0f, 0.0f,
                                                                                      1.0f, rng);
                                    }),
                                std::function<int(std::vector<float>&, const std::vector<int>&)>(
                                    [](std::vector<float>&s, const std::vector<int>&history) {
                                        SplitMix64 rng(3);
                                        return ChatterboxSampling::sampleNano(s, history, 1.0f, 0, 1.0f, 2.0f, rng);
                                    })}) {
        // With a penalty of 2, a positive score is divided and a negative one multiplied: 4.0
        // becomes 2.0 and -2.0 becomes -4.0, while index 2 is not in the history and stays at 1.0.
        // Applied per occurrence, the longer history would give 0.5 and -8.0.
        std::vector<float> once{4.0f, -2.0f, 1.0f};
        std::vector<float> thrice = once;
        sampler(once, {0, 1});
        sampler(thrice, {0, 0, 0, 1, 1});
        EXPECT_EQ(once, thrice);
        EXPECT_FLOAT_EQ(thrice[0], 2.0f);
        EXPECT_FLOAT_EQ(thrice[1], -4.0f);
    }
}

TEST(ChatterboxConstantsAndErrors, DescribeBudgetsAndLanguages) {
    const std::string language = ChatterboxError::unsupportedLanguage("zh").what();
    EXPECT_TRUE(language.starts_with("Chatterbox language 'zh' is not supported by the "));
    EXPECT_TRUE(language.ends_with("Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr"))
        << language;
    // At 40 ms per token, 250 tokens are 10.0 s.
    EXPECT_THAT(ChatterboxError::generationTooLong(300, 250).what(),
                ::testing::HasSubstr("Generated 300 speech tokens but the usable budget is 250 ≈ 10.0 s of audio"));
    EXPECT_THAT(ChatterboxError::generationTooLong(1, 0).what(), ::testing::HasSubstr("≈ 0.0 s of audio"));
    EXPECT_STREQ(ChatterboxError::textTooLong(220).what(),
                 "Text tokenizes to more than 220 BPE tokens but the usable budget is 220 (the prefill window minus "
                 "the voice's conditioning); split the text");
    EXPECT_STREQ(ChatterboxError::malformedAsset("x").what(), "Chatterbox asset is malformed: x");

    // The budget is 500 or 1000 tokens less the prompt and 3 silence tokens, and not below 0: 500
    // - 150 - 3 = 347, 1000 - 150 - 3 = 847, and 600 prompt tokens give 0 instead of -103.
    const std::vector<std::tuple<ChatterboxNanoOutputCapacity, int, int>> budgets{
        {ChatterboxNanoOutputCapacity::standard, 0, 497},
        {ChatterboxNanoOutputCapacity::standard, 150, 347},
        {ChatterboxNanoOutputCapacity::standard, 497, 0},
        {ChatterboxNanoOutputCapacity::standard, 600, 0},
        {ChatterboxNanoOutputCapacity::extended, 150, 847}};
    for (const auto& [capacity, prompt, budget] : budgets) EXPECT_EQ(generationBudget(capacity, prompt), budget);
    EXPECT_EQ(melFrameBucket(ChatterboxNanoOutputCapacity::extended), 2000);
}

}  // namespace
}  // namespace ossavin
