// Turns from the frame grid: speaker counts, active clusters, runs, gap
// merging, overlap removal, zero-vote re-embedding and the speaker database.

#include <gtest/gtest.h>

#include <cmath>

#include "ossavin/diarizer/offline/offline_reconstruction.h"

namespace ossavin {
namespace {

// One window of frames at 0.5 s with the given slot weights per frame.
SegmentationOutput oneWindow(std::vector<std::vector<float>> frames, std::int64_t slots) {
    SegmentationOutput s;
    s.numChunks = 1;
    s.numFrames = static_cast<std::int64_t>(frames.size());
    s.numSpeakers = slots;
    s.frameDuration = 0.5;
    s.chunkOffsets = {0};
    s.speakerWeights = {std::move(frames)};
    return s;
}

OfflineDiarizerConfig loose() {
    OfflineDiarizerConfig c;
    c.embedding.minSegmentDurationSeconds = 0;
    c.postProcessing.minGapDurationSeconds = 0;
    c.postProcessing.exclusiveSegments = false;
    return c;
}

struct Span {
    std::string id;
    float start;
    float end;
    bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Span> out;
    for (const auto& s : segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    std::stable_sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.id < b.id; });
    std::stable_sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    return out;
}

const std::vector<std::vector<double>> twoCentroids = {{1, 0}, {0, 1}};

TEST(OfflineReconstructionTest, CountsSpeakersAndRanksClustersPerFrame) {
    // Frames: one speaker on slot 0 (S2); both; one speaker on an unmapped
    // slot (counted, no activity: the lowest cluster, S1, wins); two counted
    // and only S2 active (S2, then the lowest other cluster).
    const auto s = oneWindow({{1, 0, 0}, {1, 1, 0}, {0, 0, 1}, {0.9f, 0, 1}}, 3);
    const auto segments = OfflineReconstruction(loose()).buildSegments(s, {{1, 0, -2}}, twoCentroids);
    EXPECT_EQ(spans(segments), (std::vector<Span>{{"S2", 0, 1}, {"S1", 0.5, 2}, {"S2", 1.5, 2}}));
    // Frames without activity add 0 to their run's score.
    for (const auto& seg : segments)
        if (seg.speakerId == "S1") EXPECT_NEAR(seg.qualityScore, 1.0 / 3, 1e-6);
    EXPECT_EQ(segments[0].embedding.size(), 2u);
}

TEST(OfflineReconstructionTest, HalvesRoundToEvenAndPositionsAwayFromZero) {
    // Two windows landing on the same grid frames: count averages of 1.5
    // round to 2, and 2.5 to 2.
    SegmentationOutput s;
    s.numChunks = 2;
    s.numFrames = 1;
    s.numSpeakers = 3;
    s.frameDuration = 1.0;
    s.chunkOffsets = {0, 0.5};  // 0.5 / 1.0 rounds away from zero, onto frame 1
    s.speakerWeights = {{{1, 1, 0}}, {{1, 1, 1}}};
    OfflineDiarizerConfig c = loose();
    const auto segments =
        OfflineReconstruction(c).buildSegments(s, {{0, 1, 2}, {0, 1, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    // Frame 0: count 2 from the first window; frame 1: count 3 capped to 3.
    EXPECT_EQ(spans(segments), (std::vector<Span>{{"S1", 0, 2}, {"S2", 0, 2}, {"S3", 1, 2}}));

    SegmentationOutput mean = s;
    mean.chunkOffsets = {0, 0};
    mean.speakerWeights = {{{1, 1, 0}}, {{1, 0, 0}}};  // average 1.5 → 2
    EXPECT_EQ(
        OfflineReconstruction(c).buildSegments(mean, {{0, 1, 2}, {0, 1, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}).size(),
        2u);
    mean.speakerWeights = {{{1, 1, 1}}, {{1, 1, 0}}};  // average 2.5 → 2
    EXPECT_EQ(
        OfflineReconstruction(c).buildSegments(mean, {{0, 1, 2}, {0, 1, 2}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}).size(),
        2u);
}

TEST(OfflineReconstructionTest, MergesGapsAndRemovesOverlaps) {
    // S1 talks 0–1.5 and 2–3.5 with a 0.5 s gap; S2 talks 1–4 more softly.
    std::vector<std::vector<float>> frames(8, std::vector<float>{0, 0});
    for (int f : {0, 1, 2, 4, 5, 6}) frames[f][0] = 1;
    for (int f = 2; f < 8; ++f) frames[f][1] = 0.6f;
    const auto s = oneWindow(frames, 2);
    OfflineDiarizerConfig c = loose();
    c.postProcessing.minGapDurationSeconds = 0.5;
    // S2 starts between S1's runs, so they are not consecutive and stay apart.
    EXPECT_EQ(spans(OfflineReconstruction(c).buildSegments(s, {{0, 1}}, twoCentroids)),
              (std::vector<Span>{{"S1", 0, 1.5}, {"S2", 1, 4}, {"S1", 2, 3.5}}));

    // Without S2 the two S1 runs merge, quality weighted by duration.
    std::vector<std::vector<float>> alone = frames;
    for (auto& f : alone) f[1] = 0;
    const auto merged = OfflineReconstruction(c).buildSegments(oneWindow(alone, 2), {{0, 1}}, twoCentroids);
    EXPECT_EQ(spans(merged), (std::vector<Span>{{"S1", 0, 3.5}}));
    // A 1.5 s run of quality 1 and a 0.5 s run of quality 0.6 merge into
    // quality (1.5 × 1 + 0.5 × 0.6) / 2, weighted by duration.
    std::vector<std::vector<float>> uneven(5, std::vector<float>{0, 0});
    for (int f : {0, 1, 2}) uneven[f][0] = 1;
    uneven[4][0] = 0.6f;
    const auto weighted = OfflineReconstruction(c).buildSegments(oneWindow(uneven, 2), {{0, 1}}, twoCentroids);
    ASSERT_EQ(spans(weighted), (std::vector<Span>{{"S1", 0, 2.5}}));
    EXPECT_NEAR(weighted[0].qualityScore, 0.9, 1e-6);

    // Exclusive: the overlapping start of S2 is cut, a contained run dropped.
    c.postProcessing.exclusiveSegments = true;
    const auto exclusive = OfflineReconstruction(c).buildSegments(s, {{0, 1}}, twoCentroids);
    EXPECT_EQ(spans(exclusive), (std::vector<Span>{{"S1", 0, 1.5}, {"S2", 1.5, 4}}));
    EXPECT_NEAR(exclusive[1].qualityScore, 0.6f * 2.5f / 3.0f, 1e-6);
}

TEST(OfflineReconstructionTest, ZeroVoteRunsLongEnoughAreReembedded) {
    // Frames 2–4 (1.5 s) count one speaker on an unmapped slot.
    std::vector<std::vector<float>> frames(6, std::vector<float>{0, 0, 0});
    frames[0][0] = frames[1][0] = 1;
    frames[2][2] = frames[3][2] = frames[4][2] = 1;
    frames[5][1] = 1;
    const auto s = oneWindow(frames, 3);
    OfflineDiarizerConfig c = loose();
    c.zeroVoteReembed.enabled = true;
    c.zeroVoteReembed.minDurationSeconds = 1.5;
    const SpanEmbedder toSecond = [](double, double) { return std::optional<std::vector<float>>({0.1f, 1}); };
    EXPECT_EQ(spans(OfflineReconstruction(c).buildSegments(s, {{0, 1, -2}}, twoCentroids, toSecond)),
              (std::vector<Span>{{"S1", 0, 1}, {"S2", 1, 3}}));
    c.zeroVoteReembed.minDurationSeconds = 1.6;  // the run is too short: tie-break to S1
    EXPECT_EQ(spans(OfflineReconstruction(c).buildSegments(s, {{0, 1, -2}}, twoCentroids, toSecond)),
              (std::vector<Span>{{"S1", 0, 2.5}, {"S2", 2.5, 3}}));

    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 0, 1}, {{0, 0}, {}, {0, 0}, {0, 0}}, 0.5, 0.5),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {3, 4}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0, 0}, twoCentroids));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 2, 3}, twoCentroids));
    const auto a = ZeroVoteReembedder::assignment({1, 1}, twoCentroids);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cluster, 0);  // the first of equal maxima
    EXPECT_EQ(a->cosines.size(), 2u);
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesPerSegment) {
    const std::vector<TimedSpeakerSegment> segments = {
        {"S1", {1, 0}, 0, 1, 1}, {"S2", {2, 2}, 1, 2, 1}, {"S1", {0, 1}, 2, 9, 1}};
    const auto db = OfflineReconstruction::buildSpeakerDatabase(segments);
    EXPECT_EQ(db.at("S1"), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(db.at("S2"), (std::vector<float>{2, 2}));
}

TEST(OfflineReconstructionTest, DegenerateSegmentationGivesNoTurns) {
    SegmentationOutput s = oneWindow({{1}}, 1);
    s.frameDuration = 0;
    EXPECT_TRUE(OfflineReconstruction(loose()).buildSegments(s, {{0}}, twoCentroids).empty());
    s = oneWindow({{1}}, 1);
    s.numChunks = 0;
    EXPECT_TRUE(OfflineReconstruction(loose()).buildSegments(s, {{0}}, twoCentroids).empty());

    // An offset far past the recording would size the grid by itself; one
    // that is not a number has no place on it.
    s = oneWindow({{1}}, 1);
    s.chunkOffsets = {1e12};
    EXPECT_THROW(OfflineReconstruction(loose()).buildSegments(s, {{0}}, twoCentroids), OfflineDiarizationError);
    s.chunkOffsets = {std::nan("")};
    EXPECT_THROW(OfflineReconstruction(loose()).buildSegments(s, {{0}}, twoCentroids), OfflineDiarizationError);
}

}  // namespace
}  // namespace ossavin
