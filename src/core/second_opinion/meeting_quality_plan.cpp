// Eligibility test, resource gate and unit planner of the meeting review.

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core::MeetingQualityPassPolicy {

namespace {

// Frame indices stay well inside a signed 64-bit integer and exact in a double.
constexpr double kLargestFrameIndex = 9007199254740992.0;  // 2^53

// Serious and critical are the refused states. A thermal state added to the enum later would be
// let through until it is named here.
bool thermalAllowsReview(DiagnosticThermalState thermal) noexcept {
    return thermal != DiagnosticThermalState::serious && thermal != DiagnosticThermalState::critical;
}

// The quietest frame between start + 45 s and the window's end, or nothing
// when the envelope holds no frame there.
std::optional<double> quietCut(double start, double window, double target, const std::vector<float>& energy,
                               double frameDuration) {
    const auto frameCount = static_cast<std::int64_t>(energy.size());
    // Rounding up keeps the first frame from starting before the minimum unit length, and rounding
    // down below keeps the last one inside the window. An envelope that ends too early leaves hi
    // below lo, and the planner then cuts at the target.
    const std::int64_t lo =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil((start + minimumUnitDuration) / frameDuration)));
    const std::int64_t hi =
        std::min<std::int64_t>(frameCount - 1, static_cast<std::int64_t>(std::floor(window / frameDuration)));
    if (hi < lo) return std::nullopt;
    const auto targetFrame = static_cast<std::int64_t>(std::round(target / frameDuration));
    std::int64_t best = lo;
    double bestScore = std::numeric_limits<double>::infinity();
    for (std::int64_t k = lo; k <= hi; ++k) {
        const double distance = static_cast<double>(k > targetFrame ? k - targetFrame : targetFrame - k);
        // Distance is a small penalty of one millionth per frame, so it mainly settles near ties.
        // Energy 0.010 at 500 frames from the target scores 0.0105 and still beats 0.011 at the
        // target itself. On equal scores the earlier frame stays.
        const double score = static_cast<double>(energy[static_cast<std::size_t>(k)]) + distance * 0.000001;
        if (score < bestScore) {
            bestScore = score;
            best = k;
        }
    }
    return static_cast<double>(best) * frameDuration;
}

}  // namespace

// Returns the first reason that applies. The machine is sampled last, so a recording that fails an
// earlier test costs no call to systemState.
std::optional<MeetingQualitySkipReason> skipReason(const TranscriptionResult& primary, std::uint64_t physicalMemory,
                                                   const std::function<DiagnosticSystemState()>& systemState) {
    if (primary.modelID != VantorilModels::parakeetTDTSpanishBatch) return MeetingQualitySkipReason::unsupportedPrimary;
    // Written as a negated comparison so that a NaN duration is refused as too short.
    if (!(primary.metrics.audioDuration >= minimumAudioDuration)) return MeetingQualitySkipReason::shortAudio;
    if (primary.words.empty()) return MeetingQualitySkipReason::missingTimings;
    if (physicalMemory < minimumPhysicalMemoryBytes) return MeetingQualitySkipReason::insufficientMemory;
    const DiagnosticSystemState state = systemState();
    // A hot machine is reported with the same reason as low free memory. The condition mirrors
    // hasSufficientResources, so the two have to change together.
    if (state.freeMemoryMB < minimumAvailableMemoryMB || !thermalAllowsReview(state.thermal)) {
        return MeetingQualitySkipReason::insufficientMemory;
    }
    return std::nullopt;
}

bool hasSufficientResources(const DiagnosticSystemState& state) noexcept {
    return state.freeMemoryMB >= minimumAvailableMemoryMB && thermalAllowsReview(state.thermal);
}

// Units join without gaps: each starts where the one before ended, and the last ends exactly at
// the audio's end. A remainder no longer than the maximum becomes one unit, however short it is.
// An unusable duration gives an empty plan.
std::vector<MeetingQualityUnit> plan(double audioDuration, const std::vector<float>& energy,
                                     double energyFrameDuration) {
    std::vector<MeetingQualityUnit> units;
    const double d = audioDuration;
    if (!std::isfinite(d) || d <= 0 || d > maximumPlannedDuration) return units;
    const double f = energyFrameDuration;
    const bool usableFrames = std::isfinite(f) && f > 0;
    // A frame length so small that the recording's frame count overflows an
    // index is refused rather than searched with wrapped indices.
    if (usableFrames && d / f > kLargestFrameIndex) return units;
    const bool search = usableFrames && !energy.empty();

    double start = 0;
    while (start < d) {
        double cut = d;
        if (d - start > maximumUnitDuration) {
            const double window = std::min(d, start + maximumUnitDuration);
            const double target = std::min(window, start + targetUnitDuration);
            cut = target;
            if (search) {
                if (const auto quiet = quietCut(start, window, target, energy, f)) {
                    // Multiplying a frame index back into seconds can round just past either
                    // limit, so the cut is clamped again.
                    cut = std::min(std::max(*quiet, start + minimumUnitDuration), window);
                }
            }
        }
        // A cut that does not advance would repeat the same unit forever.
        if (!(cut > start)) break;
        // The stored index is the unit's position in the plan. With 2 s of context the first unit
        // decodes from 0 and one starting at 50 s decodes from 48, so neighbouring decode windows
        // overlap around their shared cut.
        units.push_back(MeetingQualityUnit{
            .index = static_cast<std::int64_t>(units.size()),
            .startTime = start,
            .endTime = cut,
            .decodeStartTime = start - contextDuration >= 0 ? start - contextDuration : 0,
            .decodeEndTime = cut + contextDuration < d ? cut + contextDuration : d,
        });
        if (!(cut < d)) break;
        start = cut;
    }
    return units;
}

}  // namespace vantoril::core::MeetingQualityPassPolicy
