#pragma once
// Cancels a front end's work while it runs on a long text: the work starts on
// a thread of its own under a fresh stop token, and the stop is asked for
// once the work is under way, not before the call, so that only the checks
// inside its loops can end it soon.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/concurrency/cancellation.h"

namespace ossavin::testing {

// A bound for a loaded machine: a front end that checks between pieces of
// its work stops within milliseconds; one that runs a whole pass over a
// mebibyte first goes on for seconds.
inline constexpr std::chrono::milliseconds kStopsWithin{1500};

struct CancelOutcome {
    bool endedFirst = false;             // the work was over before the stop was asked for
    bool cancelled = false;              // it ended by base::CancellationError
    std::chrono::milliseconds after{0};  // how long it went on after the request
};

// Runs work() and asks it to stop `into` after it began.
template <class Work>
CancelOutcome cancelWhileRunning(Work&& work, std::chrono::milliseconds into) {
    using Clock = std::chrono::steady_clock;
    std::stop_source stop;
    std::atomic<bool> started{false}, ended{false};
    CancelOutcome outcome;
    std::optional<Clock::time_point> endedAt;
    std::jthread worker([&] {
        const base::StopTokenScope scope(stop.get_token());
        started = true;
        try {
            work();
        } catch (const base::CancellationError&) {
            outcome.cancelled = true;
        }
        endedAt = Clock::now();
        ended = true;
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(into);
    outcome.endedFirst = ended;
    const auto askedAt = Clock::now();
    stop.request_stop();
    worker.join();
    outcome.after = std::chrono::duration_cast<std::chrono::milliseconds>(*endedAt - askedAt);
    return outcome;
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
    std::printf("stopped %lld ms after the cancel\n", static_cast<long long>(outcome.after.count()));
    EXPECT_LT(outcome.after, kStopsWithin) << "went on " << outcome.after.count() << " ms after the stop was asked for";
    if (!outcome.cancelled)
        EXPECT_LT(outcome.after, kEndsWithoutAStopWithin)
            << "ran " << outcome.after.count() << " ms to its end after the stop was asked for";
}

}  // namespace ossavin::testing
