#pragma once
// Cancels a front end's work while it runs on a long text: the work starts on
// a thread of its own under a fresh stop token, and the stop is asked for
// part of the way through it, not before the call, so that only the checks
// inside its loops can end it soon. Time here is the CPU time of the thread
// that runs the work (stop_midway.h), so a loaded machine moves neither where
// the stop lands nor what the work seems to do after it.
//
// The limits are shares of the work's own whole run, not fixed times: a
// loaded machine stretches the run and what follows a stop alike, and a
// fixture need only be long enough for its loops to dominate it, not for
// them to outlast a fixed limit, so that a test stays cheap. A fixture of a
// few hundred milliseconds of CPU is enough; each costs about two and a half
// whole runs (one to measure, then a quarter, a half and three quarters of
// one), and at most seven.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>

#include "ossavin/tts/stop_midway.h"
#include "support/common/sanitized_build.h"

namespace ossavin::testing {

// A front end that checks between pieces of its work stops within a few
// milliseconds of CPU, or after the one pass over the text it cannot
// interrupt (a pattern search, a normalisation), which a fixture keeps to a
// small share of the whole run. One that runs a loop to its end without a
// check goes on for much of the run. A stop must end the work within this
// share of its whole run...
inline constexpr double kStopsWithinShareOfTheRun = 0.3;
// ...or within this, whichever is longer: unwinding and freeing what the
// work built take a few milliseconds however short the run.
inline constexpr std::chrono::milliseconds kStopsWithinAtLeast{100};

// A stop asked in the last tenth of a run may come after the work's last
// check, in the step that hands its result back; such a run is not told
// from one that was over before the stop, and the stop is asked again.
inline constexpr double kLastStretchOfTheRun = 0.9;

// Where the stops are asked for, as shares of the whole run. An instrumented
// build runs a front end many times slower than the fixture was sized for:
// there one stop, half way, keeps the test's time in bounds, while the plain
// build checks all three.
inline constexpr double kStopSharesPlain[] = {0.25, 0.5, 0.75};
inline constexpr double kStopSharesSanitized[] = {0.5};

struct CancelOutcome {
    bool endedFirst = false;              // the work was over before the stop was asked for
    bool cancelled = false;               // it ended by base::CancellationError
    std::chrono::milliseconds after{0};   // the CPU time it used after the request
    std::chrono::milliseconds took{0};    // the CPU time it used in all
    std::chrono::milliseconds atStop{0};  // the CPU time it had used when asked to stop
};

inline std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// Runs work() and asks it to stop once it has used `into` of CPU time.
template <class Work>
CancelOutcome cancelWhileRunning(Work&& work, std::chrono::milliseconds into) {
    const StopMidway run = runStoppingMidway(work, std::chrono::duration<double>(into).count());
    return {!run.asked, run.cancelled, milliseconds(run.asked ? run.cpuSecondsAfterStop() : 0.0),
            milliseconds(run.cpuSeconds), milliseconds(run.asked ? run.cpuSecondsAtStop : run.cpuSeconds)};
}

// The most CPU a work whose whole run takes `took` may use after a stop.
inline std::chrono::milliseconds stopLimitFor(std::chrono::milliseconds took) {
    return std::max(kStopsWithinAtLeast,
                    std::chrono::duration_cast<std::chrono::milliseconds>(took * kStopsWithinShareOfTheRun));
}

// Expects work() to end by base::CancellationError, never with its result,
// and within stopLimitFor() of a stop asked for a quarter, half and three
// quarters of the way through it. The way through is measured on whole
// runs: the first, and any later one that ends before its stop or in its
// last stretch, being faster (a first run may build what later ones reuse);
// such a stop is asked for again, and so is one that ran over its limit
// once.
template <class Work>
void expectStopsSoonAfterACancel(Work&& work) {
    const StopMidway whole = runStoppingMidway(work);
    ASSERT_FALSE(whole.cancelled);
    auto took = milliseconds(whole.cpuSeconds);
    int told = 0;
    const std::span<const double> shares =
        test_support::kSanitizedBuild ? std::span<const double>(kStopSharesSanitized) : kStopSharesPlain;
    for (const double share : shares) {
        bool overranOnce = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto into = std::chrono::duration_cast<std::chrono::milliseconds>(took * share);
            const CancelOutcome outcome = cancelWhileRunning(work, into);
            const bool inTheLastStretch =
                !outcome.cancelled && outcome.atStop.count() >= kLastStretchOfTheRun * outcome.took.count();
            if (outcome.endedFirst || inTheLastStretch) {
                took = std::min(took, outcome.took);
                continue;
            }
            const auto limit = stopLimitFor(took);
            std::printf("stopped %lld ms of CPU after a cancel %lld ms into %lld ms (limit %lld ms)\n",
                        static_cast<long long>(outcome.after.count()), static_cast<long long>(into.count()),
                        static_cast<long long>(took.count()), static_cast<long long>(limit.count()));
            // A loaded machine can stall one run's page faults or caches for
            // a while, which the thread's CPU time counts: a stop that ran
            // over once is asked again. A loop without its check runs over
            // every time.
            if (outcome.cancelled && outcome.after >= limit && !overranOnce) {
                overranOnce = true;
                continue;
            }
            ++told;
            EXPECT_TRUE(outcome.cancelled)
                << "ended with its result " << outcome.after.count() << " ms after a stop " << outcome.atStop.count()
                << " ms into " << outcome.took.count() << " ms: a stopped run must report the stop";
            EXPECT_LT(outcome.after, limit) << "went on " << outcome.after.count() << " ms after a stop "
                                            << into.count() << " ms into " << took.count() << " ms";
            break;
        }
    }
    EXPECT_GE(told, std::max<int>(1, static_cast<int>(shares.size()) - 1)) << "runs ended before their stop";
}

}  // namespace ossavin::testing
