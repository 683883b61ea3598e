// The synthesis post-filters against their analytic responses (gain of a
// steady sine at DC, at the corner and at the Nyquist frequency), their
// edge cases, and settings at which a filter would blow up.

#include "ossavin/tts/shared/audio_post_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace ossavin {
namespace {

namespace post = AudioPostProcessor;
using Filter = std::function<void(std::span<float>)>;

constexpr double kPi = std::numbers::pi;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The filter's gain for a cosine of `hz`: the output's component at that
// frequency over the input's, over the second half of one second of signal
// (the first half lets the filter settle).
double measuredGain(const Filter& filter, double sampleRate, double hz) {
    const auto n = static_cast<std::size_t>(sampleRate);
    const double omega = 2.0 * kPi * hz / sampleRate;
    std::vector<float> signal(n);
    for (std::size_t i = 0; i < n; ++i) signal[i] = static_cast<float>(std::cos(omega * static_cast<double>(i)));
    const auto input = signal;
    filter(signal);
    std::complex<double> in, out;
    for (std::size_t i = n / 2; i < n; ++i) {
        const auto turn = std::polar(1.0, -omega * static_cast<double>(i));
        in += static_cast<double>(input[i]) * turn;
        out += static_cast<double>(signal[i]) * turn;
    }
    return std::abs(out) / std::abs(in);
}

// alpha of the one-pole filters, from the corner and the sample rate.
double highPassAlpha(double rate, double corner) {
    const double rc = 1.0 / (2.0 * kPi * corner);
    return rc / (rc + 1.0 / rate);
}
double lowPassAlpha(double rate, double corner) {
    const double rc = 1.0 / (2.0 * kPi * corner);
    return (1.0 / rate) / (1.0 / rate + rc);
}

TEST(AudioPostProcessorTest, GainsMatchTheFiltersAnalyticResponses) {
    const Filter rumble = [](std::span<float> s) { post::removeRumble(s, 24000, 80); };
    const Filter smooth = [](std::span<float> s) { post::smoothHighFrequencies(s, 48000, 100); };
    const Filter shelf = [](std::span<float> s) { post::deEss(s, 24000, 6000, -6); };
    const double hpAlpha = highPassAlpha(24000, 80);
    const double lpAlpha = lowPassAlpha(48000, 100);
    struct Case {
        const char* name;
        const Filter& filter;
        double rate;
        double hz;
        double gain;
        double tolerance;
    };
    const Case cases[] = {
        {"high-pass at DC", rumble, 24000, 0, 0.0, 1e-6},
        {"high-pass at the corner", rumble, 24000, 80, std::sqrt(0.5), 0.005},
        // H(-1) of alpha (1 - z^-1) / (1 - alpha z^-1).
        {"high-pass at Nyquist", rumble, 24000, 12000, 2 * hpAlpha / (1 + hpAlpha), 1e-4},
        {"low-pass at DC", smooth, 48000, 0, 1.0, 1e-4},
        {"low-pass at the corner", smooth, 48000, 100, std::sqrt(0.5), 0.005},
        // H(-1) of alpha / (1 - (1 - alpha) z^-1).
        {"low-pass at Nyquist", smooth, 48000, 24000, lpAlpha / (2 - lpAlpha), 1e-4},
        {"shelf at DC", shelf, 24000, 0, 1.0, 1e-3},
        // The shelf gain A^2 above the corner, half of it (in dB) at the corner.
        {"shelf at Nyquist", shelf, 24000, 12000, std::pow(10.0, -6.0 / 20), 1e-3},
        {"shelf at the corner", shelf, 24000, 6000, std::pow(10.0, -3.0 / 20), 0.01},
    };
    for (const auto& c : cases) EXPECT_NEAR(measuredGain(c.filter, c.rate, c.hz), c.gain, c.tolerance) << c.name;
}

TEST(AudioPostProcessorTest, ShortBuffersFirstSamplesAndConstants) {
    for (std::size_t size : {0u, 1u}) {
        std::vector<float> s(size, 0.5f);
        post::applyTtsPostProcessing(s, 24000, -3, true);
        post::deEss(s, 24000, 6000, -3);
        EXPECT_EQ(s, std::vector<float>(size, 0.5f));
    }
    std::vector<float> two = {0.5f, -0.5f};
    post::deEss(two, 24000, 6000, -3);
    EXPECT_EQ(two, (std::vector<float>{0.5f, -0.5f}));  // the shelf needs three samples
    auto high = two, low = two;
    post::removeRumble(high, 24000, 80);
    post::smoothHighFrequencies(low, 24000, 1000);
    EXPECT_EQ(high[0], 0.5f);
    EXPECT_EQ(low[0], 0.5f);
    EXPECT_NE(high[1], -0.5f);
    EXPECT_NE(low[1], -0.5f);

    std::vector<float> dc(100, 0.25f);
    post::removeRumble(dc, 24000, 80);
    EXPECT_EQ(dc[0], 0.25f);
    for (std::size_t i = 1; i < dc.size(); ++i) EXPECT_EQ(dc[i], 0.0f) << i;
}

TEST(AudioPostProcessorTest, TheShelfCoefficientsAndTheCombinedStages) {
    // The impulse response starts with b0, b1 - a1 b0, ...: b0 at 24 kHz, -3 dB.
    std::vector<float> impulse = {1, 0, 0, 0};
    post::deEss(impulse, 24000, 6000, -3);
    EXPECT_NEAR(impulse[0], 0.8413951f, 1e-6);

    std::vector<float> zeroGain = {0.3f, -0.2f, 0.9f, 0.1f};
    auto expected = zeroGain;
    post::deEss(zeroGain, 24000, 6000, 0);
    for (std::size_t i = 0; i < zeroGain.size(); ++i) EXPECT_NEAR(zeroGain[i], expected[i], 1e-6);

    std::vector<float> noise = {0.3f, -0.2f, 0.9f, 0.1f, -0.7f, 0.4f};
    auto rumbleOnly = noise;
    post::removeRumble(rumbleOnly, 24000, 80);
    auto combined = noise;
    post::applyTtsPostProcessing(combined, 24000, 0, false);
    EXPECT_EQ(combined, rumbleOnly);
    post::applyTtsPostProcessing(noise, 24000, -3, true);
    EXPECT_NE(noise, rumbleOnly);
}

TEST(AudioPostProcessorTest, UnstableSettingsLeaveTheBufferUnchanged) {
    struct Case {
        const char* name;
        Filter filter;
    };
    const std::vector<Case> cases = {
        {"high-pass corner 0", [](std::span<float> s) { post::removeRumble(s, 24000, 0); }},
        {"high-pass corner below 0", [](std::span<float> s) { post::removeRumble(s, 24000, -80); }},
        {"high-pass rate 0", [](std::span<float> s) { post::removeRumble(s, 0, 80); }},
        {"high-pass rate NaN", [](std::span<float> s) { post::removeRumble(s, kNaN, 80); }},
        {"high-pass corner too small to invert", [](std::span<float> s) { post::removeRumble(s, 24000, 1e-40f); }},
        {"low-pass corner 0", [](std::span<float> s) { post::smoothHighFrequencies(s, 24000, 0); }},
        {"low-pass rate below 0", [](std::span<float> s) { post::smoothHighFrequencies(s, -24000, 1000); }},
        {"low-pass corner infinite", [](std::span<float> s) { post::smoothHighFrequencies(s, 24000, kInf); }},
        {"shelf corner above Nyquist", [](std::span<float> s) { post::deEss(s, 8000, 6000, -3); }},
        {"shelf corner at Nyquist", [](std::span<float> s) { post::deEss(s, 12000, 6000, -3); }},
        {"shelf corner 0", [](std::span<float> s) { post::deEss(s, 24000, 0, -3); }},
        {"shelf rate 0", [](std::span<float> s) { post::deEss(s, 0, 6000, -3); }},
        {"shelf rate and corner below 0", [](std::span<float> s) { post::deEss(s, -24000, -6000, -3); }},
        {"combined rate 0", [](std::span<float> s) { post::applyTtsPostProcessing(s, 0, -3, true); }},
        {"shelf gain NaN", [](std::span<float> s) { post::deEss(s, 24000, 6000, kNaN); }},
        {"shelf gain beyond single precision", [](std::span<float> s) { post::deEss(s, 24000, 6000, 1000); }},
        {"shelf gain -inf", [](std::span<float> s) { post::deEss(s, 24000, 6000, -kInf); }},
    };
    std::vector<float> signal(2000);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
    for (const auto& c : cases) {
        auto s = signal;
        c.filter(s);
        EXPECT_EQ(s, signal) << c.name;
    }
    // At 8 kHz the 6 kHz de-essing stage is skipped; the rest still runs.
    auto combined = signal;
    post::applyTtsPostProcessing(combined, 8000, -3, false);
    auto rumbleOnly = signal;
    post::removeRumble(rumbleOnly, 8000, 80);
    EXPECT_EQ(combined, rumbleOnly);
}

}  // namespace
}  // namespace ossavin
