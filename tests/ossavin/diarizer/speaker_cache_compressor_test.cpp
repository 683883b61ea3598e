// The speaker-cache compression shared by the streaming end-to-end
// diarizers: the selection's ties, its silence slots and the bonuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ossavin/diarizer/speaker_cache_compressor.h"

namespace ossavin {
namespace {

constexpr float never = -std::numeric_limits<float>::infinity();
constexpr float always = std::numeric_limits<float>::infinity();

// The score of speaker k in a frame, from the probabilities P of its S
// speakers: ln max(p, θ) − ln max(1 − p, θ) + Σ_j ln max(1 − P_j, θ) + ln 2,
// so every probability is held at least θ away from 0 and from 1.
double expectedScore(const std::vector<float>& frame, std::size_t k, double theta) {
    const auto lnAtLeastTheta = [&](double x) { return std::log(std::max(x, theta)); };
    double sum = 0;
    for (const float p : frame) sum += lnAtLeastTheta(1.0 - p);
    return lnAtLeastTheta(frame[k]) - lnAtLeastTheta(1.0 - frame[k]) + sum + std::log(2.0);
}

TEST(SpeakerCacheCompressor, ScoresHoldEveryProbabilityAThresholdAwayFromZeroAndOne) {
    // Frames of 4 speakers over the whole range 0 … 1: both clips (p < θ and
    // p > 1 − θ), their edges and values between.
    const std::vector<std::vector<float>> frames = {
        {0.0f, 0.0f, 0.0f, 0.0f},    {1.0f, 1.0f, 1.0f, 1.0f},        {0.0f, 0.1f, 0.2499f, 0.25f},
        {0.2501f, 0.4f, 0.5f, 0.6f}, {0.7499f, 0.75f, 0.7501f, 0.8f}, {0.9f, 0.99f, 0.999999f, 1.0f},
        {1.0f, 0.0f, 0.5f, 0.25f},   {0.95f, 0.05f, 0.3f, 0.9f},
    };
    for (const float theta : {0.25f, 0.1f}) {
        const SpeakerCacheCompressor compressor({.numSpeakers = 4, .predScoreThreshold = theta});
        std::vector<float> preds;
        for (const auto& frame : frames) preds.insert(preds.end(), frame.begin(), frame.end());
        const auto scores = compressor.logPredScores(preds, static_cast<std::int64_t>(frames.size()));
        ASSERT_EQ(scores.size(), preds.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            for (std::size_t k = 0; k < 4; ++k) {
                const double expected = expectedScore(frames[i], k, theta);
                EXPECT_NEAR(scores[i * 4 + k], expected, 1e-5 * std::max(1.0, std::abs(expected)))
                    << "theta " << theta << " frame " << i << " speaker " << k << " p " << frames[i][k];
            }
    }
}

TEST(SpeakerCacheCompressor, TopKBreaksTiesByLowerPositionAndMarksSilenceSlots) {
    const SpeakerCacheCompressor compressor({.numSpeakers = 4, .capacity = 5, .silenceSlotsPerSpeaker = 1});
    // 3 frames (the last one a silence frame) × 4 speakers, frame-major.
    const std::vector<float> scores = {1, 2, never, never, 2, 1, never, never, always, always, always, always};
    const auto [indices, disabled] = compressor.topKIndices(scores, 3, 5);
    // Speaker-major positions: s0 f2 (+∞), s1 f2, s2 f2, s3 f2, then s0 f1 / s1 f0 (2) tie → s0 f1 wins.
    EXPECT_EQ(indices, (std::vector<std::int64_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(disabled, (std::vector<bool>{false, true, true, true, true}));
}

TEST(SpeakerCacheCompressor, BoostsRaiseEachSpeakersBestFiniteScoresEarlierFramesFirst) {
    const SpeakerCacheCompressor compressor({.numSpeakers = 2});
    // Speaker 0: 3, 5, 5 (tie: frame 1 wins); speaker 1: −∞ twice, then 1.
    std::vector<float> scores = {3, never, 5, never, 5, 1};
    compressor.boostTopKScores(scores, 3, 1, 10);
    EXPECT_EQ(scores, (std::vector<float>{3, never, 15, never, 5, 11}));
}

// Two speakers, capacity 4 with one silence slot each. Frame f's embedding
// is f + 1. The newest frame (beyond the capacity) wins its tie with an
// older one through the recency bonus.
TEST(SpeakerCacheCompressor, KeepsTheBestFramesOfEachSpeakerThenItsSilenceSlot) {
    const SpeakerCacheSettings settings{.numSpeakers = 2, .capacity = 4, .silenceSlotsPerSpeaker = 1};
    const std::vector<float> embeddings = {1, 2, 3, 4, 5, 6};
    // Frames 1 and 5 of speaker 0 are equally sure; speaker 1 talks in frame 3.
    const std::vector<float> preds = {0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.8f, 0.1f, 0.1f, 0.9f, 0.1f};
    const std::vector<float> silence = {-1};
    const struct {
        const char* name;
        float recencyBonus;
        std::vector<float> cache;
    } cases[] = {
        // Speaker 0 keeps frame 1 (the earlier of the tie), speaker 1 frame 3.
        {"no recency bonus", 0.0f, {2, -1, 4, -1}},
        {"the newest frame wins the tie", 0.05f, {6, -1, 4, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeakerCacheSettings withBonus = settings;
        withBonus.scoresBoostLatest = c.recencyBonus;
        const auto out = SpeakerCacheCompressor(withBonus).compress(embeddings, 1, preds, 6, silence);
        EXPECT_EQ(out.cache, c.cache);
        EXPECT_EQ(out.cachePreds[1 * 2], 0.0f);  // a silence slot has no probabilities
        EXPECT_EQ(out.cachePreds[2 * 2 + 1], 0.8f);
    }
}

}  // namespace
}  // namespace ossavin
