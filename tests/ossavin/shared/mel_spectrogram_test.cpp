/*
 * Checks a real FFT against a directly summed transform, and the mel front end against stored
 * reference values and hand-computed frame counts, windows and scale points. The mel tests read
 * three layouts: computeFlat puts a value at band × numFrames + frame, computeFlatTransposed at
 * frame × bands + band, and compute at [0][band][frame]. Both flat forms are first tied to the
 * stored values, and compute is then compared with the transposed one. Each test builds its own
 * objects, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <vector>

#include "ossavin/shared/audio_mel_spectrogram.h"
#include "ossavin/shared/real_fft.h"

namespace ossavin {
namespace {

using Mel = AudioMelSpectrogram;

// The file is raw floats in host byte order: 1600 audio samples, then 128 bands × 11 frames, then
// 8 frames × 80 bands, 3648 floats in all. If it is missing or short the expectation fails, but
// the vector keeps its full size with zeros in the unread part, so callers can still slice it.
std::vector<float> readGolden() {
    std::ifstream in(std::string(OSSAVIN_TEST_DATA_DIR) + "/mel_golden.bin", std::ios::binary);
    std::vector<float> all((1600 + 128 * 11 + 8 * 80));
    in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(float)));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(all.size() * sizeof(float)));
    return all;
}

// A sine sampled at 16 kHz, starting at phase 0. A 1000 Hz tone repeats every 16 samples.
std::vector<float> tone(std::size_t count, double hz, double amplitude = 0.5) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / 16000.0));
    return out;
}

TEST(RealFFT, MatchesDirectTransformForPowerOfTwoAndOtherLengths) {
    // The lengths include 1, powers of two, odd numbers and even numbers that are not powers of
    // two. A real input of length n needs only bins 0 to n / 2, so n = 5 gives three bins and n =
    // 1 gives one.
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 12u, 400u, 512u, 1000u}) {
        std::vector<float> x(n);
        for (std::size_t t = 0; t < n; ++t)
            x[t] = static_cast<float>(std::sin(0.37 * t) + 0.25 * std::cos(1.9 * t * t));
        RealFFT fft(n);
        std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
        fft.forward(x.data(), re.data(), im.data());
        // No bin can be larger than the sum of the absolute inputs, so the tolerance grows with
        // that sum rather than being fixed for all lengths.
        double scale = 0;
        for (float v : x) scale += std::fabs(v);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            std::complex<double> sum = 0;
            // The phase repeats every n steps, so k × t is reduced as an integer before it becomes
            // a double. For n = 1000, k = 500 and t = 999 the product 499500 reduces to 500, an
            // angle of exactly half a turn, and no precision is lost to a large argument.
            for (std::size_t t = 0; t < n; ++t)
                sum += static_cast<double>(x[t]) * std::polar(1.0, -2 * M_PI * double(k * t % n) / n);
            EXPECT_NEAR(re[k], sum.real(), 2e-5 * scale + 1e-6) << "n=" << n << " k=" << k;
            EXPECT_NEAR(im[k], sum.imag(), 2e-5 * scale + 1e-6) << "n=" << n << " k=" << k;
        }
    }
}

// Ties both flat layouts to the stored values. Centre padding gives 1600 / 160 + 1 = 11 frames.
TEST(AudioMelSpectrogram, MatchesReferenceValues) {
    const std::vector<float> golden = readGolden();
    const std::vector<float> audio(golden.begin(), golden.begin() + 1600);

    Mel defaults;
    const auto flat = defaults.computeFlat(audio, 0.25f);
    ASSERT_EQ(flat.melLength, 11);
    ASSERT_EQ(flat.numFrames, 11);
    ASSERT_EQ(flat.mel.size(), 128u * 11);
    for (std::size_t i = 0; i < flat.mel.size(); ++i) EXPECT_NEAR(flat.mel[i], golden[1600 + i], 2e-3) << i;

    // The second configuration changes the transform size, band count, window form, pre-emphasis
    // and floor together, so that these options are checked away from their defaults as well.
    Mel::Options options;
    options.nFFT = 400;
    options.winLength = 400;
    options.nMels = 80;
    options.preemph = 0.0f;
    options.windowPeriodic = true;
    options.logFloor = 1e-5f;
    options.logFloorMode = Mel::LogFloorMode::clamped;
    Mel variant(options);
    // Pre-padded input counts only whole transforms: (1600 - 400) / 160 + 1 = 8 after truncation.
    // The stored values for this run follow the first block, from index 3008 on.
    const auto transposed = variant.computeFlatTransposed(audio, 0.5f, Mel::PaddingMode::prePadded);
    ASSERT_EQ(transposed.melLength, 8);
    ASSERT_EQ(transposed.mel.size(), 80u * 8);
    for (std::size_t i = 0; i < transposed.mel.size(); ++i) {
        EXPECT_NEAR(transposed.mel[i], golden[1600 + 128 * 11 + i], 2e-3) << i;
    }
}

TEST(AudioMelSpectrogram, FrameCountsAndPadding) {
    // melLength counts the frames that hold audio, while numFrames also includes the padding and
    // sets the size of the output.
    struct Case {
        const char* name;
        std::size_t samples;
        Mel::PaddingMode mode;
        int padTo;
        int melLength;
        int numFrames;
    };
    // With a hop of 160 and a transform of 512, centring gives 16000 / 160 + 1 = 101 frames and
    // pre-padded input gives (16000 - 512) / 160 + 1 = 97. padTo rounds numFrames up to a
    // multiple, 101 to 104 for 8. Input too short for any frame still yields one frame of padding.
    const Case cases[] = {
        {"one second, centre", 16000, Mel::PaddingMode::center, 1, 101, 101},
        {"one second, pre-padded", 16000, Mel::PaddingMode::prePadded, 1, 97, 97},
        {"one sample, centre", 1, Mel::PaddingMode::center, 1, 1, 1},
        {"one second, padTo 8", 16000, Mel::PaddingMode::center, 8, 101, 104},
        {"shorter than a transform, pre-padded", 300, Mel::PaddingMode::prePadded, 1, 0, 1},
        {"empty", 0, Mel::PaddingMode::center, 1, 0, 1},
    };
    for (const Case& c : cases) {
        Mel::Options options;
        options.padTo = c.padTo;
        Mel mel(options);
        const std::vector<float> audio = tone(c.samples, 440);
        const auto transposed = mel.computeFlatTransposed(audio, 0.0f, c.mode);
        EXPECT_EQ(transposed.melLength, c.melLength) << c.name;
        EXPECT_EQ(transposed.numFrames, c.numFrames) << c.name;
        EXPECT_EQ(transposed.mel.size(), static_cast<std::size_t>(c.numFrames) * 128) << c.name;
        // computeFlat is called without a padding mode, so it can be set against the transposed
        // form only in the centred cases.
        if (c.mode == Mel::PaddingMode::center) {
            const auto flat = mel.computeFlat(audio, 0.0f);
            EXPECT_EQ(flat.melLength, c.melLength) << c.name;
            EXPECT_EQ(flat.numFrames, c.numFrames) << c.name;
            // Padding frames are exactly 0, not the log of the floor.
            for (int band = 0; band < 128; ++band) {
                for (int f = c.melLength; f < c.numFrames; ++f) {
                    ASSERT_EQ(flat.mel[band * c.numFrames + f], 0.0f) << c.name;
                    ASSERT_EQ(transposed.mel[f * 128 + band], 0.0f) << c.name;
                }
            }
        }
        // Also covers the pre-padded short input, whose padding the block above skips.
        if (c.melLength == 0) {
            for (float v : transposed.mel) EXPECT_EQ(v, 0.0f) << c.name;
        }
    }
}

TEST(AudioMelSpectrogram, ExpectedFrameCountPastTheAudioHoldsTheFloor) {
    Mel mel;
    // Pre-padded, one second would give 97 frames by itself; the last argument asks for 120
    // instead, and all of them count as valid rather than as zero padding.
    const auto result = mel.computeFlatTransposed(tone(16000, 440), 0.0f, Mel::PaddingMode::prePadded, 120);
    ASSERT_EQ(result.melLength, 120);
    ASSERT_EQ(result.numFrames, 120);
    // The constant is 2 to the power -24, whose natural logarithm is about -16.6355.
    const float floorLog = std::log(5.9604645e-08f);
    EXPECT_NEAR(floorLog, -16.635532f, 1e-5f);
    // Frame 100 starts at 16000 + 56, past the 16000 samples.
    for (int f = 100; f < 120; ++f) {
        for (int band = 0; band < 128; ++band) ASSERT_FLOAT_EQ(result.mel[f * 128 + band], floorLog) << f;
    }
    // Frames inside the audio carry the tone.
    EXPECT_GT(result.mel[10 * 128 + 20], -5.0f);
}

TEST(AudioMelSpectrogram, CarriedSampleContinuesPreEmphasisAcrossChunks) {
    Mel mel;
    std::vector<float> whole = tone(3200, 700);
    // Adds a repeatable ripple of 0 to about 0.28, so the signal is more than a single tone.
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] += 0.3f * static_cast<float>((i * 7919) % 13) / 13.0f;
    // The split at 1600 is exactly ten hops. At any other kind of position the frames of the two
    // signals would not line up.
    const std::vector<float> second(whole.begin() + 1600, whole.end());

    // Pre-padded: frame 10 of the whole signal sees exactly the samples of
    // frame 0 of the second half when the half carries its predecessor.
    const auto all = mel.computeFlatTransposed(whole, 0.0f, Mel::PaddingMode::prePadded);
    const auto carried = mel.computeFlatTransposed(second, whole[1599], Mel::PaddingMode::prePadded);
    // The second half has 7 frames, which are compared with frames 10 to 16 of the 17 in the
    // whole. Equality is exact because both runs see the same samples.
    for (int f = 0; f < carried.melLength; ++f) {
        for (int band = 0; band < 128; ++band) {
            ASSERT_EQ(carried.mel[f * 128 + band], all.mel[(f + 10) * 128 + band]) << f << "/" << band;
        }
    }

    // Centre padding: the carried sample changes the first pre-emphasised
    // sample only, which frames 0 and 1 see and later frames do not.
    const auto withPrevious = mel.computeFlat(second, whole[1599]);
    const auto withZero = mel.computeFlat(second, 0.0f);
    const int frames = withZero.numFrames;
    // Frame f is centred on sample 160f and its window reaches 200 samples either way. Sample 0 is
    // therefore inside frames 0 and 1 but outside frame 2, which starts at 120.
    for (int f = 0; f < frames; ++f) {
        bool differs = false;
        for (int band = 0; band < 128; ++band)
            differs |= withPrevious.mel[band * frames + f] != withZero.mel[band * frames + f];
        EXPECT_EQ(differs, f < 2) << "frame " << f;
    }
}

TEST(AudioMelSpectrogram, WindowsAndMelScale) {
    const std::vector<float> periodic = Mel::createHannWindow(4, true);
    const std::vector<float> symmetric = Mel::createHannWindow(4, false);
    // The periodic form divides the cosine's cycle by the length and the symmetric one by the
    // length minus 1. At index 1 that gives 0.5 - 0.5 cos(2π/4) = 0.5 against 0.5 - 0.5 cos(2π/3)
    // = 0.75.
    const float expectedPeriodic[] = {0.0f, 0.5f, 1.0f, 0.5f};
    const float expectedSymmetric[] = {0.0f, 0.75f, 0.75f, 0.0f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(periodic[i], expectedPeriodic[i], 1e-6f);
        EXPECT_NEAR(symmetric[i], expectedSymmetric[i], 1e-6f);
    }
    EXPECT_TRUE(Mel::createHannWindow(0, true).empty());

    // The scale is linear up to 1000 Hz, at 200/3 Hz per mel, so 500 Hz is 7.5. Above that it is
    // logarithmic: 8000 Hz is 15 + ln(8) / 0.06875, about 45.25.
    EXPECT_FLOAT_EQ(Mel::hzToMel(1000.0f), 15.000001f);
    EXPECT_FLOAT_EQ(Mel::hzToMel(8000.0f), 45.245644f);
    EXPECT_FLOAT_EQ(Mel::hzToMel(500.0f), 7.5f);
    EXPECT_NEAR(Mel::melToHz(Mel::hzToMel(8000.0f)), 8000.0f, 0.01f);
    // The log-region step is the single-precision value of 0.068751775; a
    // step one unit in the last place off moves both conversions.
    const float step = 0.068751775f;
    // Exact equality depends on the order of the single-precision operations as well as on the
    // constants, so rearranging the formula can fail this check.
    EXPECT_EQ(Mel::hzToMel(8000.0f), 15.000001f + std::log(8000.0f / 1000.0f) / step);
    EXPECT_EQ(Mel::melToHz(40.0f), 1000.0f * std::exp((40.0f - 15.000001f) * step));

    Mel mel;
    const auto& bank = mel.getFilterbank();
    // 128 bands over 512 / 2 + 1 = 257 bins, spaced 16000 / 512 = 31.25 Hz apart, which puts bin
    // 256 at 8000 Hz.
    ASSERT_EQ(bank.size(), 128u);
    ASSERT_EQ(bank[0].size(), 257u);
    EXPECT_EQ(mel.fMax(), 8000.0f);
    // The last band rises towards 8000 Hz and reaches zero exactly there.
    EXPECT_GT(bank[127][255], 0.0f);
    EXPECT_LT(bank[127][256], 1e-6f);
    // Slaney normalisation: each band's area is about 2 / width × width / 2 = 1 over its width in Hz.
    double area = 0;
    for (int k = 0; k < 257; ++k) area += bank[60][k] * 31.25;
    // The tolerance is wide because a narrow triangle is sampled at only a few bins.
    EXPECT_NEAR(area, 1.0, 0.05);
}

TEST(AudioMelSpectrogram, FloorModes) {
    Mel::Options options;
    options.logFloor = 1e-3f;
    options.logFloorMode = Mel::LogFloorMode::clamped;
    Mel clamped(options);
    options.logFloorMode = Mel::LogFloorMode::additive;
    Mel additive(options);

    const std::vector<float> silence(4000, 0.0f);
    // Silence has no energy in any band, so clamping leaves the floor itself everywhere.
    for (float v : clamped.computeFlat(silence).mel) ASSERT_FLOAT_EQ(v, std::log(1e-3f));

    const std::vector<float> loud = tone(4000, 1000, 0.8);
    const auto c = clamped.computeFlat(loud);
    const auto a = additive.computeFlat(loud);
    int above = 0;
    for (std::size_t i = 0; i < c.mel.size(); ++i) {
        const float x = std::exp(c.mel[i]);
        // Above 1 the clamped value is the plain logarithm, so its exponential recovers x. For x =
        // 2 the additive result is log(2.001), about 0.0005 higher, which the 1e-5 tolerance can
        // tell apart. Below 1 only the lower bound is checked.
        if (x > 1.0f) {
            // additive = log(x + floor), clamped = log(x)
            EXPECT_NEAR(a.mel[i], std::log(x + 1e-3f), 1e-5f);
            ++above;
        } else {
            EXPECT_GE(c.mel[i], std::log(1e-3f) - 1e-6f);
        }
    }
    // Without this the test could pass with no band ever having reached the additive comparison.
    EXPECT_GT(above, 0);
}

TEST(AudioMelSpectrogram, NestedOutputMatchesItsOwnFraming) {
    Mel mel;
    const std::vector<float> audio = tone(1200, 440);
    const auto result = mel.compute(audio);
    ASSERT_EQ(result.melLength, (1200 - 400) / 160 + 1);
    ASSERT_EQ(result.mel.size(), 1u);
    ASSERT_EQ(result.mel[0].size(), 128u);
    ASSERT_EQ(result.mel[0][0].size(), 6u);
    // The 440 Hz tone peaks in the band around 440 Hz (bands are ~66.7 Hz wide there).
    int best = 0;
    // Frame 2 covers samples 320 to 719, well inside the tone.
    for (int b = 0; b < 128; ++b)
        if (result.mel[0][b][2] > result.mel[0][best][2]) best = b;
    // Band b is centred at step b + 1 of the 129 equal mel steps up to 8000 Hz. If best is 18,
    // that is 19 × 45.2456 / 129 = 6.66 mel, or about 444 Hz.
    EXPECT_NEAR(Mel::melToHz(Mel::hzToMel(0) + (Mel::hzToMel(8000) * (best + 1)) / 129.0f), 440.0f, 70.0f);
    // Each frame is the windowed audio from frame × hop on: the same bands as
    // the flat front end (checked against reference values) gives the same
    // samples placed in the middle of its transform, as pre-padded input
    // shifted by that offset and without pre-emphasis.
    Mel::Options plain;
    plain.preemph = 0.0f;
    Mel flat(plain);
    // Adds 56 zeros in front and 56 behind, making 1312 samples and (1312 - 512) / 160 + 1 = 6
    // frames. Without those at the end there would be only 5.
    std::vector<float> shifted((512 - 400) / 2, 0.0f);
    shifted.insert(shifted.end(), audio.begin(), audio.end());
    shifted.resize(shifted.size() + (512 - 400) / 2, 0.0f);  // its frames count whole transforms
    const auto reference = flat.computeFlatTransposed(shifted, 0.0f, Mel::PaddingMode::prePadded);
    ASSERT_EQ(reference.melLength, result.melLength);
    for (int i = 0; i < result.melLength; ++i) {
        for (int b = 0; b < 128; ++b) {
            EXPECT_NEAR(result.mel[0][b][i], reference.mel[static_cast<std::size_t>(i) * 128 + b], 1e-3)
                << "frame " << i << " band " << b;
        }
    }
    // Frame counts truncate toward zero: 399 samples still make one frame.
    EXPECT_EQ(mel.compute(std::vector<float>(399, 0.1f)).melLength, 1);
    // Here (200 - 400) / 160 truncates to -1, which leaves no frames and an empty result.
    EXPECT_TRUE(mel.compute(std::vector<float>(200, 0.1f)).mel.empty());
}

}  // namespace
}  // namespace ossavin
