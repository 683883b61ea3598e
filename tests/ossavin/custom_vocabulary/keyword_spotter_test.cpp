// The keyword spotter over given log-probabilities: per-term thresholds,
// skipped terms, detection times and the constrained search.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"

namespace ossavin {
namespace {

// The blank has the last index, so planted token ids must stay below 7 and a run can hold seven
// tokens at most.
constexpr int classes = 8;
constexpr int blank = 7;
using Frames = std::vector<std::vector<float>>;

// Blank-dominated frames, with token `id` given log-probability `value` at
// each planted frame.
struct Planted {
    int frame;
    int id;
    float value;
};
// The rows are scores put in by hand and do not sum to one as probabilities. That is enough for
// the search and makes the expected scores exact. Frame numbers and ids are used as indices
// without a check, so they must lie inside the table.
Frames plantedFrames(int count, const std::vector<Planted>& planted) {
    Frames frames(static_cast<std::size_t>(count), std::vector<float>(classes, -30.0f));
    for (auto& f : frames) f[blank] = 0.0f;
    for (const Planted& p : planted) {
        // The blank is lowered at a planted frame as well. If it stayed at 0, it would remain the
        // best class there and compete with the planted token.
        frames[static_cast<std::size_t>(p.frame)][blank] = -30.0f;
        frames[static_cast<std::size_t>(p.frame)][static_cast<std::size_t>(p.id)] = p.value;
    }
    return frames;
}

// A run of distinct tokens 0, 1, ... n-1 from frame `at`, each at `value`.
std::vector<Planted> run(int at, int n, float value) {
    std::vector<Planted> planted;
    for (int i = 0; i < n; ++i) planted.push_back({at + i, i, value});
    return planted;
}

// The CTC ids come before the recogniser ids here, while the constructor takes them the other way
// round. Both have the same type, so a swapped pair would compile without complaint.
CustomVocabularyTerm term(const std::string& text, std::optional<std::vector<int>> ctcIds,
                          std::optional<std::vector<int>> ids = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::move(ids), std::move(ctcIds),
                                std::nullopt);
}

// Yields the ids 0 to n-1, the same ones that `run` plants, so a term of n tokens matches a run of
// length n.
std::vector<int> range(int n) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) ids.push_back(i);
    return ids;
}

// Built on empty models, because these tests hand over log-probabilities or call static helpers,
// and no model has to run.
const CtcKeywordSpotter spotter(CtcModels{}, blank);

// A given minimum score is lowered by 1 for each token beyond three: at -10, five tokens pass down
// to -12 and six to -13, while two or three get no allowance. Without a minimum the limit is -15,
// and the five-token case at -15.1 shows that no allowance is added to that default. Most cases
// sit 0.1 to either side of a limit.
TEST(KeywordSpotterTest, ThresholdRelaxesForLongTerms) {
    const struct {
        int tokens;
        float perToken;
        std::optional<float> minScore;
        bool detected;
    } cases[] = {
        {5, -11.9f, -10.0f, true},       {5, -12.1f, -10.0f, false},       {3, -9.9f, -10.0f, true},
        {3, -10.1f, -10.0f, false},      {2, -10.1f, -10.0f, false},       {6, -12.9f, -10.0f, true},
        {5, -14.9f, std::nullopt, true}, {5, -15.1f, std::nullopt, false}, {2, -14.9f, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tokens) + " tokens at " + std::to_string(c.perToken));
        // Every token has the same value, so the term's score, which is a mean over its tokens,
        // equals that value.
        const Frames frames = plantedFrames(20, run(5, c.tokens, c.perToken));
        const CustomVocabularyContext vocabulary{{term("kubernetes", range(c.tokens))}};
        const auto result = spotter.spotKeywordsFromLogProbs(frames, 0.08, vocabulary, c.minScore);
        EXPECT_EQ(result.detections.size(), c.detected ? 1u : 0u);
    }
}

TEST(KeywordSpotterTest, ReportsEachTermsDetectionsWithTimes) {
    // "kafka" = [0, 1] twice, "redis" = [2, 3] once.
    const Frames frames = plantedFrames(
        50, {{4, 0, -0.1f}, {5, 1, -0.1f}, {20, 2, -0.2f}, {21, 3, -0.2f}, {40, 0, -0.3f}, {41, 1, -0.3f}});
    const CustomVocabularyContext vocabulary{
        {term("kafka", std::vector<int>{0, 1}), term("redis", std::vector<int>{2, 3})}};
    const auto result = spotter.spotKeywordsFromLogProbs(frames, 0.08, vocabulary, -5.0f);
    ASSERT_EQ(result.detections.size(), 3u);
    // Results are grouped by term in vocabulary order and not sorted by time: the second "kafka"
    // at frame 40 comes before "redis" at frame 20. End frames are exclusive, so two tokens at 4
    // and 5 end at 6.
    const struct {
        std::string text;
        int start, end;
        float score;
    } expected[] = {{"kafka", 4, 6, -0.1f}, {"kafka", 40, 42, -0.3f}, {"redis", 20, 22, -0.2f}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& d = result.detections[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(d.term.text, expected[i].text);
        EXPECT_EQ(d.startFrame, expected[i].start);
        EXPECT_EQ(d.endFrame, expected[i].end);
        EXPECT_FLOAT_EQ(d.score, expected[i].score);
        EXPECT_EQ(d.totalFrames, 50);
        EXPECT_DOUBLE_EQ(d.startTime, expected[i].start * 0.08);
        EXPECT_DOUBLE_EQ(d.endTime, expected[i].end * 0.08);
    }
    EXPECT_EQ(result.totalFrames, 50);
    EXPECT_EQ(result.frameDuration, 0.08);
    EXPECT_EQ(result.logProbs, frames);

    // With no frames the duration is reported as 0, not as the 0.08 passed in.
    const auto none = spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary, -5.0f);
    EXPECT_TRUE(none.detections.empty());
    EXPECT_EQ(none.frameDuration, 0.0);
    EXPECT_EQ(none.totalFrames, 0);
}

TEST(KeywordSpotterTest, TermsWithoutUsableTokensOrTooShortAreSkipped) {
    // Only tokens 0 and 1 are planted, at frames 5 and 6. A term searched by any other ids meets
    // -30 at best and is not found, which shows which list was used.
    const Frames frames = plantedFrames(20, run(5, 2, -0.1f));
    // Recogniser ids are a fallback for absent CTC ids only. A list that is present but empty
    // counts as given and leaves the term without tokens. Aliases bring no ids of their own. In
    // the last case the text has four bytes but two characters, so it is still too short.
    const struct {
        const char* name;
        CustomVocabularyTerm term;
        bool detected;
    } cases[] = {
        {"ctc ids", term("kafka", std::vector<int>{0, 1}), true},
        {"recogniser ids stand in", term("kafka", std::nullopt, std::vector<int>{0, 1}), true},
        {"ctc ids win over recogniser ids", term("kafka", std::vector<int>{0, 1}, std::vector<int>{5, 6}), true},
        {"empty ctc ids are not replaced", term("kafka", std::vector<int>{}, std::vector<int>{0, 1}), false},
        {"aliases only", term("kafka", std::nullopt, std::nullopt, std::vector<std::string>{"kafka"}), false},
        {"shorter than the minimum", term("kf", std::vector<int>{0, 1}), false},
        {"minimum counts characters, not bytes", term("ää", std::vector<int>{0, 1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CustomVocabularyContext vocabulary{{c.term}};
        EXPECT_EQ(spotter.spotKeywordsFromLogProbs(frames, 0.08, vocabulary, -5.0f).detections.size(),
                  c.detected ? 1u : 0u);
    }
}

TEST(KeywordSpotterTest, ConstrainedSearchStaysInsideItsWindow) {
    // [0, 1] at frames 4-5 (-0.1) and 30-31 (-0.5).
    const Frames frames = plantedFrames(40, {{4, 0, -0.1f}, {5, 1, -0.1f}, {30, 0, -0.5f}, {31, 1, -0.5f}});
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    // The window runs from `start` up to but not including `end`, and is first cut to the frames
    // that exist: -10..100 becomes 0..40, and -5..1 becomes the single frame 0. If no match can
    // fit, the score is minus infinity and both frames are the window's start. In the wildcard
    // case the match grows by one frame, to 7, but the score stays the mean over the two real
    // tokens.
    const struct {
        int start, end;
        std::vector<int> tokens;
        CtcWordSpot expected;
    } cases[] = {
        {0, 40, {0, 1}, {-0.1f, 4, 6}},         {-10, 100, {0, 1}, {-0.1f, 4, 6}},
        {10, 40, {0, 1}, {-0.5f, 30, 32}},      {6, 7, {0, 1}, {minusInfinity, 6, 6}},     // fewer frames than tokens
        {-5, 1, {0, 1}, {minusInfinity, 0, 0}}, {10, 5, {0, 1}, {minusInfinity, 10, 10}},  // empty window
        {0, 40, {}, {minusInfinity, 0, 0}},     {0, 40, {0, 1, -1}, {-0.1f, 4, 7}},        // a wildcard does not count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        const CtcWordSpot spot = spotter.ctcWordSpotConstrained(frames, c.tokens, c.start, c.end);
        EXPECT_FLOAT_EQ(spot.score, c.expected.score);
        // Frames are counted from the start of the whole table, not of the window: a search from
        // 10 reports 30.
        EXPECT_EQ(spot.startFrame, c.expected.startFrame);
        EXPECT_EQ(spot.endFrame, c.expected.endFrame);
    }
}

TEST(KeywordSpotterTest, LogSoftmaxWithTemperatureAndBlankBias) {
    const std::vector<float> row{1.0f, 2.0f, 3.0f};
    const auto plain = CtcKeywordSpotter::logSoftmax(row, 1.0f);
    float sum = 0;
    for (float v : plain) sum += std::exp(v);
    EXPECT_NEAR(sum, 1.0f, 1e-6);
    EXPECT_NEAR(plain[2] - plain[1], 1.0f, 1e-6);
    // The temperature divides the logits before the softmax, so a temperature of 2 must equal
    // halved inputs. The halves are exact in binary, which permits comparing without a tolerance.
    EXPECT_EQ(CtcKeywordSpotter::logSoftmax(row, 2.0f), CtcKeywordSpotter::logSoftmax({0.5f, 1.0f, 1.5f}, 1.0f));

    const auto biased = CtcKeywordSpotter::applyLogSoftmax({row, {}}, 2, 1.0f, 2.0f);
    ASSERT_EQ(biased.size(), 2u);
    // The bias is subtracted from the blank after the softmax, and the other classes keep their
    // values. The row is not normalised again, so its probabilities no longer sum to 1.
    EXPECT_EQ(biased[0][2], plain[2] - 2.0f);
    EXPECT_EQ(biased[0][0], plain[0]);
    EXPECT_TRUE(biased[1].empty());
    // A blank id outside the row leaves it alone.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax({row}, 3, 1.0f, 2.0f)[0], plain);

    const float inf = std::numeric_limits<float>::infinity();
    // The rows differ in length on purpose: the result has the shorter length, and the third value
    // is dropped. Two impossible entries must stay minus infinity and not turn into NaN. The
    // second entry is the mean of the probabilities, (0.2 + 0.6) / 2 = 0.4.
    const auto averaged = CtcKeywordSpotter::averageLogProbRows({-inf, std::log(0.2f), 0.0f}, {-inf, std::log(0.6f)});
    ASSERT_EQ(averaged.size(), 2u);
    EXPECT_EQ(averaged[0], -inf);
    EXPECT_NEAR(averaged[1], std::log(0.4f), 1e-6);
}

}  // namespace
}  // namespace ossavin
