// Confidence, token timings, duplicate removal at seams and the sequence matchers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "ossavin/asr/parakeet/sequence_matcher.h"
#include "ossavin/asr/parakeet/token_processing.h"

namespace ossavin {
namespace {

const AppLogger& logger() {
    static const AppLogger l("ASR");
    return l;
}

// Sets the emission delay for one scope. The destructor removes the variable rather than restoring
// an earlier value, so two of these must not be nested.
class EmissionDelay {
public:
    explicit EmissionDelay(const char* value) {
        if (value)
            setenv("TDT_EMISSION_DELAY_FRAMES", value, 1);
        else
            unsetenv("TDT_EMISSION_DELAY_FRAMES");
    }
    ~EmissionDelay() { unsetenv("TDT_EMISSION_DELAY_FRAMES"); }
};

TEST(Confidence, Table) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::int64_t count;
        bool empty;
        std::vector<float> confidences;
        float expected;
    };
    // The expected value is the mean of the confidences, as in 0.6 for 0.5 and 0.7, with 0.1 as
    // the lowest result: a mean of 0.03 is raised to it. The empty flag gives 0.1 whatever the
    // confidences are, a count that differs from the number of confidences gives 0.5, and a NaN
    // among them ends up as 1.0.
    const Case cases[] = {
        {2, true, {0.9f, 0.9f}, 0.1f},    {3, false, {0.9f, 0.9f}, 0.5f}, {0, false, {}, 0.5f},
        {2, false, {0.02f, 0.04f}, 0.1f}, {2, false, {1.0f, 1.0f}, 1.0f}, {2, false, {0.5f, 0.7f}, 0.6f},
        {2, false, {0.5f, nan}, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(calculateConfidence(c.count, c.empty, c.confidences, logger()), c.expected);
}

TEST(TokenTimings, FramesToSecondsWithAndWithoutDurations) {
    Vocabulary vocab{{1, "\u2581hello"}, {2, "a"}, {3, "b"}};
    {
        EmissionDelay delay(nullptr);
        // A frame lasts 0.08 s and the default delay is one frame, so frame 5 starts at 4 × 0.08 =
        // 0.32. Frame 0 is held at 0 instead of going negative. A token ends where the next one
        // starts, but lasts at least one frame: the first two both start at 0, so the first ends
        // at 0.08.
        auto t = createTokenTimings({1, 2, 3}, {0, 1, 5}, {0.9f, 0.8f, 0.7f}, {}, vocab);
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0].token, " hello");
        EXPECT_DOUBLE_EQ(t[0].startTime, 0);
        EXPECT_DOUBLE_EQ(t[0].endTime, 0.08);
        EXPECT_DOUBLE_EQ(t[1].startTime, 0);
        EXPECT_DOUBLE_EQ(t[1].endTime, 0.32);
        EXPECT_DOUBLE_EQ(t[2].startTime, 0.32);
        EXPECT_NEAR(t[2].endTime, 0.40, 1e-12);
        EXPECT_FLOAT_EQ(t[2].confidence, 0.7f);

        // A duration of 0 falls back to the next start, 11 × 0.08 = 0.88. A duration of 3 adds
        // 0.24 to the token's own start, giving 1.12.
        auto d = createTokenTimings({2, 3}, {10, 12}, {1, 1}, {0, 3}, vocab);
        EXPECT_NEAR(d[0].endTime, 0.88, 1e-12);
        EXPECT_NEAR(d[1].endTime, 1.12, 1e-12);

        // Results come back in frame order, and an id without a vocabulary entry gets a
        // placeholder name.
        auto unsorted = createTokenTimings({42, 2}, {5, 3}, {1, 1}, {}, vocab);
        EXPECT_EQ(unsorted[0].token, "a");
        EXPECT_EQ(unsorted[1].token, "token_42");

        // Too few timestamps yield nothing at all, while a short list of durations merely cuts the
        // result to its length.
        EXPECT_TRUE(createTokenTimings({1, 2}, {0}, {1, 1}, {}, vocab).empty());
        EXPECT_EQ(createTokenTimings({1, 2, 3}, {0, 1, 2}, {1, 1, 1}, {1}, vocab).size(), 1u);
    }
    struct Case {
        const char* value;
        double firstStart;
    };
    // The token is at frame 5, so a delay of 2 starts it at 3 × 0.08 = 0.24 and a delay of -1
    // moves it later, to 0.48. Text that isn't a number falls back to one frame. The loop relies
    // on the variable being read anew at each call.
    for (Case c : {Case{"0", 0.40}, Case{"abc", 0.32}, Case{"", 0.32}, Case{"+2", 0.24}, Case{"-1", 0.48}}) {
        SCOPED_TRACE(c.value);
        EmissionDelay delay(c.value);
        auto t = createTokenTimings({2}, {5}, {1}, {}, vocab);
        EXPECT_NEAR(t[0].startTime, c.firstStart, 1e-12);
    }
}

TEST(TextAssembly, PiecesToText) {
    Vocabulary vocab{{1, "\u2581Hello"}, {2, "\u2581world"}, {3, "."}, {4, ""}};
    EXPECT_EQ(convertTokensToText({1, 2, 3}, vocab), "Hello world.");
    EXPECT_EQ(convertTokensToText({}, vocab), "");
    // Id 99 has no vocabulary entry and is dropped without leaving a gap.
    EXPECT_EQ(convertTokensToText({1, 99, 4, 2}, vocab), "Hello world");
}

TEST(DuplicateRemoval, SeamCases) {
    struct Case {
        const char* name;
        std::vector<int> previous, current;
        std::optional<std::vector<int>> prevFrames, currFrames;
        int tolerance;
        std::vector<int> deduped;
        std::int64_t removed;
    };
    // A single shared token is removed only in the punctuation case. In the frame cases the
    // matched tokens lie 11 frames apart (2 and 13), which exceeds the tolerance, and then exactly
    // 10 (2 and 12), which is still accepted. In the last case the match 2, 3 begins at index 1 of
    // the current tokens, so the 9 before it goes too and three are removed.
    const Case cases[] = {
        {"suffix-prefix", {5, 6, 7, 8}, {7, 8, 9}, {}, {}, 10, {9}, 2},
        {"punctuation echo alone", {5, 7883}, {7883, 9, 10}, {}, {}, 10, {9, 10}, 1},
        {"single shared token stays", {5, 6}, {6, 9}, {}, {}, 10, {6, 9}, 0},
        {"frames too far apart",
         {5, 6, 7},
         {6, 7, 9},
         std::vector<int>{1, 2, 3},
         std::vector<int>{13, 14, 15},
         10,
         {6, 7, 9},
         0},
        {"frames within tolerance",
         {5, 6, 7},
         {6, 7, 9},
         std::vector<int>{1, 2, 3},
         std::vector<int>{12, 13, 15},
         10,
         {9},
         2},
        {"bounded search drops the lead-in", {1, 2, 3, 4}, {9, 2, 3, 8}, {}, {}, 10, {8}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = removeDuplicateTokenSequence(c.previous, c.current, 12, c.prevFrames, c.currFrames, c.tolerance,
                                              nullptr, 20, logger());
        EXPECT_EQ(r.deduped, c.deduped);
        EXPECT_EQ(r.removedCount, c.removed);
    }
}

TEST(SequenceMatcherTest, BoundedSearchLimitsStartPositions) {
    auto eq = [](int a, int b) { return a == b; };
    std::vector<int> previous{100, 101};
    // With a limit of 20, start positions 0 to 19 are searched, so 19 is the last that can match.
    // The zero filler doesn't occur in `previous` and can't match by itself.
    for (int start : {19, 20}) {
        std::vector<int> current(static_cast<std::size_t>(start), 0);
        current.push_back(100);
        current.push_back(101);
        auto match = SequenceMatcher::findBoundedSubstringMatch(previous, current, 2, 20, eq);
        if (start == 19) {
            ASSERT_TRUE(match);
            EXPECT_EQ(*match, (SequenceMatch{0, 19, 2}));
        } else {
            EXPECT_FALSE(match);
        }
    }
    // Longest run wins; then earliest start in previous.
    auto m = SequenceMatcher::findBoundedSubstringMatch(std::vector<int>{1, 2, 1, 2, 3}, std::vector<int>{1, 2, 3}, 5,
                                                        20, eq);
    EXPECT_EQ(*m, (SequenceMatch{2, 0, 3}));
    // An overlap of one token is not reported, whereas the two shared tokens in the next check
    // are.
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{1, 2}, std::vector<int>{2, 3}, 12, eq));
    EXPECT_EQ(*SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{1, 2, 3}, std::vector<int>{2, 3, 4}, 12, eq),
              (SequenceMatch{1, 0, 2}));
}

TEST(SequenceMatcherTest, LongestCommonSubsequenceStepsInRightOnTies) {
    auto eq = [](int a, int b) { return a == b; };
    auto matches =
        SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1, 2, 3}, std::vector<int>{2, 1, 3}, eq);
    // Both 1, 3 and 2, 3 are common subsequences of length two. The expected pairs pick 2, 3:
    // index 1 on the left with 0 on the right, then 2 with 2.
    EXPECT_EQ(matches, (std::vector<SequenceMatch>{{1, 0, 1}, {2, 2, 1}}));
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{}, std::vector<int>{1}, eq).empty());
}

}  // namespace
}  // namespace ossavin
