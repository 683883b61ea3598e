#pragma once
// Frame geometry and model sizes of a Parakeet Unified recogniser.

#include <cstdint>

namespace ossavin {

struct UnifiedConfig {
    std::int64_t leftFrames;          // encoder frames of left context before the chunk
    std::int64_t chunkFrames;         // encoder frames one window commits
    std::int64_t rightFrames;         // encoder frames of look-ahead after the chunk
    std::int64_t sampleRate;          // samples per second
    std::int64_t frameSamples;        // samples per encoder frame
    std::int64_t melFeatures;         // mel bins of the front end
    std::int64_t decoderLayers;       // LSTM layers of the prediction network
    std::int64_t decoderHidden;       // width of each LSTM layer
    std::int64_t blankIdx;            // token id of the blank
    std::int64_t maxSymbolsPerFrame;  // most tokens emitted on one encoder frame

    bool operator==(const UnifiedConfig&) const = default;
};

}  // namespace ossavin
