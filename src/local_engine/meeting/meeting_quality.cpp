/*
 * Reduces a recording to one loudness value per frame, holding a single frame of samples in memory
 * at a time.
 */
#include "local_engine/meeting/meeting_quality.h"

#include <algorithm>
#include <cmath>

namespace vantoril::local {

std::vector<float> frameEnergies(const ossavin::AudioSampleSource& source, std::int64_t frameSamples) {
    std::vector<float> energies;
    const std::int64_t total = source.sampleCount();
    std::vector<float> frame(static_cast<std::size_t>(frameSamples));
    // frameSamples must be positive, or offset would not advance. 250 samples in frames of 100
    // give counts of 100, 100 and 50; count is at least 1.
    for (std::int64_t offset = 0; offset < total; offset += frameSamples) {
        const std::int64_t count = std::min(frameSamples, total - offset);
        source.copySamples(frame.data(), offset, count);
        double sum = 0;
        for (std::int64_t i = 0; i < count; ++i) sum += static_cast<double>(frame[i]) * frame[i];
        energies.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(count))));
    }
    return energies;
}

}  // namespace vantoril::local
