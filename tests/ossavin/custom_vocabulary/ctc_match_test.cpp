// The CTC comparison that confirms or rejects a proposed replacement, the
// rules applied before it and the adaptive boost.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/ctc_match.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

// Letters only, no merges: "hashmap" is ▁ h a s h m a p and "hash map" has a
// second ▁ before the m.
const char* const letters = R"({
  "model": {"type": "BPE",
            "vocab": {"<unk>": 0, "▁": 1, "h": 2, "a": 3, "s": 4, "m": 5, "p": 6},
            "merges": []},
  "added_tokens": []
})";
constexpr int blank = 7;
constexpr double frameSeconds = 0.08;

// One token per frame with a blank after each, framed by blank frames.
CtcKeywordSpotter::LogProbs spoken(const std::vector<int>& tokens) {
    std::vector<int> best(4, blank);
    for (const int t : tokens) {
        best.push_back(t);
        best.push_back(blank);
    }
    best.insert(best.end(), 4, blank);
    return testing::framesOf(best, blank + 1);
}

class CtcMatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeText(dir.path() / "tokenizer.json", letters);
        tokenizer = CtcTokenizer::load(dir.path());
    }

    CTCMatchCandidate hashMap(const CtcKeywordSpotter::LogProbs& frames) const {
        CTCMatchCandidate c;
        c.originalPhrase = "hash map";
        c.vocabTerm = "Hashmap";
        c.vocabTokens = tokenizer->encode("Hashmap");
        c.similarity = 1.0f;
        c.spanLength = 2;
        c.spanIndices = {0, 1};
        c.spanStartTime = 4 * frameSeconds;
        c.spanEndTime = static_cast<double>(frames.size() - 4) * frameSeconds;
        return c;
    }

    mlrt::testing::TempDir dir;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    const CtcKeywordSpotter spotter{CtcModels{}, blank};
};

TEST_F(CtcMatchTest, TheAudioDecidesBetweenTermAndWords) {
    const auto term = tokenizer->encode("hashmap");
    const auto words = tokenizer->encode("hash map");
    ASSERT_EQ(term.size() + 1, words.size());
    const auto clearly = [](const std::vector<int>& tokens) { return spoken(tokens); };
    // The words with a faint boundary: the frame of the second "▁" is as
    // much a pause (blank) as a word boundary.
    const auto faintBoundary = [&] {
        auto frames = spoken(words);
        auto& boundary = frames.at(4 + 2 * 5);
        std::fill(boundary.begin(), boundary.end(), std::log(0.05f / 6));
        boundary[1] = std::log(0.5f);
        boundary[blank] = std::log(0.45f);
        return frames;
    }();
    // The words heard, but none of their tokens with confidence.
    std::vector<int> mumbled(4, blank);
    for (const int t : words) mumbled.insert(mumbled.end(), {t, blank});
    mumbled.insert(mumbled.end(), 4, blank);
    const auto faint = testing::framesOf(mumbled, blank + 1, 0.4f);

    const struct {
        const char* name;
        CtcKeywordSpotter::LogProbs audio;
        float cbw;
        bool replace;
        const char* reason;
    } cases[] = {
        {"term spoken", clearly(term), 0.0f, true, " > 'hash map'="},
        {"words spoken, no boost", clearly(words), 0.0f, false, " <= 'hash map'="},
        // Both scores are averages per token, so the boost (the sessions'
        // 4.5, grown for eight tokens) would outweigh a boundary token the
        // audio plainly holds; audio that clearly says the words keeps them.
        {"words spoken, the sessions' boost", clearly(words), 4.5f, false, "; the audio clearly says the original"},
        {"words spoken, huge boost", clearly(words), 20.0f, false, "; the audio clearly says the original"},
        // Where the audio leaves room for the term, the boost decides.
        {"faint boundary, no boost", faintBoundary, 0.0f, false, " <= 'hash map'="},
        {"faint boundary, boost", faintBoundary, 3.0f, true, " > 'hash map'="},
        {"words heard without confidence, boost", faint, 4.5f, true, " > 'hash map'="},
    };
    const CtcMatchEvaluator evaluator{&spotter, tokenizer.get(), RescorerConfig{}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = evaluator.evaluateCTCMatch(hashMap(c.audio), c.audio, frameSeconds, c.cbw, 0.1);
        EXPECT_TRUE(result.comparisonWasPerformed);
        EXPECT_EQ(result.shouldReplace, c.replace) << result.reason;
        if (result.shouldReplace) EXPECT_LT(result.originalScore, result.boostedVocabScore);
        EXPECT_EQ(result.replacement, "Hashmap");
        ASSERT_TRUE(result.rawVocabularyCTCScore && result.rawOriginalCTCScore && result.effectiveBoost);
        EXPECT_FLOAT_EQ(result.boostedVocabScore, *result.rawVocabularyCTCScore + *result.effectiveBoost);
        EXPECT_NE(result.reason.find("CTC-vs-CTC (multi-word): 'Hashmap'="), std::string::npos) << result.reason;
        EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    }
}

TEST_F(CtcMatchTest, NoComparisonWithoutTokenizerOrTokens) {
    const auto frames = spoken(tokenizer->encode("hashmap"));
    const CtcMatchEvaluator noTokenizer{&spotter, nullptr, RescorerConfig{}};
    const auto without = noTokenizer.evaluateCTCMatch(hashMap(frames), frames, frameSeconds, 20.0f, 0.1);
    EXPECT_FALSE(without.shouldReplace);
    EXPECT_FALSE(without.comparisonWasPerformed);
    EXPECT_EQ(without.reason, "No tokenizer available");
    EXPECT_TRUE(std::isinf(without.originalScore));
    EXPECT_FALSE(without.effectiveBoost);

    // A span far beyond the frames has an empty window: no finite scores.
    auto late = hashMap(frames);
    late.spanStartTime = 100;
    late.spanEndTime = 101;
    const CtcMatchEvaluator evaluator{&spotter, tokenizer.get(), RescorerConfig{}};
    const auto outside = evaluator.evaluateCTCMatch(late, frames, frameSeconds, 20.0f, 0.1);
    EXPECT_FALSE(outside.shouldReplace);
    EXPECT_FALSE(outside.rawVocabularyCTCScore);
}

TEST(RescorerConfigTest, AdaptiveBoost) {
    RescorerConfig off;
    off.useAdaptiveThresholds = false;
    RescorerConfig taper;
    taper.shortTermCbwTaperPivot = 3;
    const struct {
        RescorerConfig config;
        std::int64_t tokens;
        float expected;
    } cases[] = {
        {off, 12, 3.0f},
        {RescorerConfig{}, 1, 3.0f},
        {RescorerConfig{}, 3, 3.0f},
        {RescorerConfig{}, 6, 3.9f},
        {RescorerConfig{}, 12, 4.8f},
        {taper, 0, 3.0f / 9},
        {taper, 1, 3.0f / 9},
        {taper, 2, 3.0f * 4 / 9},
        {taper, 3, 3.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(c.config.adaptiveCbw(3.0f, c.tokens), c.expected, 1e-5) << c.tokens;
}

TEST(RescoringRulesTest, ShortWordsNeedACloserSpelling) {
    const struct {
        const char* word;
        const char* term;
        float minSimilarity;
        float expected;
    } cases[] = {
        {"cab", "Cabernet", 0.52f, 0.8f},     // ratio 0.375, three letters
        {"cab", "Cabernet", 0.9f, 0.9f},      // never lowered
        {"cabin", "Cabernet", 0.52f, 0.52f},  // five letters: never affected
        {"cab", "Cabs", 0.52f, 0.52f},        // ratio 0.75 is not below the limit
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(RescoringRules::checkLengthRatioRules(c.word, c.term, 1.0f, c.minSimilarity), c.expected)
            << c.word << " " << c.term;
}

TEST(RescoringRulesTest, Stopwords) {
    const struct {
        const char* word;
        int span;
        std::vector<std::string> words;
        bool skip;
        float threshold;
    } cases[] = {
        {"the", 1, {"the"}, true, 0.52f},
        {"well", 1, {"well"}, true, 0.52f},  // only in the wider list
        {"hash", 1, {"hash"}, false, 0.52f},
        {"bank", 2, {"bank", "of"}, false, 0.85f},
        {"well", 2, {"well", "done"}, false, 0.52f},  // not a stopword inside a span
        {"hash", 2, {"hash", "map"}, false, 0.52f},
    };
    for (const auto& c : cases) {
        const auto [skip, threshold] = RescoringRules::checkStopwordRules(c.word, c.span, c.words, "Term", 0.52f);
        EXPECT_EQ(skip, c.skip) << c.word;
        EXPECT_FLOAT_EQ(threshold, c.threshold) << c.word;
    }
    EXPECT_EQ(RescoringRules::multiWordStopwords().size(), 83u);
    EXPECT_EQ(RescoringRules::stopwords().size(), 122u);
}

TEST(RescoringRulesTest, NonNumericReason) {
    const struct {
        const char* reason;
        bool performed;
        bool passed;
        const char* expected;
    } cases[] = {
        {"No tokenizer available", false, false, "No tokenizer available"},
        {"CTC-vs-CTC: 'A'=-1.00 > 'b'=-inf", true, true,
         "CTC comparison passed: one or more finite diagnostic scores were unavailable"},
        {"CTC-vs-CTC: 'A'=-inf <= 'b'=-2.00", true, false,
         "CTC comparison rejected: one or more finite diagnostic scores were unavailable"},
        {"CTC-vs-CTC: 'A'=-inf <= 'b'=-2.00", false, false,
         "CTC comparison unavailable: required finite score evidence was missing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RescoringRules::nonNumericComparisonReason(c.reason, c.performed, c.passed), c.expected);
}

}  // namespace
}  // namespace ossavin
