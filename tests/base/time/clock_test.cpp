/*
 * Runs the three real clocks against the system, then checks the conversions between instants,
 * system time and seconds. Timer callbacks append labels to a FireLog under its mutex, and the
 * test thread blocks on its condition variable until enough have arrived. Cancellation must report
 * whether it prevented the timer from firing. The conversion tests need no waiting and cover
 * rounding, NaN and saturation.
 */
#include "base/time/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RealClocks, ReadTheirKernelClocks) {
    // CLOCK_BOOTTIME includes suspended time, so it never trails CLOCK_MONOTONIC.
    const auto uptime = base::uptimeClock().now();
    // Read after uptime, so the time passing between the two calls can only widen the expected
    // gap.
    const auto continuous = base::continuousClock().now();
    EXPECT_GE(continuous.time_since_epoch(), uptime.time_since_epoch());

    const auto before = std::chrono::system_clock::now();
    const auto wall = base::toSystemTime(base::wallClock().now());
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before, wall);
    EXPECT_LE(wall, after);

    const auto first = base::uptimeClock().now();
    const auto second = base::uptimeClock().now();
    EXPECT_LE(first, second);
}

// Collects fired timer labels so the test can wait for them without sleeping.
struct FireLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> fired;

    // The callback keeps a pointer to this log, so the log must outlive each timer that can still
    // fire.
    std::function<void()> mark(int label) {
        return [this, label] {
            std::lock_guard lock(mutex);
            fired.push_back(label);
            // Notifying while the mutex is held stops a waiter from returning, and its test from
            // destroying the log, before notify_all is done.
            cv.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate covers callbacks that ran before the wait began as well as spurious
        // wakeups. The result is false if the count is not reached within 10 seconds.
        return cv.wait_for(lock, 10s, [&] { return fired.size() >= count; });
    }
};

TEST(RealClocks, TimersFireInDeadlineOrderAndCancelledOnesNever) {
    for (base::Clock* clock : {&base::continuousClock(), &base::uptimeClock(), &base::wallClock()}) {
        FireLog log;
        const auto now = clock->now();
        const base::Clock::TimerId cancelled = clock->startTimer(now + 1h, log.mark(99));
        // Timers are started in the order 2, 1, 3, so the expected {1, 2, 3} can only come from
        // their deadlines.
        clock->startTimer(now + 20ms, log.mark(2));
        clock->startTimer(now + 1ms, log.mark(1));
        const base::Clock::TimerId late = clock->startTimer(now + 30ms, log.mark(3));
        EXPECT_TRUE(clock->cancelTimer(cancelled));
        EXPECT_FALSE(clock->cancelTimer(cancelled));

        ASSERT_TRUE(log.waitFor(3));
        EXPECT_FALSE(clock->cancelTimer(late)) << "a fired timer cannot be cancelled";
        // Declared after log, so the lock is released before the mutex it holds is destroyed.
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.fired, (std::vector<int>{1, 2, 3}));
    }
}

TEST(RealClocks, TimerWithPastDeadlineFiresOnTheTimerThread) {
    FireLog log;
    base::Clock& clock = base::continuousClock();
    clock.startTimer(clock.now() - 1s, log.mark(7));
    EXPECT_TRUE(log.waitFor(1));
}

TEST(ClockConversions, SystemTimeRoundTrips) {
    const std::chrono::system_clock::time_point date{std::chrono::seconds(1'700'000'000) +
                                                     std::chrono::microseconds(123456)};
    const base::Clock::Instant instant = base::fromSystemTime(date);
    // 123,456 microseconds become 123,456,000 nanoseconds behind the whole seconds.
    EXPECT_EQ(instant.time_since_epoch(), std::chrono::nanoseconds(1'700'000'000'123'456'000));
    EXPECT_EQ(base::toSystemTime(instant), date);
}

TEST(ClockConversions, SecondsToDuration) {
    struct Case {
        double seconds;
        base::Clock::Duration expected;
    };
    // Fractions round to the nearest nanosecond: 0.4 ns gives 0 and 0.6 ns gives 1. NaN maps to
    // zero, and values beyond the range clamp to the nearest limit.
    const Case cases[] = {
        {0.0, 0ns},
        {1.5, 1500ms},
        {0.25, 250ms},
        {-2.0, -2s},
        {1e-9, 1ns},
        {0.4e-9, 0ns},
        {0.6e-9, 1ns},
        {std::numeric_limits<double>::quiet_NaN(), 0ns},
        {1e300, base::Clock::Duration::max()},
        {std::numeric_limits<double>::infinity(), base::Clock::Duration::max()},
        {-std::numeric_limits<double>::infinity(), base::Clock::Duration::min()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::secondsToDuration(c.seconds), c.expected) << c.seconds;
    }
    EXPECT_DOUBLE_EQ(base::durationToSeconds(1500ms), 1.5);

    using Instant = base::Clock::Instant;
    using Duration = base::Clock::Duration;
    EXPECT_EQ(base::addSaturating(Instant(5s), 2s), Instant(7s));
    EXPECT_EQ(base::addSaturating(Instant(5s), -7s), Instant(-2s));
    EXPECT_EQ(base::addSaturating(Instant(5s), Duration::max()), Instant::max());
    EXPECT_EQ(base::addSaturating(Instant(-5s), Duration::min()), Instant::min());
    // Operands of opposite sign cannot overflow, so this sum must be exact and not clamped.
    EXPECT_EQ(base::addSaturating(Instant(-5s), Duration::max()), Instant(Duration::max() - 5s));
    EXPECT_DOUBLE_EQ(base::durationToSeconds(-250ms), -0.25);
}

}  // namespace
