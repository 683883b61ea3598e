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

// Runs work() and asks it to stop `into` after it began. Expects it to end by
// base::CancellationError within kStopsWithin of the request; a work that was
// over before the request is a fixture too small for the check to see.
template <class Work>
void expectStopsSoonAfterACancel(Work&& work, std::chrono::milliseconds into = std::chrono::milliseconds(50)) {
    using Clock = std::chrono::steady_clock;
    std::stop_source stop;
    std::atomic<bool> started{false}, ended{false};
    bool cancelled = false;
    std::optional<Clock::time_point> endedAt;
    std::jthread worker([&] {
        const base::StopTokenScope scope(stop.get_token());
        started = true;
        try {
            work();
        } catch (const base::CancellationError&) {
            cancelled = true;
        }
        endedAt = Clock::now();
        ended = true;
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(into);
    const bool endedFirst = ended;
    const auto askedAt = Clock::now();
    stop.request_stop();
    worker.join();
    ASSERT_FALSE(endedFirst) << "the work ended before the stop was asked for: the text is too short to test it";
    EXPECT_TRUE(cancelled) << "the work ran to its end instead of stopping";
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*endedAt - askedAt);
    std::printf("stopped %lld ms after the cancel\n", static_cast<long long>(after.count()));
    EXPECT_LT(after, kStopsWithin) << "went on " << after.count() << " ms after the stop was asked for";
}

}  // namespace ossavin::testing
