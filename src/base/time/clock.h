#pragma once
// Injected clocks. Code that reads the time or waits takes a base::Clock& so
// tests can drive time with a ManualClock.
//
//   wallClock()        dates; its instants count from the Unix epoch
//   continuousClock()  CLOCK_BOOTTIME: keeps counting while the machine sleeps
//   uptimeClock()      CLOCK_MONOTONIC: stops while the machine sleeps
//
// Every clock can run timers: a callback fired once, at or after a deadline
// on that clock. Sleeps (base/concurrency) are built on these timers, so a
// sleep on a ManualClock ends when the test advances the clock.

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    // A moment on one clock, counted from that clock's epoch. Instants of
    // different clocks are not comparable.
    using Instant = std::chrono::time_point<Clock, Duration>;
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    // The current moment on this clock. Thread-safe.
    virtual Instant now() const = 0;

    // Arranges for fire() to run once, when now() has reached deadline (at
    // once if it already has). fire runs on the clock's timer thread (for a
    // ManualClock, inside advance()), never inside startTimer itself; it
    // must be short and must not block. It may start and cancel timers.
    // Returns an id for cancelTimer. Thread-safe.
    virtual TimerId startTimer(Instant deadline, std::function<void()> fire) = 0;

    // Removes a timer that has not fired yet: true when fire() will never
    // run; false when it has already run, is running right now on another
    // thread, or the id is unknown. Thread-safe.
    virtual bool cancelTimer(TimerId id) = 0;
};

// The process-wide real clocks. They live for the whole process.
Clock& wallClock();
Clock& continuousClock();
Clock& uptimeClock();

// Conversions between wall-clock instants and dates.
std::chrono::system_clock::time_point toSystemTime(Clock::Instant instant);
Clock::Instant fromSystemTime(std::chrono::system_clock::time_point date);

// from + duration, held at the ends of the instant range instead of wrapping
// round, so a deadline "forever" from now stays in the future.
Clock::Instant addSaturating(Clock::Instant from, Clock::Duration duration);

// Seconds as a double (Swift's TimeInterval) to a clock duration, rounded to
// the nearest nanosecond (NaN gives zero, out-of-range values saturate);
// and back.
Clock::Duration secondsToDuration(double seconds);
double durationToSeconds(Clock::Duration duration);

}  // namespace base
