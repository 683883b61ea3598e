#pragma once
// A clock that moves only when told to, for tests. Timers fire inside
// advance(), on the calling thread, in deadline order (ties in start order),
// and now() reads each timer's deadline while its callback runs. A timer
// whose deadline has already passed fires at the next advance (advance(0)
// will do).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/time/clock.h"
#include "base/time/timer_queue.h"

namespace base {

class ManualClock : public Clock {
public:
    explicit ManualClock(Instant start = Instant{});
    // Timers still pending are dropped without firing. Nothing may use the
    // clock any more.
    ~ManualClock() override;

    Instant now() const override;
    TimerId startTimer(Instant deadline, std::function<void()> fire) override;
    bool cancelTimer(TimerId id) override;

    // Moves the clock forward by by (negative values are treated as zero),
    // firing every timer whose deadline is reached, including timers that
    // callbacks start on the way. Returns when all of them have run.
    void advance(Duration by);
    // Moves the clock to target (never backwards), as advance does.
    void advanceTo(Instant target);

    // Number of timers waiting to fire.
    std::size_t pendingTimers() const;
    // How far ahead of now each waiting timer is due, earliest first: what a
    // test names when it did not find the timers it waited for.
    std::vector<Duration> pendingTimerDelays() const;
    // Blocks until at least count timers are waiting (for example until a
    // sleeper on another thread has started its sleep). Gives up after
    // timeout of real time and returns false; meant for tests only as a
    // safety net, never as a time measure.
    bool waitForPendingTimers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Instant now_;
    detail::TimerQueue timers_;
};

}  // namespace base
