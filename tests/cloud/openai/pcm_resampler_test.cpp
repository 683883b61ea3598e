/*
 * Checks the conversion of 16 kHz float samples to 24 kHz 16-bit PCM bytes: length, scaling,
 * interpolation, and that a signal pushed in chunks gives the same bytes as one converted whole.
 */
#include "cloud/openai/pcm_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vantoril::cloud {
namespace {

std::vector<std::int16_t> samplesOf(const std::string& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Low byte first. Going through uint8_t prevents a negative char from spreading its sign
        // bits over the high byte.
        out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return out;
}

std::vector<float> sine(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.9f * std::sin(0.037f * static_cast<float>(i));
    return samples;
}

TEST(PCMResamplerTest, OutputLengthIsOneAndAHalfTimesTheInput) {
    const struct {
        std::size_t in;
        std::size_t out;
    } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {1600, 2400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // An odd count rounds down: 3 samples give 4, not 4.5. Each output sample takes two bytes.
        EXPECT_EQ(PCMResampler::resample16kTo24kPCM16(sine(c.in)).size(), 2 * c.out);
    }
}

TEST(PCMResamplerTest, ScalesAndSaturates) {
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {{1.0f, 32767}, {1.5f, 32767},   {-1.0f, -32767}, {-2.0f, -32767},
                 {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 32767}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(samplesOf(PCMResampler::resample16kTo24kPCM16(std::vector<float>{c.in})),
                  std::vector<std::int16_t>{c.out});
    }
}

TEST(PCMResamplerTest, InterpolatesBetweenNeighbours) {
    // Output j sits at input position 2j/3: 0, 2/3, 4/3, 2, 8/3 (the last leans on the final sample).
    const std::vector<float> in{0.0f, 0.3f, 0.6f, 0.9f};
    // Output 1 is 0.2 * 32767 = 6553.4, cut to 6553. Output 5 would sit at 10/3, beyond the last
    // input, and holds the final sample: 0.9 gives 29490.
    EXPECT_EQ(samplesOf(PCMResampler::resample16kTo24kPCM16(in)),
              (std::vector<std::int16_t>{0, 6553, 13106, 19660, 26213, 29490}));
}

// However the capture is chopped, the stream on the wire is the one the whole
// signal gives: no seam and no lost sample at chunk boundaries.
TEST(PCMResamplerTest, ChunkedConversionEqualsWholeConversion) {
    const auto signal = sine(5000);
    const std::string whole = PCMResampler::resample16kTo24kPCM16(signal);
    const std::vector<std::vector<std::size_t>> layouts = {
        {1}, {2}, {3}, {7}, {160}, {1601}, {1, 2, 3, 5, 8, 13}, {4999, 1}, {1, 4999}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.size() == 1 ? std::to_string(layout[0]) : "mixed");
        PCMResampler resampler;
        std::string chunked;
        std::size_t at = 0;
        // The layout repeats until the signal is used up and the last chunk is shortened to fit:
        // with 7, there are 714 full chunks and one of 2.
        for (std::size_t k = 0; at < signal.size(); ++k) {
            const std::size_t n = std::min(layout[k % layout.size()], signal.size() - at);
            chunked += resampler.push(std::span<const float>(signal.data() + at, n));
            at += n;
        }
        // finish() gives out what push() held back while waiting for a following sample; without
        // it the end would be missing.
        chunked += resampler.finish();
        ASSERT_EQ(chunked.size(), whole.size());
        EXPECT_EQ(chunked, whole);
    }
}

}  // namespace
}  // namespace vantoril::cloud
