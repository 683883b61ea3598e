#pragma once
// Speech segmentation over per-chunk speech probabilities (one per 4096
// samples at 16 kHz), and one step of streaming start/end detection. Pure
// functions: the Silero detector feeds them its probabilities, tests may
// feed them any.

#include <cstdint>
#include <span>
#include <vector>

#include "ossavin/vad/vad_types.h"

namespace ossavin {

// Speech ranges of a recording of audioLength samples whose chunk k (from
// k × 4096) has probabilities[k]: hysteresis between the two thresholds, a
// minimum silence that ends a region and a minimum speech length that keeps
// it, regions longer than the maximum split at the best silence inside them,
// then padding on both sides (half the gap where two regions are closer than
// twice the padding). Ranges come out in order, non-empty, within
// [0, audioLength].
std::vector<VadSampleRange> speechSampleRanges(std::span<const float> probabilities, std::int64_t audioLength,
                                               const VadThresholds& thresholds, const VadSegmentationConfig& config);

// The ranges above as segments in seconds, clamped to totalSamples; none
// for no probabilities or a total of zero or less.
std::vector<VadSegment> speechSegments(std::span<const float> probabilities, std::int64_t totalSamples,
                                       const VadThresholds& thresholds, const VadSegmentationConfig& config);

// The events of a stream, fed one chunk's probability at a time.
struct VadStreamStep {
    std::int64_t chunkLength = 0;  // the chunk's own length, before it was brought to 4096
    bool returnSeconds = false;
    int timeResolution = 1;  // decimals of an event's time, 0 to 9
};

// The next state and event of a stream after a chunk of probability p whose
// model state is modelState. Only the thresholds, the padding and the
// minimum silence apply. A timeResolution outside 0 to 9 is refused with
// VadError::invalidConfiguration.
VadStreamResult advanceSpeechStream(const VadStreamState& state, VadState modelState, float probability,
                                    const VadStreamStep& step, const VadThresholds& thresholds,
                                    const VadSegmentationConfig& config);

}  // namespace ossavin
