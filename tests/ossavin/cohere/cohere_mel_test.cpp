// The Cohere front end: configuration checks, the window and filter bank,
// log-mel values against a direct DFT, frame counts and normalisation, and
// the language table.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "ossavin/asr/cohere/cohere_asr_config.h"
#include "ossavin/asr/cohere/cohere_mel_spectrogram.h"

namespace ossavin {
namespace {

using Config = CohereMelSpectrogram::Config;

TEST(CohereMelConfiguration, ConfigurationsThatCannotFrameAudioAreRejectedWhenBuilt) {
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so each row can spoil
        // one field of the standard configuration.
        void (*change)(Config&);
        const char* field;
    };
    const Case cases[] = {
        {"hop of 0", [](Config& c) { c.hopLength = 0; }, "hopLength"},
        {"negative hop", [](Config& c) { c.hopLength = -160; }, "hopLength"},
        {"one-sample window", [](Config& c) { c.winLength = 1; }, "winLength"},
        {"no window", [](Config& c) { c.winLength = 0; }, "winLength"},
        {"huge window", [](Config& c) { c.winLength = 1 << 20; }, "winLength"},
        {"no bands", [](Config& c) { c.nMels = 0; }, "nMels"},
        {"empty range", [](Config& c) { c.fMax = c.fMin; }, "fMax"},
        {"NaN pre-emphasis", [](Config& c) { c.preemph = std::nanf(""); }, "preemph"},
        {"no sample rate", [](Config& c) { c.sampleRate = 0; }, "sampleRate"},
    };
    for (const auto& c : cases) {
        Config config = Config::standard();
        c.change(config);
        try {
            // The constructor has to throw, before any audio is seen, and its message must name
            // the field at fault.
            CohereMelSpectrogram mel(config);
            ADD_FAILURE() << c.name;
        } catch (const CohereMelConfigurationError& error) {
            EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << c.name << ": " << error.what();
        }
    }
    // The counter-check: without it, a constructor that rejects all configurations would pass the
    // loop above.
    EXPECT_NO_THROW(CohereMelSpectrogram(Config::standard()));
}

TEST(CohereMelFrontEnd, StandardWindowAndFilterBankHaveTheFamilysShape) {
    const CohereMelSpectrogram mel(Config::standard());
    ASSERT_EQ(mel.nFFT(), 512);
    const auto& window = mel.paddedWindow();
    ASSERT_EQ(window.size(), 512u);
    // A window of 400 points centred in 512 leaves 56 zeros on each side. Its own first and last
    // points, at 56 and 455, are zero too, which makes 57 zeros at either end.
    for (int i = 0; i < 57; ++i) EXPECT_EQ(window[static_cast<std::size_t>(i)], 0.0f) << i;
    for (int i = 455; i < 512; ++i) EXPECT_EQ(window[static_cast<std::size_t>(i)], 0.0f) << i;
    EXPECT_GT(window[57], 0.0f);
    // The 400 points have their centre between the two middle ones, so this point is very close to
    // 1 but not exactly 1.
    EXPECT_NEAR(window[56 + 200], 1.0f, 1e-4);  // the middle of 400 points
    const auto& filter = mel.melFilter();
    ASSERT_EQ(filter.size(), 128u);
    for (const auto& row : filter) ASSERT_EQ(row.size(), 257u);
    // Area normalisation: wide upper bands integrate to about 1 over Hz.
    for (std::size_t band : {80u, 100u, 127u}) {
        double area = 0;
        // Neighbouring bins are 16000 / 512 = 31.25 Hz apart, so this sum approximates the area
        // under the filter over frequency.
        for (float w : filter[band]) area += w * (16000.0 / 512.0);
        EXPECT_NEAR(area, 1.0, 0.03) << band;
    }
    // A window that is already a power of two long must keep that FFT size instead of moving up to
    // the next one.
    EXPECT_EQ(CohereMelSpectrogram(Config{16000, 512, 160, 128, 0, 8000, 0.97f, 2, 5.9604645e-08f, 1e-5f}).nFFT(), 512);
}

// Log-mel of frame 0 computed directly: pre-emphasis, 256 zeros before, the
// padded window, a plain DFT, the filter bank and the log.
std::vector<double> directFirstFrame(const CohereMelSpectrogram& mel, const std::vector<float>& audio) {
    const auto& c = mel.config();
    const int n = mel.nFFT();
    std::vector<double> signal(static_cast<std::size_t>(n), 0.0);
    // Audio starts at the middle of the frame, index 256, so at most the first 256 samples take
    // part. The first sample has no predecessor and passes through pre-emphasis unchanged.
    for (int i = n / 2; i < n && static_cast<std::size_t>(i - n / 2) < audio.size(); ++i) {
        const std::size_t j = static_cast<std::size_t>(i - n / 2);
        signal[static_cast<std::size_t>(i)] = audio[j] - (j > 0 ? c.preemph * audio[j - 1] : 0.0);
    }
    std::vector<double> power(static_cast<std::size_t>(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0;
        for (int t = 0; t < n; ++t)
            sum += signal[static_cast<std::size_t>(t)] * mel.paddedWindow()[static_cast<std::size_t>(t)] *
                   std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
        // std::norm is the squared magnitude, so this is already power and needs no further
        // squaring.
        power[static_cast<std::size_t>(k)] = std::norm(sum);
    }
    std::vector<double> out;
    for (const auto& row : mel.melFilter()) {
        double m = 0;
        for (std::size_t k = 0; k < row.size(); ++k) m += row[k] * power[k];
        // The guard is added before the logarithm, so a band without energy gives a finite value
        // instead of minus infinity.
        out.push_back(std::log(c.logZeroGuard + m));
    }
    return out;
}

TEST(CohereMelFrontEnd, OneValidFrameKeepsItsRawLogMelValues) {
    const CohereMelSpectrogram mel(Config::standard());
    // 200 samples hold one whole hop of 160, so there is one valid frame and a second one after
    // it. A single frame has no spread to divide by, which is why its values are expected without
    // normalisation.
    std::vector<float> tone(200);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * i / 16000.0f);
    const auto out = mel.compute(tone);
    ASSERT_EQ(out.validFrames, 1);
    ASSERT_EQ(out.mel.size(), 128u);
    ASSERT_EQ(out.mel[0].size(), 2u);
    const auto expected = directFirstFrame(mel, tone);
    for (std::size_t m = 0; m < 128; ++m) {
        // The tolerance grows with the expected value and does not fall below 0.001, so values
        // near zero are not held to an impossible precision.
        EXPECT_NEAR(out.mel[m][0], expected[m], 1e-3 * std::max(1.0, std::fabs(expected[m]))) << m;
        EXPECT_EQ(out.mel[m][1], 0.0f) << m;
    }
}

TEST(CohereMelFrontEnd, FrameCountsAndValidFramesFollowTheHop) {
    const CohereMelSpectrogram mel(Config::standard());
    struct Case {
        std::size_t samples;
        std::size_t frames;
        int valid;
    };
    // The frame count is samples / 160 + 1 and the valid count is samples / 160, both rounded
    // down. 319 samples therefore give 2 and 1, and 35 s give 3501 and 3500, one frame more than
    // the fixed length holds.
    for (const Case& c : {Case{0, 1, 0}, Case{159, 1, 0}, Case{160, 2, 1}, Case{319, 2, 1}, Case{560000, 3501, 3500}}) {
        const auto out = mel.compute(std::vector<float>(c.samples, 0.25f));
        EXPECT_EQ(out.mel[0].size(), c.frames) << c.samples;
        EXPECT_EQ(out.validFrames, c.valid) << c.samples;
        EXPECT_EQ(mel.validFrameCount(static_cast<std::int64_t>(c.samples)), c.valid);
        if (c.valid == 0)
            for (const auto& band : out.mel)
                for (float v : band) EXPECT_EQ(v, 0.0f);
        // The width is 3500 for short and long input alike; the returned length tells how many of
        // those frames are real.
        auto [fixed, length] = CohereMelSpectrogram::padOrTruncate(out.mel, out.validFrames, 3500);
        EXPECT_EQ(fixed[127].size(), 3500u);
        EXPECT_EQ(length, std::min(3500, c.valid));
    }
    EXPECT_EQ(mel.validFrameCount(-5), 0);
    // With no bands at all the length falls to 0, although 10 valid frames were claimed.
    auto [none, noLength] = CohereMelSpectrogram::padOrTruncate({}, 10, 3500);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(noLength, 0);
}

TEST(CohereMelFrontEnd, ValidFramesAreNormalisedPerBandAndTheRestIsZero) {
    const CohereMelSpectrogram mel(Config::standard());
    // The fixed seed gives the same noise on each run of a build, so the tolerances below do not
    // depend on chance.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> audio(32000);
    for (auto& s : audio) s = noise(random);
    const auto out = mel.compute(audio);
    ASSERT_EQ(out.validFrames, 200);
    for (const auto& band : out.mel) {
        double mean = 0, squares = 0;
        for (int t = 0; t < 200; ++t) mean += band[static_cast<std::size_t>(t)];
        mean /= 200;
        for (int t = 0; t < 200; ++t) squares += std::pow(band[static_cast<std::size_t>(t)] - mean, 2);
        EXPECT_NEAR(mean, 0.0, 1e-4);
        // Divides by 199, one less than the 200 frames, because the normalisation uses the sample
        // deviation; dividing by 200 would give a value slightly below 1.
        EXPECT_NEAR(std::sqrt(squares / 199), 1.0, 1e-3);
        // Frame 200 is the one past the valid frames, so it stays zero and must not enter the mean
        // or the deviation.
        EXPECT_EQ(band[200], 0.0f);
    }
    // A band whose values are all equal normalises to 0.
    const auto silent = mel.compute(std::vector<float>(3200, 0.0f));
    for (const auto& band : silent.mel)
        for (float v : band) EXPECT_EQ(v, 0.0f);
}

// Looking up a language is case-sensitive, and the code of each listed language must lead back to
// that language. In the prompts the language token stands twice in a row, at indices 4 and 5, 110
// for Korean and 169 for Spanish, while the other eight entries are the same.
TEST(CohereLanguages, CodesNamesTagsAndPrompts) {
    namespace A = CohereAsrConfig;
    EXPECT_FALSE(A::languageFromRawValue("EN"));
    EXPECT_EQ(A::languageFromRawValue("zh"), A::Language::chinese);
    for (const auto language : A::allLanguages) EXPECT_EQ(A::languageFromRawValue(A::rawValue(language)), language);
    EXPECT_EQ(A::englishName(A::Language::portuguese), "Portuguese");
    EXPECT_EQ(A::promptSequence(A::Language::korean),
              (std::array<std::int32_t, 10>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
    EXPECT_EQ(A::promptSequence(A::Language::spanish),
              (std::array<std::int32_t, 10>{13764, 7, 4, 16, 169, 169, 5, 9, 11, 13}));
}

}  // namespace
}  // namespace ossavin
