#pragma once
// Runs the segmentation model on one chunk of audio and turns its per-frame
// scores of seven powerset classes into 0/1 activity of three local speakers.
//
// Class k of a frame means these local speakers talk:
//   0: none  1: 0  2: 1  3: 2  4: 0 and 1  5: 0 and 2  6: 1 and 2
// The best class of a frame wins; on equal scores the lower class.
//
// Stateless: one processor may serve any number of threads.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"
#include "mlrt/model/model.h"

namespace ossavin {

// [batch][frame][local speaker], each flag 0 or 1, three speakers per frame.
using BinarizedSegments = std::vector<std::vector<std::vector<float>>>;

// The frame grid of one chunk, in seconds: frame k begins at start + step × k.
struct SlidingWindow {
    double start = 0;
    double duration = 0;
    double step = 0;
};

// Local speaker slots of each powerset class of a three-speaker
// segmentation model: silence, each speaker alone, each pair, all three.
inline constexpr std::array<std::array<bool, 3>, 8> localSpeakerPowerset = {{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
    {true, true, true},
}};

class SegmentationProcessor {
public:
    static constexpr int powersetClasses = 7;
    static constexpr int localSpeakers = 3;
    // The most frames one output may hold (the real model gives 589 per 10 s).
    static constexpr std::int64_t maxFrames = 100000;

    struct Result {
        BinarizedSegments segments;
        std::shared_ptr<mlrt::DictionaryFeatureProvider> featureProvider;
    };

    // Feeds the first `chunkSize` samples (zero-padded when fewer) as input
    // "audio" [1, 1, chunkSize] and binarises the output "segments" [B, F, 7].
    // An output that is missing, of another rank, class count or element
    // count, without a window for its batch, or holding a score that is not
    // a number is a DiarizerError::processingFailed; prediction errors pass
    // through.
    Result getSegments(std::span<const float> audioChunk, const mlrt::Model& segmentationModel,
                       std::int64_t chunkSize) const;

    // The "segments" array → binarised segments of its first window.
    static BinarizedSegments processSegments(const mlrt::MultiArray& segments);
    // Per-frame class scores [batch][frame][7] → flags [batch][frame][3].
    static BinarizedSegments powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores);
};

}  // namespace ossavin
