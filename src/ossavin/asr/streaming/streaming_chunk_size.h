#pragma once
// The three window geometries of the end-of-utterance streaming recogniser.
// Lengths are samples at 16 kHz. The 320 ms case analyses 630 ms windows
// that advance by 320 ms; its durationMs is the window's, 630.

#include <cstdint>
#include <string_view>

#include "ossavin/download/repo.h"

namespace ossavin {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkGeometry {
    std::int64_t chunkSamples;    // analysis window given to the encoder
    std::int64_t shiftSamples;    // how far the window advances per chunk
    std::int64_t melFrames;       // mel frames of one window
    std::int64_t validOutputLen;  // encoder frames decoded per window
    std::int64_t preCacheSize;    // mel frames of the pre-encode cache
    std::int64_t durationMs;      // window length, chunkSamples / 16
    std::string_view modelSubdirectory;
    std::int64_t frameMs;  // time per decoded encoder frame
};

const StreamingChunkGeometry& geometry(StreamingChunkSize size);
Repo repo(StreamingChunkSize size);

}  // namespace ossavin
