#pragma once
// Cancellation checks every streaming diarizer passes through the common
// contract: a cancelled call throws base::CancellationError, leaves exactly
// the chunks it ran in the timeline, and takes no audio away from the
// stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "ossavin/diarizer/diarizer_contract.h"
#include "ossavin/diarizer/diarizer_timeline.h"

namespace ossavin::testing {

// The finalized predictions of `audio` streamed in one step, then finalized.
inline std::vector<float> streamedPredictions(Diarizer& diarizer, std::span<const float> audio) {
    (void)diarizer.process(audio);
    (void)diarizer.finalizeSession();
    return diarizer.timeline()->finalizedPredictions();
}

// True when `part` is where `whole` begins.
inline bool isPrefixOf(const std::vector<float>& part, const std::vector<float>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// processComplete(audio) in a task cancelled as its progress report names
// chunk n (before the first chunk when n is 0); expects the cancellation
// error and returns the last chunk reported.
inline std::int64_t processCompleteCancelledAfter(Diarizer& diarizer, std::span<const float> audio, std::int64_t n) {
    std::stop_source stop;
    if (n == 0) stop.request_stop();
    std::int64_t ran = 0;
    const base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(diarizer.processComplete(audio, std::nullopt, std::nullopt, true,
                                          [&](std::int64_t, std::int64_t, std::int64_t chunks) {
                                              ran = chunks;
                                              if (chunks == n) stop.request_stop();
                                          }),
                 base::CancellationError);
    return ran;
}

// Streams the first half of `audio`, then gives the rest to a cancelled task:
// to process(), or with `inFinalize` to addAudio() and twice to
// finalizeSession(). Each cancelled call must throw and leave the timeline
// and the frame count as the first half left them. `afterCancel` then runs, the stream is finished
// without cancellation, and its predictions must be `reference`, those of
// the stream never cancelled.
inline void expectCancelledStepLosesNoAudio(Diarizer& diarizer, std::span<const float> audio, bool inFinalize,
                                            const std::vector<float>& reference,
                                            const std::function<void()>& afterCancel = {}) {
    const auto half = audio.first(audio.size() / 2);
    const auto rest = audio.subspan(audio.size() / 2);
    ASSERT_TRUE(diarizer.process(half));
    const auto delivered = diarizer.timeline()->finalizedPredictions();
    const std::int64_t frames = diarizer.numFramesProcessed();
    std::stop_source stop;
    stop.request_stop();
    {
        const base::StopTokenScope scope(stop.get_token());
        if (inFinalize) {
            diarizer.addAudio(rest);
            EXPECT_THROW((void)diarizer.finalizeSession(), base::CancellationError);
            EXPECT_THROW((void)diarizer.finalizeSession(), base::CancellationError);
        } else {
            EXPECT_THROW((void)diarizer.process(rest), base::CancellationError);
        }
    }
    EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), delivered);
    EXPECT_EQ(diarizer.numFramesProcessed(), frames);
    if (afterCancel) afterCancel();
    if (!inFinalize) (void)diarizer.process();
    ASSERT_TRUE(diarizer.finalizeSession());
    EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), reference);
    EXPECT_FALSE(diarizer.finalizeSession());
}

}  // namespace ossavin::testing
