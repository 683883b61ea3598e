/*
 * Plans overlapping sample windows as audio arrives and works out which frames of each are new.
 * nextWindow advances consumedSamples and commit advances decodedFrames, so commit needs the plan
 * together with the frame count from that same window's encoder run.
 */
#include "ossavin/unified/unified_streaming_windower.h"

namespace ossavin {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                         bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    const std::int64_t need =
        consumedSamples == 0 ? config.chunkSamples() + config.rightSamples() : config.chunkSamples();
    std::int64_t end = consumedSamples + need;
    if (totalSamples < end) {
        if (!isFinal) return std::nullopt;
        const bool audioLeft = consumedSamples < totalSamples;
        // All samples can be consumed while the last window's look-ahead frames are still
        // undecoded; a final window with the same end releases them.
        const bool lookAheadHeldBack = totalSamples > 0 && consumedSamples == totalSamples;
        if (!audioLeft && !lookAheadHeldBack) return std::nullopt;
        end = totalSamples;
    }
    const bool final = isFinal && end >= totalSamples;
    if (final) finalFlushEmitted = true;
    std::int64_t start = end - config.windowSamples();
    if (start < 0) start = 0;
    const std::int64_t frame = config.frameSamples;
    // Rounds up to a frame boundary, so the window never grows beyond windowSamples.
    start = (start + frame - 1) / frame * frame;
    consumedSamples = end;
    return WindowPlan{start, end, start / frame, final ? 0 : config.rightFrames};
}

std::optional<UnifiedStreamingWindower::CommitRange> UnifiedStreamingWindower::commit(const WindowPlan& plan,
                                                                                      std::int64_t encoderFrames) {
    // With context 70_13_13, a window starting at frame 8, 78 frames decoded and 96 encoder
    // frames, the range is [70, 83) and decodedFrames becomes 91.
    CommitRange range{decodedFrames - plan.startFrame, encoderFrames - plan.rightContextFrames, false};
    if (range.from < 0 && range.to > 0) {
        range.from = 0;
        range.resumed = true;
    }
    if (range.from < 0 || range.from >= range.to) return std::nullopt;
    decodedFrames = plan.startFrame + range.to;
    return range;
}

}  // namespace ossavin
