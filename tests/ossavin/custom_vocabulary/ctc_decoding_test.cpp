// Greedy and prefix beam search decoding of CTC output, with and without a
// bigram language model.

#include <gtest/gtest.h>

#include <cmath>

#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/ctc_decoding.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

// A frame of natural-log probabilities from plain probabilities.
std::vector<float> frame(std::initializer_list<float> probabilities) {
    std::vector<float> out;
    for (const float p : probabilities) out.push_back(p > 0 ? std::log(p) : -1e30f);
    return out;
}

mlrt::MultiArray modelOutput(const std::vector<std::vector<float>>& frames) {
    const auto classes = static_cast<std::int64_t>(frames.front().size());
    mlrt::MultiArray array({1, static_cast<std::int64_t>(frames.size()), classes}, mlrt::MultiArrayDataType::Float32);
    for (std::size_t t = 0; t < frames.size(); ++t)
        for (std::int64_t k = 0; k < classes; ++k)
            array.setValue(static_cast<std::int64_t>(t) * classes + k, frames[t][k]);
    return array;
}

TEST(CtcDecodingTest, JoinsTokenIds) {
    const CtcVocabulary vocabulary{{0, "\u2581hash"}, {1, "map"}, {2, "\u2581table"}, {3, "\u2581"}};
    const struct {
        std::vector<int> ids;
        const char* expected;
    } cases[] = {
        {{0, 1, 2}, "hashmap table"}, {{}, ""}, {{3, 3}, ""}, {{0, 42, 1}, "hashmap"},  // unknown ids are skipped
        {{0, 0}, "hash hash"},                                                          // nothing is collapsed here
    };
    for (const auto& c : cases) EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary), c.expected);
}

TEST(CtcDecodingTest, GreedyCollapsesRepeatsButNotAcrossBlanks) {
    // Class 0 is "▁a", class 1 "b", class 2 the blank.
    const CtcVocabulary vocabulary{{0, "\u2581a"}, {1, "b"}};
    const struct {
        std::vector<std::vector<float>> frames;
        const char* expected;
    } cases[] = {
        {{frame({.8, .1, .1}), frame({.8, .1, .1}), frame({.1, .1, .8}), frame({.8, .1, .1})}, "a a"},
        {{frame({.8, .1, .1}), frame({.8, .1, .1}), frame({.8, .1, .1})}, "a"},
        {{frame({.1, .8, .1}), frame({.1, .8, .1}), frame({.1, .1, .8}), frame({.1, .8, .1})}, "bb"},
        {{frame({.45, .45, .1})}, "a"},  // equal maxima: the lower class
        {{frame({.1, .45, .45})}, "b"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ctcGreedyDecode(c.frames, vocabulary, 2), c.expected);
        if (!c.frames.empty()) {
            EXPECT_EQ(ctcGreedyDecode(modelOutput(c.frames), vocabulary, 2), c.expected);
        }
    }
    // An empty frame is skipped and does not break a repeat.
    EXPECT_EQ(ctcGreedyDecode({frame({.8, .1, .1}), {}, frame({.8, .1, .1})}, vocabulary, 2), "a");
}

TEST(CtcDecodingTest, BeamSearchSumsPathsThatGreedyMisses) {
    // Blank wins each frame, but the paths that spell "a" together outweigh
    // the single all-blank path: 0.64 against 0.36.
    const CtcVocabulary vocabulary{{0, "\u2581a"}};
    const std::vector<std::vector<float>> frames{frame({.4, .6}), frame({.4, .6})};
    EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, 1), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 4, 1, 0, 1, 1), "a");
    EXPECT_EQ(ctcBeamSearch(modelOutput(frames), vocabulary, nullptr, 4, 1, 0, 1, 1), "a");
}

TEST(CtcDecodingTest, BeamSearchLimits) {
    // Frame 1 slightly prefers "a" over "b"; frame 2 is clearly "b". Summed
    // over paths "b" (0.474) beats "ab" (0.45), but only when "b" may be
    // tried in frame 1.
    const CtcVocabulary vocabulary{{0, "\u2581a"}, {1, "\u2581b"}};
    const std::vector<std::vector<float>> frames{frame({.5, .48, .02}), frame({.05, .9, .05})};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 1, 0, 2, 2), "b");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 1, 0, 2, 1), "a b");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 0, 1, 0, 2, 2), "");
    EXPECT_EQ(ctcBeamSearch(std::vector<std::vector<float>>{}, vocabulary, nullptr, 8, 1, 0, 2, 2), "");
    // Without a model the weight and the bonus change nothing.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 5, -100, 2, 2), "b");
}

class CtcBeamSearchLanguageModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "hat" is much likelier than "cat" after "the".
        const auto file = dir.path() / "bigram.arpa";
        testing::writeText(file,
                           "\\data\\\nngram 1=3\nngram 2=2\n\n"
                           "\\1-grams:\n-1.0\tthe\t-0.3\n-1.0\tcat\n-1.0\that\n\n"
                           "\\2-grams:\n-2.0\tthe\tcat\n-0.1\tthe\that\n\n\\end\\\n");
        lm = ARPALanguageModel::load(file);
    }

    // "the", then "▁c" or "▁h" with the acoustics leaning to "c", then "at".
    const CtcVocabulary vocabulary{{0, "\u2581the"}, {1, "\u2581c"}, {2, "\u2581h"}, {3, "at"}};
    const std::vector<std::vector<float>> frames{frame({.9, .03, .03, .02, .02}), frame({.02, .55, .4, .01, .02}),
                                                 frame({.01, .01, .01, .95, .02}), frame({.01, .01, .01, .02, .95})};
    mlrt::testing::TempDir dir;
    ARPALanguageModel lm;
};

TEST_F(CtcBeamSearchLanguageModelTest, PrefersTheLanguageModelsWord) {
    EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, 4), "the cat");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 1, 0, 4, 4), "the cat");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 8, 1, 0, 4, 4), "the hat");
    EXPECT_EQ(ctcBeamSearch(modelOutput(frames), vocabulary, &lm, 8, 1, 0, 4, 4), "the hat");
    // A weight of zero leaves the acoustics in charge.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 8, 0, 0, 4, 4), "the cat");
}

TEST_F(CtcBeamSearchLanguageModelTest, WordBonusIsPaidForFinishedNonEmptyWords) {
    // One frame, blank at 0.6 against a word at 0.4: the bonus of the word
    // finished at the end (ln 1.5 is about 0.41) decides,.
    const std::vector<std::vector<float>> single{frame({.4, .6})};
    const struct {
        const char* piece;
        float bonus;
        const char* expected;
    } cases[] = {
        {"\u2581cat", 0, ""},
        {"\u2581cat", 1, "cat"},
    };
    for (const auto& c : cases) {
        const CtcVocabulary one{{0, c.piece}};
        EXPECT_EQ(ctcBeamSearch(single, one, &lm, 4, 0, c.bonus, 1, 1), c.expected) << c.piece << " " << c.bonus;
    }
}

}  // namespace
}  // namespace ossavin
