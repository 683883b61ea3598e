#pragma once
// Cancels a front end's work while it runs on a long text: the work starts on
// a thread of its own under a fresh stop token, and the stop is asked for
// once the work is under way, not before the call, so that only the checks
// inside its loops can end it soon. Time here is the CPU time of the thread
// that runs the work (stop_midway.h), so a loaded machine moves neither where
// the stop lands nor what the work seems to do after it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "ossavin/tts/stop_midway.h"

namespace ossavin::testing {

// A front end that checks between pieces of its work stops within
// milliseconds of CPU; one that runs a whole pass over a mebibyte first
// goes on for seconds.
inline constexpr std::chrono::milliseconds kStopsWithin{1500};

struct CancelOutcome {
    bool endedFirst = false;             // the work was over before the stop was asked for
    bool cancelled = false;              // it ended by base::CancellationError
    std::chrono::milliseconds after{0};  // the CPU time it used after the request
};

// Runs work() and asks it to stop once it has used `into` of CPU time.
template <class Work>
CancelOutcome cancelWhileRunning(Work&& work, std::chrono::milliseconds into) {
    const StopMidway run = runStoppingMidway(work, std::chrono::duration<double>(into).count());
    return {!run.asked, run.cancelled,
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::duration<double>(run.asked ? run.cpuSecondsAfterStop() : 0.0))};
}

// A work whose stop came in its last steps, after its last check, may
// still end with its result; it must do so at once.
inline constexpr std::chrono::milliseconds kEndsWithoutAStopWithin{100};

// Expects work() to end within kStopsWithin of a stop asked for `into` after
// it began, by base::CancellationError or, when the stop came too late for
// any check, with its result within kEndsWithoutAStopWithin. A work that was
// over before the request is a fixture too small for the checks to see.
template <class Work>
void expectStopsSoonAfterACancel(Work&& work, std::chrono::milliseconds into = std::chrono::milliseconds(50)) {
    const CancelOutcome outcome = cancelWhileRunning(work, into);
    ASSERT_FALSE(outcome.endedFirst)
        << "the work ended before the stop was asked for: the text is too short to test it";
    std::printf("stopped %lld ms of CPU after the cancel\n", static_cast<long long>(outcome.after.count()));
    EXPECT_LT(outcome.after, kStopsWithin) << "went on " << outcome.after.count() << " ms after the stop was asked for";
    if (!outcome.cancelled)
        EXPECT_LT(outcome.after, kEndsWithoutAStopWithin)
            << "ran " << outcome.after.count() << " ms to its end after the stop was asked for";
}

}  // namespace ossavin::testing
