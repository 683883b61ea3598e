#include "ossavin/tts/shared/audio_post_processor.h"

#include <cmath>
#include <optional>

namespace ossavin::AudioPostProcessor {

namespace {

constexpr float kTwoPi = 6.2831855f;

bool positiveFinite(float value) { return std::isfinite(value) && value > 0.0f; }

// RC and dt of a one-pole filter, or nothing unless both are positive and
// finite: a rate or corner that is zero, negative, infinite or NaN, or so
// small that its reciprocal overflows, would make the coefficient
// meaningless.
struct OnePole {
    float rc;
    float dt;
};
std::optional<OnePole> onePole(float sampleRate, float cutoffHz) {
    const OnePole pole{1.0f / (kTwoPi * cutoffHz), 1.0f / sampleRate};
    if (!positiveFinite(pole.rc) || !positiveFinite(pole.dt)) return std::nullopt;
    return pole;
}

struct Biquad {
    float b0, b1, b2, a1, a2;
};

// The normalised high-shelf coefficients for a digital corner frequency
// omega in (0, pi), where the shelf is stable for every finite gain; nothing
// when a gain too large for single precision makes them non-finite.
std::optional<Biquad> highShelf(float omega, float gainDb) {
    const float a = std::pow(10.0f, gainDb / 40.0f);
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float beta = 2.0f * std::sqrt(a) * (s / 1.414f);
    const float a0 = (a + 1.0f) - (a - 1.0f) * c + beta;
    const Biquad q{a * ((a + 1.0f) + (a - 1.0f) * c + beta) / a0, -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c) / a0,
                   a * ((a + 1.0f) + (a - 1.0f) * c - beta) / a0, 2.0f * ((a - 1.0f) - (a + 1.0f) * c) / a0,
                   ((a + 1.0f) - (a - 1.0f) * c - beta) / a0};
    for (float v : {q.b0, q.b1, q.b2, q.a1, q.a2})
        if (!std::isfinite(v)) return std::nullopt;
    return q;
}

// The shelf at omega, a digital frequency in (0, pi); anything else (a
// corner at or above half the rate lands here), or a gain that is not
// finite, leaves the samples as they are.
void shelf(std::span<float> samples, float omega, float gainDb) {
    if (samples.size() < 3) return;
    if (!std::isfinite(gainDb) || !(omega > 0.0f && omega < 3.14159265f)) return;
    const auto q = highShelf(omega, gainDb);
    if (!q) return;
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (float& x : samples) {
        const float in = x;
        const float y = q->b0 * in + s1;
        s1 = s2 + q->b1 * in - q->a1 * y;
        s2 = q->b2 * in - q->a2 * y;
        x = y;
    }
}

}  // namespace

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const auto pole = onePole(sampleRate, cutoffHz);
    if (!pole) return;
    const float alpha = pole->rc / (pole->rc + pole->dt);
    float previousInput = samples[0];
    float previousOutput = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = alpha * (previousOutput + x - previousInput);
        samples[i] = y;
        previousInput = x;
        previousOutput = y;
    }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const auto pole = onePole(sampleRate, cutoffHz);
    if (!pole) return;
    const float alpha = pole->dt / (pole->dt + pole->rc);
    float value = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        value = (1.0f - alpha) * value + alpha * samples[i];
        samples[i] = value;
    }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
    // A negative rate and corner together would give a usable omega.
    if (!positiveFinite(sampleRate) || !positiveFinite(cutoffHz)) return;
    shelf(samples, kTwoPi * cutoffHz / sampleRate, reductionDb);
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    if (deEssAmount < 0.0f) shelf(samples, 37699.11f / sampleRate, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

}  // namespace ossavin::AudioPostProcessor
