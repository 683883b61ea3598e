/*
 * Looks up the fixed window geometry and the model repository for each chunk setting.
 */
#include "ossavin/asr/streaming/streaming_chunk_size.h"

namespace ossavin {

namespace {

// Frame time: shiftSamples × 1000 / (validOutputLen × 16000), rounded.
constexpr StreamingChunkGeometry k160{2560, 1280, 17, 2, 16, 160, "160ms", 40};
// Frame time is 5120 * 1000 / (4 * 16000) = 80 ms. Consecutive windows share 10080 - 5120 = 4960
// samples.
constexpr StreamingChunkGeometry k320{10080, 5120, 64, 4, 9, 630, "320ms", 80};
// Window and shift are equal, so these windows don't overlap.
constexpr StreamingChunkGeometry k1280{20480, 20480, 129, 16, 16, 1280, "1280ms", 80};

}  // namespace

// The reference is to a constant with static lifetime, so callers may keep it.
const StreamingChunkGeometry& geometry(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return k160;
        case StreamingChunkSize::ms320: return k320;
        case StreamingChunkSize::ms1280: return k1280;
    }
    return k160;
}

Repo repo(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return Repo::parakeetEou160;
        case StreamingChunkSize::ms320: return Repo::parakeetEou320;
        case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
    }
    return Repo::parakeetEou160;
}

}  // namespace ossavin
