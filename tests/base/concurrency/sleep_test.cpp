/*
 * Checks how sleeps end: by the clock reaching the deadline, by cancellation, or at once when
 * there is nothing to wait for. With a manual clock the sleeper runs in a Task while the test
 * thread moves time, and pendingTimers tells whether a sleep is registered or has cleaned up. The
 * last case uses the real clocks.
 */
#include "base/concurrency/sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stop_token>

#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/time/manual_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(Sleep, ManualClockSleepEndsWhenTheClockReachesTheDeadline) {
    base::ManualClock clock;
    base::Task<base::Clock::Instant> sleeper([&] {
        base::sleepFor(10s, clock);
        return clock.now();
    });
    // The timer must be pending before time moves. If the clock advanced by 9s first, the sleeper
    // would count from 9s and aim at 19s, which the 10s advanced here never reach.
    ASSERT_TRUE(clock.waitForPendingTimers(1));
    clock.advance(9s);
    EXPECT_FALSE(sleeper.isDone());
    clock.advance(1s);
    EXPECT_EQ(sleeper.wait(), base::Clock::Instant(10s));
}

TEST(Sleep, CancellationWakesAManualClockSleepThatNeverEnds) {
    base::ManualClock clock;
    base::Task<> sleeper([&] { base::sleepFor(1h, clock); });
    ASSERT_TRUE(clock.waitForPendingTimers(1));
    // The timer is already pending, so this cancels a sleep in progress, not one about to start.
    sleeper.cancel();
    EXPECT_THROW(sleeper.wait(), base::CancellationError);
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the cancelled sleep left its timer behind";
}

TEST(Sleep, AlreadyCancelledThrowsWithoutWaiting) {
    base::ManualClock clock;
    std::stop_source source;
    source.request_stop();
    base::StopTokenScope scope(source.get_token());
    EXPECT_THROW(base::sleepFor(1s, clock), base::CancellationError);
    // Even a zero sleep checks for cancellation before it returns early.
    EXPECT_THROW(base::sleepFor(0s, clock), base::CancellationError);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Sleep, NothingToWaitFor) {
    // With the clock at 5s, the deadlines below are 5s, 4s, 5s and 1s, none of them in the future.
    // Nothing advances this clock, so a call that did wait would hang the test.
    base::ManualClock clock(base::Clock::Instant(5s));
    base::sleepFor(0s, clock);
    base::sleepFor(-1s, clock);
    base::sleepUntil(base::Clock::Instant(5s), clock);
    base::sleepUntil(base::Clock::Instant(1s), clock);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Sleep, AnEndlessSleepNeverEndsOnItsOwn) {
    // A timeout of infinite seconds becomes the longest duration; added to a
    // clock that has moved, it must not wrap round into the past.
    base::ManualClock clock(base::Clock::Instant(5s));
    base::Task<> sleeper(
        [&] { base::sleepFor(base::secondsToDuration(std::numeric_limits<double>::infinity()), clock); });
    ASSERT_TRUE(clock.waitForPendingTimers(1));
    clock.advance(24h);
    EXPECT_FALSE(sleeper.isDone());
    sleeper.cancel();
    EXPECT_THROW(sleeper.wait(), base::CancellationError);
}

TEST(Sleep, RealClockSleepLastsAtLeastItsDuration) {
    for (base::Clock* clock : {&base::continuousClock(), &base::uptimeClock()}) {
        const auto before = clock->now();
        base::sleepFor(2ms, *clock);
        // Just the lower bound is checked, since the system may wake a thread late.
        EXPECT_GE(clock->now() - before, 2ms);
    }
}

}  // namespace
