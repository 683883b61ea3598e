/*
 * Feeds float samples to the accumulator chunk by chunk and checks the summary it gives for a
 * sample rate. Non-finite samples are counted, kept out of peak and RMS, and make the signal
 * unusable.
 */
#include "capture/analysis/audio_signal_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using vantoril::capture::AudioSignalAccumulator;
using vantoril::capture::AudioSignalSummary;

TEST(AudioSignalAccumulator, SummarisesAndJudgesUsability) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> chunks;
        double rate;
        AudioSignalSummary expected;
        bool usable;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Expected values are duration, RMS, peak and non-finite count. In the NaN row three samples
    // at rate 3 last one second, and the RMS is sqrt(0.5 / 2) = 0.5, because only the two finite
    // samples are in the divisor.
    const Case cases[] = {
        {"nothing seen", {}, 16000, {0, 0, 0, 0}, false},
        {"one second at 0.01", {std::vector<float>(16000, 0.01f)}, 16000, {1.0, 0.01f, 0.01f, 0}, true},
        {"peak below 0.002", {std::vector<float>(16000, 0.0019f)}, 16000, {1.0, 0.0019f, 0.0019f, 0}, false},
        {"NaN among loud samples", {{0.5f, nan, -0.5f}}, 3, {1.0, 0.5f, 0.5f, 1}, false},
        {"rate zero gives no duration", {{0.5f, 0.5f}}, 0, {0, 0.5f, 0.5f, 0}, false},
        {"split into chunks", {{0.3f}, {}, {-0.4f}}, 2, {1.0, float(std::sqrt((0.09 + 0.16) / 2)), 0.4f, 0}, true},
    };
    for (const auto& c : cases) {
        AudioSignalAccumulator acc;
        // Chunk boundaries must not matter: 0.3, an empty chunk and -0.4 give the same result as
        // one chunk of two samples.
        for (const auto& chunk : c.chunks) acc.append(chunk);
        const auto s = acc.summary(c.rate);
        EXPECT_DOUBLE_EQ(s.duration, c.expected.duration) << c.name;
        EXPECT_NEAR(s.rms, c.expected.rms, 1e-7) << c.name;
        EXPECT_FLOAT_EQ(s.peak, c.expected.peak) << c.name;
        EXPECT_EQ(s.nonFiniteSampleCount, c.expected.nonFiniteSampleCount) << c.name;
        EXPECT_EQ(s.hasUsableSignal(), c.usable) << c.name;
    }
}

TEST(AudioSignalAccumulator, InfinityCountsAsNonFiniteAndStaysOutOfPeak) {
    AudioSignalAccumulator acc;
    acc.append(std::vector<float>{0.25f, -std::numeric_limits<float>::infinity()});
    // The infinity counts towards the total, so 2 splits into 1 finite and 1 non-finite.
    EXPECT_EQ(acc.sampleCount, 2);
    EXPECT_EQ(acc.finiteSampleCount, 1);
    EXPECT_EQ(acc.nonFiniteSampleCount, 1);
    EXPECT_FLOAT_EQ(acc.peak, 0.25f);
}

}  // namespace
