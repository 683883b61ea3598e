/*
 * Gathers running totals from blocks of samples and turns them into a summary on request. append
 * may be called repeatedly, and summary reads the totals without resetting them. The usability
 * rule is a free function to which the summary's member forwards.
 */
#include "capture/analysis/audio_signal_accumulator.h"

#include <cmath>

namespace vantoril::capture {

bool hasUsableSignal(std::int64_t nonFiniteSampleCount, double duration, float peak, float rms) noexcept {
    // A NaN in duration, peak or rms fails its comparison and so counts as unusable.
    return nonFiniteSampleCount == 0 && duration > 0 && peak >= kUsablePeak && rms >= kUsableRms;
}

bool AudioSignalSummary::hasUsableSignal() const noexcept {
    return capture::hasUsableSignal(nonFiniteSampleCount, duration, peak, rms);
}

AudioSignalSummary AudioSignalSummary::decode(const base::json::ObjectReader& r) {
    // The values are positional and must follow the field order of AudioSignalSummary.
    return {r.required<double>("duration"), r.required<float>("rms"), r.required<float>("peak"),
            r.required<std::int64_t>("nonFiniteSampleCount")};
}

void AudioSignalSummary::encode(base::json::ObjectWriter& w) const {
    w.encode("duration", duration);
    w.encode("rms", rms);
    w.encode("peak", peak);
    w.encode("nonFiniteSampleCount", nonFiniteSampleCount);
}

void AudioSignalAccumulator::append(std::span<const float> samples) noexcept {
    sampleCount += static_cast<std::int64_t>(samples.size());
    for (float s : samples) {
        const float magnitude = std::fabs(s);
        if (!std::isfinite(magnitude)) {
            ++nonFiniteSampleCount;
            continue;
        }
        ++finiteSampleCount;
        // Widened before squaring, since the square of 1e20 overflows a float but fits a double.
        const double wide = static_cast<double>(s);
        sumSquares += wide * wide;
        if (!(peak > magnitude)) peak = magnitude;
    }
}

AudioSignalSummary AudioSignalAccumulator::summary(double sampleRate) const noexcept {
    AudioSignalSummary result;
    // Samples 0.5, -1 and NaN at rate 3 give a duration of 1 s from all three, but an rms of
    // sqrt(1.25 / 2), about 0.79, from the two finite ones.
    result.duration = sampleRate > 0 ? static_cast<double>(sampleCount) / sampleRate : 0;
    result.rms = finiteSampleCount >= 1
                     ? static_cast<float>(std::sqrt(sumSquares / static_cast<double>(finiteSampleCount)))
                     : 0.0f;
    result.peak = peak;
    result.nonFiniteSampleCount = nonFiniteSampleCount;
    return result;
}

}  // namespace vantoril::capture
