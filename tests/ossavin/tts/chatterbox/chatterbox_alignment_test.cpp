#include <gtest/gtest.h>

#include "ossavin/tts/chatterbox/chatterbox_alignment_analyzer.h"

namespace ossavin {
namespace {

constexpr int kEos = 5;
constexpr float kSuppressed = -32768.0f;

// Attention rows over context positions: `start` conditioning positions,
// then the text; the peak at text position `peak`.
std::vector<float> rowPeakingAt(int start, int textLength, int peak, float value = 1.0f) {
    std::vector<float> row(static_cast<std::size_t>(start + textLength), 0.01f);
    row[static_cast<std::size_t>(start + peak)] = value;
    return row;
}

std::vector<float> scores() { return std::vector<float>(8, 1.0f); }

TEST(ChatterboxAlignment, SuppressesTheStopTokenUntilTheAttentionNearsTheEnd) {
    ChatterboxAlignmentAnalyzer analyzer(2, 12, kEos);  // 10 text positions
    // First step: every value past text position 0 is cleared, so cur is 0.
    auto s = scores();
    analyzer.step(s, {rowPeakingAt(2, 10, 4), rowPeakingAt(2, 10, 4)}, 6561);
    EXPECT_EQ(analyzer.textPosition(), 0);
    EXPECT_EQ(s[kEos], kSuppressed);
    EXPECT_EQ(s[0], 1.0f);
    // The position follows the peak within the window of -3 to +6 ...
    for (int step = 1; step <= 6; ++step) {
        s = scores();
        analyzer.step(s, {rowPeakingAt(2, 10, 6)}, 100 + step);
    }
    EXPECT_EQ(analyzer.textPosition(), 6);
    EXPECT_EQ(s[kEos], kSuppressed);
    // ... a jump of more than 6 is ignored (the position stays) ...
    ChatterboxAlignmentAnalyzer jumper(0, 20, kEos);
    for (int step = 0; step < 8; ++step) {
        s = scores();
        jumper.step(s, {rowPeakingAt(0, 20, 7)}, 200 + step);
    }
    EXPECT_EQ(jumper.textPosition(), 0);
    // ... and at 7 of 10 (cur >= S - 3) the stop token is no longer suppressed.
    s = scores();
    analyzer.step(s, {rowPeakingAt(2, 10, 7)}, 300);
    EXPECT_EQ(analyzer.textPosition(), 7);
    EXPECT_TRUE(analyzer.complete());
    EXPECT_EQ(s[kEos], 1.0f);
}

TEST(ChatterboxAlignment, ForcesTheStopTokenOnARepeatedToken) {
    const std::vector<std::pair<std::vector<int>, bool>> histories{
        {{5, 9, 9}, true}, {{9, 9}, false}, {{1, 2, 3}, false}, {{1, 2, 3, 4, 5, 6, 7, 8, 8}, true}};
    for (const auto& [tokens, forced] : histories) {
        ChatterboxAlignmentAnalyzer analyzer(0, 4, kEos);  // short text: never suppressed
        auto s = scores();
        for (int token : tokens) {
            s = scores();
            analyzer.step(s, {rowPeakingAt(0, 4, 0)}, token);
        }
        if (forced) {
            for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], i == kEos ? 32768.0f : kSuppressed);
        } else {
            EXPECT_EQ(s, scores());
        }
    }
}

TEST(ChatterboxAlignment, ForcesTheStopTokenWhenTheAttentionLingersAtTheEnd) {
    ChatterboxAlignmentAnalyzer analyzer(0, 6, kEos);
    auto s = scores();
    int step = 0;
    // Read through to the end.
    for (; step < 6; ++step) {
        s = scores();
        analyzer.step(s, {rowPeakingAt(0, 6, std::min(step, 5))}, 1000 + step);
    }
    ASSERT_TRUE(analyzer.complete());
    ASSERT_EQ(s[kEos], 1.0f);
    // Lingering on the last position: a column sum of 5 forces the stop.
    int forcedAt = -1;
    for (int more = 0; more < 10 && forcedAt < 0; ++more) {
        s = scores();
        analyzer.step(s, {rowPeakingAt(0, 6, 5, 1.0f)}, 2000 + more);
        if (s[kEos] == 32768.0f) forcedAt = more;
    }
    // Rows from completion on: the one read at position 5, then four more there.
    EXPECT_EQ(forcedAt, 3);
}

TEST(ChatterboxAlignment, ToleratesInputsOutsideItsContract) {
    ChatterboxAlignmentAnalyzer empty(5, 3, 99);
    std::vector<float> s = scores();
    empty.step(s, {}, std::nullopt);
    empty.step(s, {{}}, 1);
    EXPECT_EQ(s, scores());
}

}  // namespace
}  // namespace ossavin
