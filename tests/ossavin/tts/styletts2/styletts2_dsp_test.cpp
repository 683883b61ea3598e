// The CPU side of StyleTTS2: the reference spectrogram, the glue between the
// stages (durations, alignment, products, shift, style blend), the seeded
// noise and the diffusion schedule.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ossavin/tts/styletts2/styletts2_error.h"
#include "ossavin/tts/styletts2/styletts2_mel_extractor.h"
#include "ossavin/tts/styletts2/styletts2_synthesizer.h"

namespace ossavin {
namespace {

namespace Glue = StyleTTS2GlueOps;

// The frame count is samples / 300 + 1 in whole numbers: 299 gives 1, 300 gives 2 and 24000 gives
// 81. Even empty input yields one frame. Silence must give the same finite value in every cell.
TEST(StyleTTS2MelExtractor, FramesWindowAndSilence) {
    const StyleTTS2MelExtractor extractor;
    struct Case {
        std::size_t samples;
        int frames;
    };
    for (const Case& c : std::vector<Case>{{0, 1}, {299, 1}, {300, 2}, {24000, 81}}) {
        SCOPED_TRACE(c.samples);
        const auto result = extractor.compute(std::vector<float>(c.samples, 0.0f));
        EXPECT_EQ(result.frames, c.frames);
        ASSERT_EQ(result.mel.size(), 80u * static_cast<std::size_t>(c.frames));
        for (float v : result.mel) EXPECT_NEAR(v, -1.8782313f, 1e-5f);
    }
    const auto& window = extractor.window();
    EXPECT_EQ(window[423], 0.0f);
    EXPECT_EQ(window[424], 0.0f);
    // The peak lies midway between the zeros at 424 and 1624, 600 samples from each, which is also
    // the middle of a 2048-point frame.
    EXPECT_NEAR(window[1024], 1.0f, 1e-6f);
    EXPECT_EQ(window[1624], 0.0f);
    // Band 0 is zero at bin 0 and rises toward its centre at 22.12 Hz
    // (bins 7.8125 Hz apart when laid out for 16 kHz).
    const auto& bank = extractor.filterbank();
    EXPECT_EQ(bank[0], 0.0f);
    // Bin 2 lies at 15.625 Hz, still below the centre, so the weights grow up to here; bin 3 at
    // 23.44 Hz would already be past it.
    EXPECT_GT(bank[2], bank[1]);
    EXPECT_GT(bank[1], 0.0f);
}

// The mirror does not repeat the edge sample: 1 2 3 4 padded by 2 starts with 3 2. When the
// padding is longer than the input allows, the mirrored index is clamped: for 1 2 padded by 3,
// positions -3 to -1 all read the last sample and those past the end all read the first. Empty
// input gives zeros, twice the padding in number.
TEST(StyleTTS2MelExtractor, ReflectPadMirrorsAndClamps) {
    using V = std::vector<float>;
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{1, 2, 3, 4}, 2), (V{3, 2, 1, 2, 3, 4, 3, 2}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{1, 2}, 3), (V{2, 2, 2, 1, 2, 1, 1, 1}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{5}, 2), (V{5, 5, 5, 5, 5}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(V{}, 2), (V{0, 0, 0, 0}));
}

TEST(StyleTTS2MelExtractor, ATonePutsItsEnergyInTheRightBand) {
    // Bin 85 of 2048 at 24 kHz (996 Hz) sits where the bank, laid out for 16 kHz, expects
    // 664 Hz.
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = std::sin(2 * M_PI * (85.0 * 24000.0 / 2048.0) * i / 24000.0);
    const StyleTTS2MelExtractor extractor;
    const auto result = extractor.compute(tone);
    // The middle of the 81 frames, far from the mirrored samples at both ends.
    const int t = 40;
    int best = 0;
    // The spectrogram is stored band by band, so band m at frame t is at m * frames + t.
    for (int m = 1; m < 80; ++m)
        if (result.mel[m * result.frames + t] > result.mel[best * result.frames + t]) best = m;
    const auto& bank = extractor.filterbank();
    int bestForBin = 0;
    // Each band has 1025 weights, bins 0 to 1024 of a 2048-point transform. Taking the expected
    // band from the bank itself avoids a fixed band number here.
    for (int m = 1; m < 80; ++m)
        if (bank[m * 1025 + 85] > bank[bestForBin * 1025 + 85]) bestForBin = m;
    EXPECT_EQ(best, bestForBin);
}

mlrt::MultiArray logits(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    return StyleTTS2MultiArray::makeFloat32(values, shape);
}

// A duration is the sum of the sigmoids along the last axis, rounded and raised to at least 1. In
// the first array 0.3 rounds to 0 and becomes 1, 1 + 0.5 becomes 2 and 1 + 0.49 becomes 1.
TEST(StyleTTS2Glue, DurationsRoundHalfAwayAndAtLeastOne) {
    // logit ln(p/(1-p)) gives sigmoid p: sums 0.3, 1.5 and 1.49 over two columns.
    auto logit = [](double p) { return static_cast<float>(std::log(p / (1 - p))); };
    const auto array = logits({1, 3, 2}, {logit(0.15), logit(0.15), 100, 0, 100, logit(0.49)});
    auto durations = Glue::roundDurations(array);
    EXPECT_EQ(durations, (std::vector<std::int64_t>{1, 2, 1}));
    // A logit of 100 counts as 1, 0 as 0.5 and -100 as practically 0, so the rows sum to 2.5 and
    // 3.5. The first tells the rounding modes apart, as rounding half to even would give 2.
    const auto exact = logits({1, 2, 5}, {100, 100, 0, -100, -100, 100, 100, 0, 100, -100});
    // 2.5 rounds away from zero to 3; 3.5 to 4.
    EXPECT_EQ(Glue::roundDurations(exact), (std::vector<std::int64_t>{3, 4}));
}

TEST(StyleTTS2Glue, DurationsThatAreNotFiniteOrTooLargeAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        mlrt::MultiArray array;
        std::string stage;
    };
    // Shared by two cases: as one row it is a single token of 20000 frames, as 2000 rows of 10
    // each token is short and only the total is too large.
    std::vector<float> wide(20000, 100.0f);
    const std::vector<Case> cases{
        {"rank 2", logits({3, 2}, {0, 0, 0, 0, 0, 0}), "duration_logits"},
        {"not a number", logits({1, 2, 2}, {0, 0, nan, 0}), "durations"},
        {"one token too long", logits({1, 1, 20000}, wide), "durations"},
        {"too many frames in all", logits({1, 2000, 10}, wide), "durations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Glue::roundDurations(c.array);
            FAIL();
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::invalidTensorShape);
            // The space after the stage name keeps "durations" from being confused with a longer
            // name.
            EXPECT_NE(std::string(e.what()).find("StyleTTS2 " + c.stage + " "), std::string::npos) << e.what();
        }
    }
    // The sum is a harmless 1, so each entry has to be checked and not just the total.
    const std::vector<std::int64_t> negative{2, -1};
    EXPECT_THROW(Glue::buildAlignmentMatrix(negative), StyleTTS2Error);
    // Adding these two would overflow a 64-bit integer, so the limit must be applied before the
    // sum is formed.
    const std::vector<std::int64_t> huge{std::numeric_limits<std::int64_t>::max(), 1};
    EXPECT_THROW(Glue::buildAlignmentMatrix(huge), StyleTTS2Error);
}

TEST(StyleTTS2Glue, AlignmentProductsShiftAndBlend) {
    const std::vector<std::int64_t> durations{2, 1};
    const auto alignment = Glue::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 3);
    // One row per token and one column per frame: the first token owns frames 0 and 1, the second
    // owns frame 2.
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 1}));
    // Two channels over two tokens, spread over the frames each token owns.
    const std::vector<float> features{1, 2, 10, 20};
    EXPECT_EQ(Glue::matmulAligned(features, 2, 2, alignment.matrix, 3), (std::vector<float>{1, 1, 2, 10, 10, 20}));
    EXPECT_EQ(Glue::transposeLast2D(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3),
              (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // Each row moves one place to the right, repeating its first value and losing its last. The
    // second row starts with 4, not with the 3 that precedes it in memory. A row of one value
    // stays as it is.
    EXPECT_EQ(Glue::hifiganShift(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 1, 2, 4, 4, 5}));
    EXPECT_EQ(Glue::hifiganShift(std::vector<float>{7}, 1, 1), (std::vector<float>{7}));

    // With a reference of zeros only the weight of sPred remains, which shows that the first
    // weight governs the first 128 values and the second weight the other 128.
    std::vector<float> sPred(256, 1.0f), refS(256, 0.0f);
    const auto [ref, s] = Glue::blendStyle(sPred, refS, 0.25f, 0.75f);
    EXPECT_EQ(ref, std::vector<float>(128, 0.25f));
    EXPECT_EQ(s, std::vector<float>(128, 0.75f));
    EXPECT_THROW(Glue::blendStyle(std::vector<float>(255), refS, 0.3f, 0.7f), StyleTTS2Error);
}

TEST(StyleTTS2Noise, SeededGaussiansAndTheZeroSeed) {
    // The first draw of seed 1, from the generator's definition.
    StyleTTS2NoiseSource one(1);
    std::uint64_t state = 1;
    auto mix = [&] {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        // Dropping 11 bits leaves 53, which a double holds exactly; the factor 2^-53 then brings
        // the value into the range from 0 up to but not including 1.
        return (z ^ (z >> 31)) >> 11;
    };
    // The two draws are separate statements because their order matters: the first sets the radius
    // and the second the angle of the Box-Muller formula.
    const double u1 = static_cast<double>(mix()) * 0x1.0p-53;
    const double u2 = static_cast<double>(mix()) * 0x1.0p-53;
    EXPECT_EQ(one.nextGaussian(), static_cast<float>(std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2)));

    // Seed 0 is replaced by this fixed seed, so it is repeatable as well.
    EXPECT_EQ(StyleTTS2Synthesizer::samplerNoise(0), StyleTTS2Synthesizer::samplerNoise(0xDEADBEEFCAFEBABEull));
    EXPECT_EQ(StyleTTS2Synthesizer::samplerNoise(7), StyleTTS2Synthesizer::samplerNoise(7));
    EXPECT_NE(StyleTTS2Synthesizer::samplerNoise(7).first, StyleTTS2Synthesizer::samplerNoise(8).first);
    // The auxiliary noise continues the same stream after the first 256.
    StyleTTS2NoiseSource seven(7);
    // 1280 is the 256 initial values plus 1024 auxiliary ones.
    const auto all = seven.nextGaussianArray(1280);
    const auto [init, aux] = StyleTTS2Synthesizer::samplerNoise(7);
    EXPECT_EQ(init, std::vector<float>(all.begin(), all.begin() + 256));
    EXPECT_EQ(aux, std::vector<float>(all.begin() + 256, all.end()));
}

// Five steps give six values: five falling from 3.0 to 0.0001, evenly spaced in the ninth root,
// then a final 0. A single step is refused, since the spacing divides by steps - 1.
TEST(StyleTTS2Schedule, KarrasSigmas) {
    const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, 3.0, 9.0);
    ASSERT_EQ(sigmas.size(), 6u);
    EXPECT_DOUBLE_EQ(sigmas[0], 3.0);
    EXPECT_NEAR(sigmas[1], 0.557914878, 1e-9);
    EXPECT_NEAR(sigmas[2], 0.0703622388, 1e-9);
    EXPECT_NEAR(sigmas[3], 0.00475781504, 1e-11);
    EXPECT_NEAR(sigmas[4], 0.0001, 1e-15);
    EXPECT_EQ(sigmas[5], 0.0);
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3.0, 9.0), std::invalid_argument);
}

TEST(StyleTTS2MultiArrayHelpers, ShapesAndReading) {
    const float one = 4.0f;
    const auto scalar = StyleTTS2MultiArray::makeFloat32(std::span(&one, 1), {});
    // An empty shape is a scalar and holds one value, the empty product.
    EXPECT_EQ(scalar.count(), 1);
    EXPECT_THROW(StyleTTS2MultiArray::makeFloat32(std::vector<float>{1, 2, 3}, {2, 2}), std::invalid_argument);
    mlrt::MultiArray half({2}, mlrt::MultiArrayDataType::Float16);
    // Both numbers are exact in half precision, so the comparison needs no tolerance.
    half.setValue(0, 1.5);
    half.setValue(1, -2.0);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(half), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(StyleTTS2MultiArray::shapeText({1, 512, 60}), "[1, 512, 60]");
}

}  // namespace
}  // namespace ossavin
