/*
 * Sample rate conversion is checked with pure sines, whose level and phase after conversion can be
 * computed, and the mono mixdown with small tables of exact results. One-shot conversion serves as
 * the reference for the streaming calls, which must give the same samples however the input is cut
 * up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/audio/mono_mixdown.h"
#include "platform/audio/resampler.h"

namespace platform {
namespace {

std::vector<float> sine(double hz, double rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return out;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(Resampler, KeepsThePassBandAndRemovesWhatCannotBeRepresented) {
    for (ResamplerQuality quality : {ResamplerQuality::high, ResamplerQuality::veryHigh}) {
        const auto inBand = Resampler::resample(sine(7000, 48000, 48000), 48000, 16000, quality);
        ASSERT_NEAR(static_cast<double>(inBand.size()), 16000.0, 1.0);
        // A sine has an RMS of its amplitude over the square root of 2, here about 0.354. The
        // first and last 1000 samples are left out, as the filter has no complete input there.
        EXPECT_NEAR(rms(inBand, 1000, 15000), 0.5 / std::sqrt(2.0), 0.01);
        // Delay is compensated: the output lines up with the input's time.
        for (std::size_t i = 1000; i < 15000; i += 211)
            EXPECT_NEAR(inBand[i], 0.5 * std::sin(2 * M_PI * 7000.0 * i / 16000.0), 0.01);

        // At 16000 Hz nothing above 8000 Hz can be represented: unfiltered, this tone would fold
        // back to 6000 Hz at full strength.
        const auto aliased = Resampler::resample(sine(10000, 48000, 48000), 48000, 16000, quality);
        EXPECT_LT(rms(aliased, 1000, 15000), 1e-3);
    }
}

TEST(Resampler, StreamingInBlocksEqualsOneShot) {
    const std::vector<float> input = sine(440, 44100, 44100 * 2);
    const std::vector<float> whole = Resampler::resample(input, 44100, 16000);
    Resampler streaming(44100, 16000);
    std::vector<float> pieces;
    std::size_t at = 0;
    for (std::size_t block : {1u, 17u, 4096u, 16384u, 100000u}) {
        // The first four blocks take 20498 of the 88200 samples, so the last one is capped at
        // 67702. The process call after the loop then gets an empty span, which must do no harm.
        const std::size_t n = std::min(block, input.size() - at);
        streaming.process(std::span<const float>(input.data() + at, n), pieces);
        at += n;
    }
    streaming.process(std::span<const float>(input.data() + at, input.size() - at), pieces);
    streaming.finish(pieces);
    streaming.finish(pieces);  // a second finish adds nothing
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(pieces[i], whole[i], 1e-6f) << i;

    EXPECT_TRUE(Resampler::resample({}, 44100, 16000).empty());
    EXPECT_THROW(Resampler(0, 16000), std::invalid_argument);
    EXPECT_THROW(Resampler(44100, std::nan("")), std::invalid_argument);
}

TEST(MonoMixdown, AveragesChannelsInOrder) {
    struct Case {
        std::uint32_t channels;
        std::vector<float> interleaved;
        std::vector<float> mono;
    };
    // Results are compared exactly, so the expected values for three channels are written as a sum
    // times 1/3, because a division could round differently.
    const Case cases[] = {
        {1, {0.5f, -0.25f}, {0.5f, -0.25f}},
        {2, {1.0f, 0.0f, 0.5f, -0.5f}, {0.5f, 0.0f}},
        {3, {0.3f, 0.3f, 0.3f, 3.0f, 0.0f, 0.0f}, {(0.3f + 0.3f + 0.3f) * (1.0f / 3.0f), 3.0f * (1.0f / 3.0f)}},
    };
    for (const Case& c : cases) {
        // Filled with 9 beforehand, so a mixdown that added to the output or skipped a frame would
        // be noticed.
        std::vector<float> out(c.mono.size(), 9.0f);
        mixToMono(c.interleaved.data(), c.mono.size(), c.channels, out.data());
        EXPECT_EQ(out, c.mono) << c.channels;
    }
}

}  // namespace
}  // namespace platform
