#pragma once
// Frequency checks for recorded or rendered cues: the Goertzel filter's
// power at one frequency, and the strongest frequency in a range.

#include <cmath>
#include <numbers>
#include <span>

namespace vantoril::app::testing_cues {

inline double goertzelPower(std::span<const float> samples, double frequency, double sampleRate) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
    double previous = 0, beforePrevious = 0;
    for (float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

inline double strongestFrequency(std::span<const float> samples, double sampleRate, double from, double to,
                                 double step = 1.0) {
    double best = from, bestPower = -1;
    for (double f = from; f <= to; f += step) {
        const double power = goertzelPower(samples, f, sampleRate);
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

}  // namespace vantoril::app::testing_cues
