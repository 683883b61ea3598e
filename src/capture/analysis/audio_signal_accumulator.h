#pragma once
// Running signal statistics over samples as they stream past, and the summary
// that tells whether a capture held usable audio.

#include <cstdint>
#include <span>

#include "base/json/json.h"

namespace vantoril::capture {

struct AudioSignalSummary {
    double duration = 0;  // seconds covered by all samples seen
    float rms = 0;        // root mean square of the finite samples
    float peak = 0;       // largest finite magnitude
    std::int64_t nonFiniteSampleCount = 0;

    bool operator==(const AudioSignalSummary&) const = default;

    // No non-finite sample, some duration, peak >= 0.002 and rms >= 0.0005.
    bool hasUsableSignal() const noexcept;

    // JSON: exactly the four fields, all required.
    static AudioSignalSummary decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

struct AudioSignalAccumulator {
    std::int64_t sampleCount = 0;
    std::int64_t finiteSampleCount = 0;
    double sumSquares = 0;
    float peak = 0;
    std::int64_t nonFiniteSampleCount = 0;

    void append(std::span<const float> samples) noexcept;
    AudioSignalSummary summary(double sampleRate) const noexcept;
};

// The shared usability rule: thresholds in 32-bit float.
inline constexpr float kUsablePeak = 0.002f;
inline constexpr float kUsableRms = 0.0005f;
bool hasUsableSignal(std::int64_t nonFiniteSampleCount, double duration, float peak, float rms) noexcept;

}  // namespace vantoril::capture
