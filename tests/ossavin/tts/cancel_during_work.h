#pragma once
// Cancels a front end's work while it runs on a long text: the work starts on
// a thread of its own under a fresh stop token, and the stop is asked for
// part of the way through it, not before the call, so that only the checks
// inside its loops can end it soon. Time here is the CPU time of the thread
// that runs the work (stop_midway.h), so a loaded machine moves neither where
// the stop lands nor what the work seems to do after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ossavin/tts/stop_midway.h"

namespace ossavin::testing {

// A front end that checks between pieces of its work stops within a few
// milliseconds of CPU, or after the one pass over the text it cannot
// interrupt (a pattern search or a normalisation of a few mebibytes, up to
// half a second of CPU on a loaded machine, where the same work takes more
// than twice the CPU it takes alone): under this. One that runs a loop to
// its end goes on for seconds, or ends with its result (below).
inline constexpr std::chrono::milliseconds kStopsWithin{800};

// A work whose stop came in its last steps, after its last check, may
// still end with its result; it must do so at once.
inline constexpr std::chrono::milliseconds kEndsWithoutAStopWithin{100};

struct CancelOutcome {
    bool endedFirst = false;             // the work was over before the stop was asked for
    bool cancelled = false;              // it ended by base::CancellationError
    std::chrono::milliseconds after{0};  // the CPU time it used after the request
    std::chrono::milliseconds took{0};   // the CPU time it used in all
};

inline std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// Runs work() and asks it to stop once it has used `into` of CPU time.
template <class Work>
CancelOutcome cancelWhileRunning(Work&& work, std::chrono::milliseconds into) {
    const StopMidway run = runStoppingMidway(work, std::chrono::duration<double>(into).count());
    return {!run.asked, run.cancelled, milliseconds(run.asked ? run.cpuSecondsAfterStop() : 0.0),
            milliseconds(run.cpuSeconds)};
}

// Expects work() to end within kStopsWithin of a stop asked for a quarter,
// half and three quarters of the way through it, by base::CancellationError
// or, when the stop came too late for any check, with its result within
// kEndsWithoutAStopWithin. The way through is measured on whole runs: the
// first, and any later one that ends before its stop, being faster (a first
// run may build what later ones reuse); such a stop is asked for again.
template <class Work>
void expectStopsSoonAfterACancel(Work&& work) {
    const StopMidway whole = runStoppingMidway(work);
    ASSERT_FALSE(whole.cancelled);
    auto took = milliseconds(whole.cpuSeconds);
    int told = 0;
    for (const double share : {0.25, 0.5, 0.75}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto into = std::chrono::duration_cast<std::chrono::milliseconds>(took * share);
            const CancelOutcome outcome = cancelWhileRunning(work, into);
            if (outcome.endedFirst) {
                took = std::min(took, outcome.took);
                continue;
            }
            ++told;
            std::printf("stopped %lld ms of CPU after a cancel %lld ms into %lld ms\n",
                        static_cast<long long>(outcome.after.count()), static_cast<long long>(into.count()),
                        static_cast<long long>(took.count()));
            EXPECT_LT(outcome.after, kStopsWithin)
                << "went on " << outcome.after.count() << " ms after a stop " << into.count() << " ms in";
            if (!outcome.cancelled)
                EXPECT_LT(outcome.after, kEndsWithoutAStopWithin)
                    << "ran " << outcome.after.count() << " ms to its end after a stop " << into.count() << " ms in";
            break;
        }
    }
    EXPECT_GE(told, 2) << "runs ended before their stop";
}

}  // namespace ossavin::testing
