#include "local_engine/meeting/meeting_quality.h"

#include <algorithm>
#include <cmath>

namespace vantoril::local {

std::vector<MeetingQualityUnit> MeetingQualityPassPolicy::plan(double audioDuration, const std::vector<float>& energy,
                                                               double energyFrameDuration) {
    std::vector<MeetingQualityUnit> units;
    if (!(audioDuration > 0)) return units;
    auto add = [&](double start, double end) {
        units.push_back({static_cast<int>(units.size()), start, end, std::max(0.0, start - kDecodeContextSeconds),
                         std::min(audioDuration, end + kDecodeContextSeconds)});
    };
    double start = 0;
    while (audioDuration - start > kLongestUnitSeconds) {
        double cut = start + kTargetUnitSeconds;
        if (energyFrameDuration > 0) {
            const auto first =
                static_cast<std::size_t>(std::ceil((start + kShortestUnitSeconds) / energyFrameDuration));
            const auto last = static_cast<std::size_t>(std::floor((start + kLongestUnitSeconds) / energyFrameDuration));
            float quietest = 0;
            bool found = false;
            for (std::size_t frame = first; frame <= last && frame < energy.size(); ++frame) {
                const double time = static_cast<double>(frame) * energyFrameDuration;
                const bool quieter = !found || energy[frame] < quietest ||
                                     (energy[frame] == quietest && std::abs(time - (start + kTargetUnitSeconds)) <
                                                                       std::abs(cut - (start + kTargetUnitSeconds)));
                if (quieter) {
                    quietest = energy[frame];
                    cut = time;
                    found = true;
                }
            }
        }
        add(start, cut);
        start = cut;
    }
    add(start, audioDuration);
    return units;
}

std::vector<float> frameEnergies(const ossavin::AudioSampleSource& source, std::int64_t frameSamples) {
    std::vector<float> energies;
    const std::int64_t total = source.sampleCount();
    std::vector<float> frame(static_cast<std::size_t>(frameSamples));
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
