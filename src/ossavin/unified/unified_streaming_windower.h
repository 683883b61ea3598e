#pragma once
// Plans the windows of the cache-free streaming encoder: from the samples
// received so far, whether the next window can run, which samples it covers,
// its first global encoder frame and how many of its last frames are
// look-ahead only. The first window needs chunk + right context; each later
// one ends one chunk further; the final one ends at the last sample.

#include <cstdint>
#include <optional>

#include "ossavin/unified/unified_config.h"

namespace ossavin {

struct UnifiedStreamingWindower {
    struct WindowPlan {
        std::int64_t startSample = 0;  // a multiple of frameSamples
        std::int64_t endSample = 0;
        std::int64_t startFrame = 0;
        std::int64_t rightContextFrames = 0;  // 0 for the final window
        bool operator==(const WindowPlan&) const = default;
    };

    UnifiedConfig config;
    std::int64_t consumedSamples = 0;  // where the last planned window ends
    std::int64_t decodedFrames = 0;    // kept by the recogniser
    bool finalFlushEmitted = false;

    // The local frames [from, to) a window decodes, of its `encoderFrames`
    // valid ones: those not yet decoded, short of the look-ahead. Counts
    // them as decoded. When earlier windows failed for longer than this
    // window's left context reaches back, decoding resumes at the window's
    // first frame (`resumed`) rather than never catching up.
    struct CommitRange {
        std::int64_t from = 0;
        std::int64_t to = 0;
        bool resumed = false;
        bool operator==(const CommitRange&) const = default;
    };

    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);
    // Nothing when the window commits no frame.
    std::optional<CommitRange> commit(const WindowPlan& plan, std::int64_t encoderFrames);
    void reset() {
        consumedSamples = 0;
        decodedFrames = 0;
        finalFlushEmitted = false;
    }
};

}  // namespace ossavin
