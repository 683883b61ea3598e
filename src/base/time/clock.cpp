#include "base/time/clock.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/time/timer_queue.h"

namespace base {

namespace {

// A clock read with clock_gettime, whose timers one background thread runs.
// The thread waits on the monotonic clock in slices of at most a second and
// re-reads this clock after each, so a deadline on the boot-time clock is
// met soon after the machine wakes, and one on the wall clock follows a
// change of the system time.
class PosixClock final : public Clock {
public:
    explicit PosixClock(clockid_t id) : id_(id) {}

    Instant now() const override {
        timespec ts{};
        clock_gettime(id_, &ts);
        return Instant(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }

    TimerId startTimer(Instant deadline, std::function<void()> fire) override {
        TimerId id;
        {
            std::lock_guard lock(mutex_);
            id = timers_.add(deadline, std::move(fire));
            if (!started_) {
                started_ = true;
                // The clocks live for the whole process; so does this thread.
                std::thread([this] { run(); }).detach();
            }
        }
        changed_.notify_all();
        return id;
    }

    bool cancelTimer(TimerId id) override {
        std::lock_guard lock(mutex_);
        return timers_.remove(id);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::optional<Instant> next = timers_.nextDeadline();
            if (!next) {
                changed_.wait(lock);
                continue;
            }
            const Instant current = now();
            if (auto due = timers_.popDue(current)) {
                lock.unlock();
                due->fire();
                lock.lock();
                continue;
            }
            const Duration wait = std::min<Duration>(*next - current, std::chrono::seconds(1));
            changed_.wait_for(lock, wait);
        }
    }

    const clockid_t id_;
    std::mutex mutex_;
    std::condition_variable changed_;
    detail::TimerQueue timers_;
    bool started_ = false;
};

}  // namespace

Clock& wallClock() {
    static PosixClock* clock = new PosixClock(CLOCK_REALTIME);
    return *clock;
}

Clock& continuousClock() {
    static PosixClock* clock = new PosixClock(CLOCK_BOOTTIME);
    return *clock;
}

Clock& uptimeClock() {
    static PosixClock* clock = new PosixClock(CLOCK_MONOTONIC);
    return *clock;
}

std::chrono::system_clock::time_point toSystemTime(Clock::Instant instant) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(instant.time_since_epoch()));
}

Clock::Instant fromSystemTime(std::chrono::system_clock::time_point date) {
    return Clock::Instant(std::chrono::duration_cast<Clock::Duration>(date.time_since_epoch()));
}

Clock::Instant addSaturating(Clock::Instant from, Clock::Duration duration) {
    using Rep = Clock::Duration::rep;
    Rep sum = 0;
    if (__builtin_add_overflow(from.time_since_epoch().count(), duration.count(), &sum))
        return duration.count() > 0 ? Clock::Instant::max() : Clock::Instant::min();
    return Clock::Instant(Clock::Duration(sum));
}

Clock::Duration secondsToDuration(double seconds) {
    // NaN counts as no time; values beyond the range saturate.
    if (std::isnan(seconds)) return Clock::Duration::zero();
    const double nanoseconds = std::round(seconds * 1e9);
    if (nanoseconds >= 9.2e18) return Clock::Duration::max();
    if (nanoseconds <= -9.2e18) return Clock::Duration::min();
    return Clock::Duration(static_cast<Clock::Duration::rep>(nanoseconds));
}

double durationToSeconds(Clock::Duration duration) { return static_cast<double>(duration.count()) / 1e9; }

}  // namespace base
