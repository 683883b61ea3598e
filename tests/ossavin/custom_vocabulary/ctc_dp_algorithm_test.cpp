// The keyword-spotting dynamic programme over synthetic log-probability
// matrices (classes 0-3 are tokens, 4 is the blank).

#include <gtest/gtest.h>

#include <cmath>

#include "ctc_fixture.h"
#include "ossavin/custom_vocabulary/ctc_dp_algorithm.h"

namespace ossavin {
namespace {

constexpr int blank = 4;
constexpr int W = -1;  // wildcard
// This is the same float expression that framesOf evaluates for the chosen class, so sums of lh
// can be compared exactly. The other four classes share 0.02, which gives 0.005 each; that one is
// reached by a different float calculation and is compared with a tolerance.
const float lh = std::log(0.98f);
const float ll = std::log(0.005f);

using Frames = std::vector<std::vector<float>>;

Frames frames(const std::vector<int>& best) { return testing::framesOf(best, 5, 0.98f); }

// Frames whose chosen class has probability p (the rest share the remainder).
Frames framesWith(const std::vector<std::pair<int, float>>& spec) {
    Frames out;
    // Each entry builds a one-frame matrix and takes its only row, which lets the probability
    // differ from frame to frame.
    for (auto [best, p] : spec) out.push_back(testing::framesOf({best}, 5, p).front());
    return out;
}

TEST(CtcDPAlgorithmTest, FindsPlantedKeywordsWithTheirFrames) {
    // [1, 2] at frames 10-11, and again at 30-32 with a blank between.
    std::vector<int> best(40, blank);
    best[10] = 1, best[11] = 2, best[30] = 1, best[32] = 2;
    const auto spots = CtcDPAlgorithm::ctcWordSpotMultiple(frames(best), {1, 2}, -1.0f, true, blank);
    ASSERT_EQ(spots.size(), 2u);
    // The end frame is exclusive: tokens at frames 10 and 11 give the range 10 to 12.
    EXPECT_EQ(spots[0], (CtcWordSpot{(lh + lh) / 2, 10, 12}));
    // The score is the path's sum divided by the number of keyword tokens. The blank at frame 31
    // adds its own log-probability to the sum but not to the divisor, hence three terms over two.
    EXPECT_EQ(spots[1], (CtcWordSpot{(lh + lh + lh) / 2, 30, 33}));

    // The tables behind them: column N at the detection's end.
    const CtcDPTables t = CtcDPAlgorithm::fillDPTable(frames(best), {1, 2}, blank);
    // Row t stands for the state after t frames, so 40 frames need 41 rows, and two tokens need
    // three columns.
    EXPECT_EQ(t.rows, 41);
    EXPECT_EQ(t.columns, 3);
    EXPECT_EQ(t.dpAt(12, 2), lh + lh);
    EXPECT_EQ(t.backtrackAt(12, 2), 10);
    EXPECT_EQ(t.lastMatchAt(12, 2), 12);
    // Column 0 costs nothing in later rows too, which lets a keyword start at any frame. Row 0 has
    // consumed no frame, so a token there is impossible and holds the sentinel.
    EXPECT_EQ(t.dpAt(5, 0), 0.0f);
    EXPECT_EQ(t.dpAt(0, 1), CtcDPAlgorithm::negativeSentinel);
}

// With equal tokens and no blank between them, the best path must take improbable classes, and its
// average falls far below the threshold of -1. A token missing from the audio costs about ln
// 0.005, or -5.3, per frame.
TEST(CtcDPAlgorithmTest, AlignmentRulesOfCtc) {
    const struct {
        const char* name;
        std::vector<int> best;
        std::vector<int> keyword;
        std::vector<CtcWordSpot> expected;
    } cases[] = {
        {"empty keyword", {blank, 1, blank}, {}, {}},
        {"no frames", {}, {1}, {}},
        {"keyword longer than the frames", {1, 2}, {1, 2, 3}, {}},
        {"equal tokens need a blank between", {blank, 1, 1, blank}, {1, 1}, {}},
        {"equal tokens with a blank", {blank, 1, blank, 1, blank}, {1, 1}, {{(lh + lh + lh) / 2, 1, 4}}},
        {"wildcard spans any frames for free and does not count",
         {blank, 1, 3, 0, 2, blank},
         {1, W, 2},
         {{(lh + lh) / 2, 1, 5}}},
        {"a plateau is detected at its last frame", {blank, 1, blank, blank, blank}, {1, W}, {{lh, 1, 5}}},
        {"everything below the threshold", {blank, 1, 2, blank}, {3, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(frames(c.best), c.keyword, -1.0f, true, blank), c.expected);
    }
}

// Merging is off, so the single result shows that the peak search itself reports a run of equal
// scores once.
TEST(CtcDPAlgorithmTest, APlateauIsOneDetectionEvenWithoutMerging) {
    // Scores: frame 2 low, then equal from 3 to 5 (the wildcard is free).
    const auto spots =
        CtcDPAlgorithm::ctcWordSpotMultiple(frames({blank, 1, blank, blank, blank}), {1, W}, -1.0f, false, blank);
    EXPECT_EQ(spots, (std::vector<CtcWordSpot>{{lh, 1, 5}}));
}

TEST(CtcDPAlgorithmTest, AdjacentWildcardsPayForTheBlankBetweenThem) {
    const Frames noBlank = frames({0, 0, 0});
    const CtcDPTables withoutBlank = CtcDPAlgorithm::fillDPTable(noBlank, {W, W}, blank);
    // Two wildcards count as equal neighbours, so a blank has to separate them. The outer frames
    // are free and the middle one pays its blank probability: ln 0.005 here, ln 0.98 in the second
    // matrix.
    EXPECT_EQ(withoutBlank.dpAt(3, 2), noBlank[1][blank]);
    EXPECT_NEAR(noBlank[1][blank], ll, 1e-5);
    const CtcDPTables withBlank = CtcDPAlgorithm::fillDPTable(frames({0, blank, 0}), {W, W}, blank);
    EXPECT_EQ(withBlank.dpAt(3, 2), lh);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({W, 3, W, 1}), 2);
}

// Ends are exclusive, so ranges 1 to 3 and 3 to 5 share no frame, yet they still merge. The result
// takes score and start from the better one, since ln 0.99 is above ln 0.98.
TEST(CtcDPAlgorithmTest, TouchingDetectionsMergeKeepingTheStrongerStart) {
    // [1, 2] at frames 1-2 (p 0.98) and again at 3-4 (p 0.99): the first ends
    // where the second starts.
    const Frames m = framesWith({{blank, 0.98f}, {1, 0.98f}, {2, 0.98f}, {1, 0.99f}, {2, 0.99f}, {blank, 0.98f}});
    const float first = (lh + lh) / 2;
    const float second = std::log(0.99f);
    const auto separate = CtcDPAlgorithm::ctcWordSpotMultiple(m, {1, 2}, -1.0f, false, blank);
    ASSERT_EQ(separate.size(), 2u);
    EXPECT_EQ(separate[0], (CtcWordSpot{first, 1, 3}));
    EXPECT_NEAR(separate[1].score, second, 1e-6);
    EXPECT_EQ(separate[1].startFrame, 3);
    EXPECT_EQ(separate[1].endFrame, 5);

    const auto merged = CtcDPAlgorithm::ctcWordSpotMultiple(m, {1, 2}, -1.0f, true, blank);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0], (CtcWordSpot{separate[1].score, 3, 5}));
}

TEST(CtcDPAlgorithmTest, ABlankOutsideTheFramesCostsNothingAndAnUnknownTokenIsUnreachable) {
    // Blank id 9 does not exist in 5-wide frames: blank positions are free.
    const auto spots = CtcDPAlgorithm::ctcWordSpotMultiple(frames({blank, 1, 0, 1, blank}), {1, 1}, -1.0f, true, 9);
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_EQ(spots[0], (CtcWordSpot{(lh + lh) / 2, 1, 4}));
    // Even a threshold of -1e30 lets nothing through, so a token beyond the frame width is treated
    // as impossible, not merely as very unlikely.
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(frames({1, 2, 3}), {7}, -1e30f, true, blank).empty());
}

}  // namespace
}  // namespace ossavin
