// The rules that key the vocabulary rescoring cache and configure its pass,
// and the planning of meeting review units.

#include <gtest/gtest.h>

#include "local_engine/companion/vocabulary_rescoring_pass.h"
#include "local_engine/meeting/meeting_quality.h"

namespace vantoril::local {
namespace {

core::VocabularyBiasTerm term(std::string text, std::vector<std::string> aliases = {}) {
    // Built field by field: the texts are kept exactly as given.
    core::VocabularyBiasTerm t("", {});
    t.text = std::move(text);
    t.aliases = std::move(aliases);
    return t;
}

TEST(CanonicalVocabularyTest, OneSetOfTermsGivesOneList) {
    EXPECT_EQ(canonicalVocabulary({term("b"), term("a"), term("a")}), canonicalVocabulary({term("a"), term("b")}));
    EXPECT_EQ(canonicalVocabulary({term("b"), term("a"), term("a")}), (std::vector{term("a"), term("b")}));
    // Same text, different aliases: both kept, an empty or prefix list first.
    EXPECT_EQ(canonicalVocabulary({term("x", {"q", "r"}), term("x", {"q"}), term("x"), term("")}),
              (std::vector{term("x"), term("x", {"q"}), term("x", {"q", "r"})}));
    // Case-sensitive, by scalar value of the composed form: "B" < "a" < "é".
    EXPECT_EQ(canonicalVocabulary({term("\u00e9"), term("a"), term("B")}),
              (std::vector{term("B"), term("a"), term("\u00e9")}));
    EXPECT_TRUE(canonicalVocabulary({term(""), term("")}).empty());
}

TEST(RescoringPassRulesTest, ContextThresholdsAndSizeRule) {
    const auto context = rescoringContext({});
    EXPECT_EQ(context.alpha, 0.5f);
    EXPECT_EQ(context.minCtcScore, -12.0f);
    EXPECT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
    struct Case {
        int terms;
        float minSimilarity;
    };
    for (const auto& c : std::vector<Case>{{10, 0.52f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}}) {
        VocabularyRescoringPass pass;
        pass.context = context;
        pass.sizeConfig = ossavin::ContextBiasingConstants::rescorerConfig(c.terms);
        EXPECT_EQ(pass.rescoringMinSimilarity(), c.minSimilarity) << c.terms;
        EXPECT_EQ(pass.sizeConfig.cbw, 4.5f);
    }
}

TEST(RescoringPassRulesTest, RescorerSettingsComeFromTheGivenEnvironment) {
    const auto defaults = parakeetVocabularyRescorerConfig(base::fs::Environment::fromMap({}));
    EXPECT_TRUE(defaults.useAdaptiveThresholds);
    EXPECT_EQ(defaults.referenceTokenCount, 3);
    EXPECT_EQ(defaults.shortTermCbwTaperPivot, 1);
    EXPECT_EQ(defaults.shortTermCbwTaperExponent, 2.0f);
    EXPECT_FALSE(defaults.spotterRescueEnabled);
    const auto set = parakeetVocabularyRescorerConfig(base::fs::Environment::fromMap(
        {{"OSSA_CBW_TAPER_PIVOT", "3"}, {"OSSA_SPOTTER_MIN_SIM", "0.7"}, {"OSSA_SPOTTER_RESCUE", "1"}}));
    EXPECT_EQ(set.shortTermCbwTaperPivot, 3);
    EXPECT_EQ(set.spotterRescueMinSimilarity, 0.7f);
    EXPECT_FALSE(set.spotterRescueEnabled);
}

TEST(MeetingQualityPassPolicyTest, CutsAtTheQuietestFrameBetween45And75Seconds) {
    // 150 s of loud audio with one quiet frame at 52 s and one at 130 s.
    std::vector<float> energy(600, 1.0f);
    energy[52 * 4] = 0.1f;
    energy[130 * 4] = 0.1f;
    const auto units = MeetingQualityPassPolicy::plan(150, energy, 0.25);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], (MeetingQualityUnit{0, 0, 52, 0, 54}));
    // No quiet frame in range: the loudness is even, the cut nearest 60 s wins.
    EXPECT_EQ(units[1], (MeetingQualityUnit{1, 52, 112, 50, 114}));
    EXPECT_EQ(units[2], (MeetingQualityUnit{2, 112, 150, 110, 150}));
}

TEST(MeetingQualityPassPolicyTest, ShortAndEmptyRecordings) {
    EXPECT_EQ(MeetingQualityPassPolicy::plan(30, std::vector<float>(120, 1), 0.25),
              (std::vector<MeetingQualityUnit>{{0, 0, 30, 0, 30}}));
    EXPECT_TRUE(MeetingQualityPassPolicy::plan(0, {}, 0.25).empty());
}

TEST(FrameEnergiesTest, RootMeanSquareOfEachFrameWithAShortLastOne) {
    std::vector<float> samples(10000, 0.5f);
    std::fill(samples.begin() + 4000, samples.begin() + 8000, 0.0f);
    const ossavin::ArrayAudioSampleSource source(samples);
    EXPECT_EQ(frameEnergies(source, 4000), (std::vector<float>{0.5f, 0.0f, 0.5f}));
}

}  // namespace
}  // namespace vantoril::local
