// The timing steps of Paraformer segments: firing positions, the loudness
// envelope and its statistics, and the alignment of pieces to the audio.

#include <gtest/gtest.h>

#include <cmath>

#include "ossavin/asr/paraformer/paraformer_timestamps.h"

namespace ossavin {
namespace {

using T = ParaformerTimestamps;

TEST(ParaformerTimestampsTest, FiringPositionsTakeOneOffEachTime) {
    EXPECT_EQ(T::cifWoHiddenFireIndices({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.45f}, 0.9999f),
              (std::vector<int>{1, 3, 5}));
    // 2.5 at once fires once; the remainder fires at the next position.
    EXPECT_EQ(T::cifWoHiddenFireIndices({2.5f, 0.0f, 0.0f}, 0.9999f), (std::vector<int>{0, 1}));
    EXPECT_TRUE(T::cifWoHiddenFireIndices({}, 0.9999f).empty());
}

TEST(ParaformerTimestampsTest, EnvelopeSmoothingAndPercentile) {
    std::vector<float> audio(330, 0.0f);
    for (std::size_t i = 0; i < 160; ++i) audio[i] = i % 2 ? 0.5f : -0.5f;
    EXPECT_EQ(T::energyEnvelope(audio, 16000, 0.01), (std::vector<float>{0.5f, 0.0f}));  // the last 10 are dropped
    EXPECT_TRUE(T::energyEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());

    EXPECT_EQ(T::smooth({3, 0, 0, 6}, 3), (std::vector<float>{1.5f, 1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(T::smooth({3, 0, 6}, 3), (std::vector<float>{3, 0, 6}));  // window not shorter than the list
    EXPECT_EQ(T::smooth({3, 0, 6, 1}, 1), (std::vector<float>{3, 0, 6, 1}));

    EXPECT_EQ(T::percentile({}, 0.5f), 0.0f);
    EXPECT_EQ(T::percentile({4, 1, 3, 2}, 0.5f), 2.0f);  // index 1 of 1 2 3 4, no interpolation
    EXPECT_EQ(T::percentile({4, 1, 3, 2}, 0.1f), 1.0f);
    EXPECT_EQ(T::percentile({4, 1, 3, 2}, 1.0f), 4.0f);
    EXPECT_EQ(T::percentile({NAN, 2, NAN, 1, 3}, 0.5f), 3.0f);  // NaN sorts last
}

TEST(ParaformerTimestampsTest, RescaledWeightsAndFallbackSpans) {
    // One piece, weights [0.5, 0.5]: three firings, so the weights are
    // rescaled and fire at 3 and 6 (0.06 s and 0.12 s). The single token is
    // the last one, with a typical span of 0.6 s; 160 samples give no
    // envelope, so the fallback span runs from 0 for min(D - t, 0.6).
    const std::vector<float> short_(160, 0.1f);
    auto segments = T::align({"\u4e2d"}, {0.5f, 0.5f}, short_);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 0.01);  // cut at the audio's 10 ms
    EXPECT_EQ(segments[0].text, "\u4e2d");

    std::vector<float> second(16000, 0.0f);
    segments = T::align({"\u4e2d"}, {0.5f, 0.5f}, second);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 0.6000000238418579);

    // Two pieces whose weights fire exactly three times (at 1, 3 and 5): the
    // first token's gap of 0.04 s is lengthened to 0.1 s, the last one's is
    // min(D - t, max(0.08, 0.4)).
    segments = T::align({"a", "b"}, {0.5f, 0.5f}, second);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], (TimestampedSegment{0.0, 0.1, "a"}));
    EXPECT_NEAR(segments[1].startTime, 0.1, 1e-12);
    EXPECT_NEAR(segments[1].endTime, 0.5, 1e-9);
    EXPECT_TRUE(T::align({}, {1.0f}, second).empty());
    EXPECT_TRUE(T::align({"a"}, {}, second).empty());  // only the tail weight: one firing
}

TEST(ParaformerTimestampsTest, VoicedRunsChooseTheSpan) {
    // Weights firing at positions 2 and 5 (0.04 s and 0.1 s): one token at
    // 0.04 s whose search reaches min(0.04 + 1.5 × 0.6 + 0.15, D).
    const std::vector<float> alphas{0.34f, 0.0f};
    auto loudAt = [](std::vector<float>& audio, int firstHop, int hops) {
        for (int h = firstHop; h < firstHop + hops; ++h)
            for (int i = 0; i < 160; ++i) audio[static_cast<std::size_t>(h * 160 + i)] = i % 2 ? 0.3f : -0.3f;
    };
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> loud;  // first hop, hop count
        double start, end;
    } cases[] = {
        // A run of 4 loud hops smooths to hops 9..14 (6 values).
        {"one run", {{10, 4}}, 0.09, 0.14},
        // A single loud hop smooths to 3 values: kept.
        {"three smoothed values are enough", {{30, 1}}, 0.29, 0.31},
        // Runs smoothed to 0..3 and 5..8, index sums 3 and 13, equally far
        // from twice the firing hop (8): the earlier wins.
        {"equal distance picks the earlier", {{1, 2}, {6, 2}}, 0.0, 0.03},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> audio(16000, 0.0f);
        for (const auto& [first, hops] : c.loud) loudAt(audio, first, hops);
        const auto segments = T::align({"x"}, alphas, audio);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_NEAR(segments[0].startTime, c.start, 1e-9);
        EXPECT_NEAR(segments[0].endTime, c.end, 1e-9);
    }
}

TEST(ParaformerTimestampsTest, ContinuedPiecesMergeIntoWords) {
    // Four pieces, each weight firing once: fallback spans of 0.1 s from 0.
    const std::vector<float> silence(800, 0.0f);
    const std::vector<float> alphas{1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    auto segments = T::align({"\u2581hel@@", "\u2581lo", "world", "end@@"}, alphas, silence);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].text, "hello");
    EXPECT_EQ(segments[1].text, "world");
    EXPECT_EQ(segments[2].text, "end");
    EXPECT_EQ(segments[0].startTime, 0.0);
    EXPECT_EQ(segments[1].startTime, segments[0].endTime);

    segments = T::align({"\u2581", "a"}, {1.0f, 0.0f, 1.0f, 0.0f, 0.0f}, silence);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, "a");
}

}  // namespace
}  // namespace ossavin
